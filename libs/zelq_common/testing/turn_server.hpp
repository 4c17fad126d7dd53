#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::testing {

// A real TURN server (coturn) on a free UDP port of a local address (loopback unless told
// otherwise), with one long-term credential, its configuration and database in a temporary
// directory. Stopped and cleaned up when dropped.
class TurnServer {
public:
    static Result<std::unique_ptr<TurnServer>> start(std::string username, std::string password,
                                                     std::string host = "127.0.0.1");
    // The same server as a plain STUN responder (no relay, no credentials) on [::1].
    static Result<std::unique_ptr<TurnServer>> start_stun_ipv6();
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "turn:<host>:<port>".
    std::string url() const;
    // "<host>:<port>", or "[::1]:<port>" for the IPv6 responder.
    std::string address() const;

private:
    TurnServer() = default;
    // Starts coturn with `settings` (the lines that differ between the two kinds) and waits
    // until it answers a Binding request.
    static Result<std::unique_ptr<TurnServer>> launch(std::string host, const std::string& settings);

    std::string host_;
    std::string directory_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zelq_common::testing
