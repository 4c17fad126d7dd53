#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::testing {

// A real TURN server (coturn) on a free UDP port of a local IPv4 address (loopback unless
// told otherwise), with one long-term credential, its configuration and database in a
// temporary directory. Stopped and cleaned up when dropped.
class TurnServer {
public:
    static Result<std::unique_ptr<TurnServer>> start(std::string username, std::string password,
                                                     std::string address = "127.0.0.1");
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    // "turn:<address>:<port>".
    std::string url() const;

private:
    TurnServer() = default;

    std::string directory_;
    std::string address_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zelq_common::testing
