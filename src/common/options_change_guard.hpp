#pragma once

#include <string>
#include <vector>

namespace common {

// A snapshot of the settings that long-lived machinery caches (TLS choices, the rendezvous
// mediator, the audio service). Its release compares them with the settings of then and asks
// for exactly the restarts and cache clearings the difference calls for.
class OptionsChangeGuard {
public:
    OptionsChangeGuard();
    ~OptionsChangeGuard();
    OptionsChangeGuard(const OptionsChangeGuard&) = delete;
    OptionsChangeGuard& operator=(const OptionsChangeGuard&) = delete;
    OptionsChangeGuard(OptionsChangeGuard&&) = delete;
    OptionsChangeGuard& operator=(OptionsChangeGuard&&) = delete;

private:
    std::string stop_service_;
    std::vector<std::string> rendezvous_servers_;
    std::string audio_input_;
    std::string voice_call_input_;
    std::string allow_websocket_;
    std::string disable_udp_;
    std::string allow_insecure_tls_fallback_;
    std::string api_server_;
};

// Takes the snapshot; the release runs when the guard goes out of scope.
OptionsChangeGuard options_change_guard();

}  // namespace common
