#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "libs/zelq_common/testing/loopback_server.hpp"

namespace zelq_common::testing {

// A CONNECT proxy that misbehaves on demand: it reads the request head, records it, writes
// `reply` and then either echoes every byte (a working tunnel) or keeps or closes the
// connection as told.
class ScriptedConnectProxy {
public:
    enum class After { Echo, Close, StaySilent };

    ScriptedConnectProxy(std::string reply, After after, bool ipv6 = false);
    std::uint16_t port() const { return server_.port(); }
    std::size_t accepted() const { return server_.accepted(); }
    std::size_t wait_accepted(std::size_t count) const { return server_.wait_accepted(count); }
    std::vector<std::string> requests() const;

private:
    runtime::Task<void> serve(boost::asio::ip::tcp::socket socket);

    std::string reply_;
    After after_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    LoopbackServer server_;
};

// A SOCKS5 server that records the client's greeting, its authentication and its CONNECT
// request byte for byte, accepts them all, and then echoes every byte.
class RecordingSocks5Server {
public:
    // With `require_password` it picks user name and password authentication when offered.
    explicit RecordingSocks5Server(bool require_password);
    std::uint16_t port() const { return server_.port(); }

    struct Exchange {
        std::vector<std::uint8_t> greeting;
        std::vector<std::uint8_t> authentication;
        std::vector<std::uint8_t> request;
    };
    std::vector<Exchange> exchanges() const;

private:
    runtime::Task<void> serve(boost::asio::ip::tcp::socket socket);

    bool require_password_;
    mutable std::mutex lock_;
    std::vector<Exchange> exchanges_;
    LoopbackServer server_;
};

}  // namespace zelq_common::testing
