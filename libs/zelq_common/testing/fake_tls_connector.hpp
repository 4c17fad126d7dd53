#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/zelq_common/src/tls.hpp"

namespace zelq_common::testing {

// A TLS connector whose handshakes do what a script says, for the TLS ladders. A passing
// handshake hands the plain TCP connection on, so whatever runs above it (the CONNECT
// exchange, the WebSocket handshake) still talks to a real loopback peer.
class FakeTlsConnector final : public tls::Connector {
public:
    enum class Outcome { Pass, Fail, Hang };

    struct Attempt {
        tls::TlsType type;
        bool accept_invalid;
        std::string server_name;
        bool operator==(const Attempt&) const = default;
    };

    // Outcomes of the handshakes in order; those past the end pass.
    explicit FakeTlsConnector(std::vector<Outcome> script = {}) : script_(std::move(script)) {}

    // Makes configure() of one implementation fail with `error`.
    void fail_configure(tls::TlsType type, std::string error);

    std::vector<Attempt> attempts() const;
    std::size_t default_configs() const;

    Result<tls::TlsConfig> configure(tls::TlsType type, bool accept_invalid) override;
    tls::TlsConfig default_config() override;
    runtime::Task<Result<byte_stream::ByteStream>> handshake(const tls::TlsConfig& config,
                                                           boost::asio::ip::tcp::socket socket,
                                                           std::string server_name) override;

private:
    mutable std::mutex lock_;
    std::vector<Outcome> script_;
    std::vector<Attempt> attempts_;
    std::map<tls::TlsType, std::string> configure_failures_;
    std::size_t default_configs_ = 0;
};

// What the per-host TLS memory holds for one URL, as the ladder tables write it.
struct RememberedTls {
    std::optional<tls::TlsType> type;
    bool insecure = false;

    // Records this for `url` (nothing when no type).
    void store(std::string_view url) const;
    // What is remembered for `url` now (the flag read as if the option were "Y").
    static RememberedTls of(std::string_view url);
    bool operator==(const RememberedTls&) const = default;
};

}  // namespace zelq_common::testing
