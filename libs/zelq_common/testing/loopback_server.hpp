#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "libs/zelq_common/src/runtime.hpp"

namespace zelq_common::testing {

// A TCP server on a loopback port with a thread and an event loop of its own, so a test's
// client side can block in its own runtime. Each accepted connection runs `handler`.
class LoopbackServer {
public:
    using Handler = std::function<runtime::Task<void>(boost::asio::ip::tcp::socket)>;

    // On `port`, or a free one for 0; throws boost::system::system_error when the port is taken.
    explicit LoopbackServer(Handler handler, bool ipv6 = false, std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return endpoint_.port(); }
    const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    // "127.0.0.1:<port>" (or "[::1]:<port>").
    std::string address() const;
    std::size_t accepted() const { return accepted_.load(); }
    // The server accepts on its own thread, possibly after the client is done: waits (up to
    // a few seconds) until `count` connections have been accepted, and gives the number.
    std::size_t wait_accepted(std::size_t count) const;

private:
    runtime::Task<void> accept_loop();

    boost::asio::io_context context_{1};
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint endpoint_;
    Handler handler_;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

// Echoes every byte back.
runtime::Task<void> echo_bytes(boost::asio::ip::tcp::socket socket);

// Accepts and then never says anything, until the client goes.
runtime::Task<void> stay_silent(boost::asio::ip::tcp::socket socket);

// A TLS server context for the certificate and key files.
std::shared_ptr<boost::asio::ssl::context> tls_server_context(const std::string& cert_file, const std::string& key_file);

// Handshakes as a TLS server, then echoes every byte back.
LoopbackServer::Handler tls_echo(std::shared_ptr<boost::asio::ssl::context> context);

}  // namespace zelq_common::testing
