/*
 * Runs an accept loop and its connection handlers as coroutines on one private thread. The
 * constructor binds, queues the loop and then starts the thread; the destructor stops the event
 * loop and joins. Only the atomic accept counter changes across threads after that. The ready-made
 * handlers echo, stay silent or echo over TLS, each until its stream reports an error or end of
 * file.
 */
#include "libs/zelq_common/testing/loopback_server.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zelq_common::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackServer::LoopbackServer(Handler handler, bool ipv6, std::uint16_t port)
    : acceptor_(context_), handler_(std::move(handler)) {
    const tcp::endpoint at(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                : asio::ip::address(asio::ip::address_v4::loopback()),
                           port);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    // Read back after bind, since a requested port of 0 has been replaced by a real one only then.
    endpoint_ = acceptor_.local_endpoint();
    // The loop is queued before the thread starts; with no work pending, run() would return at
    // once and nothing would be accepted.
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
}

LoopbackServer::~LoopbackServer() {
    // stop() makes run() return even while handlers are suspended on open connections, so the join
    // does not wait for clients to leave.
    context_.stop();
    thread_.join();
}

std::string LoopbackServer::address() const {
    const auto ip = endpoint_.address();
    return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + std::to_string(port());
}

std::size_t LoopbackServer::wait_accepted(std::size_t count) const {
    // At most 500 sleeps of 10 ms, about 5 seconds. On timeout the result is below `count`, so
    // callers must compare it.
    for (int i = 0; i < 500 && accepted_.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Connections beyond the expected ones would already sit in the backlog: let them in.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return accepted_.load();
}

runtime::Task<void> LoopbackServer::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++accepted_;
        // Each connection gets its own coroutine, so one that waits on its client does not hold up
        // the next accept.
        asio::co_spawn(context_, handler_(std::move(socket)), asio::detached);
    }
}

namespace {

template <class Stream>
runtime::Task<void> echo_all(Stream& stream) {
    std::array<char, 65536> buf;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // async_write finishes all n bytes before the next read, so `buf` is not overwritten while
        // it is being sent.
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(buf.data(), n),
                                                         asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
}

}  // namespace

runtime::Task<void> echo_bytes(tcp::socket socket) { co_await echo_all(socket); }

runtime::Task<void> stay_silent(tcp::socket socket) {
    std::array<char, 4096> buf;
    for (;;) {
        // What arrives is read and dropped; reading is also how the client's close is noticed.
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

std::shared_ptr<asio::ssl::context> tls_server_context(const std::string& cert_file, const std::string& key_file) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain_file(cert_file);
    context->use_private_key_file(key_file, asio::ssl::context::pem);
    return context;
}

LoopbackServer::Handler tls_echo(std::shared_ptr<asio::ssl::context> context) {
    // The coroutine reaches `context` through the lambda object, not a copy in its own frame, so
    // the lambda must outlive that use. LoopbackServer keeps it in handler_.
    return [context](tcp::socket socket) -> runtime::Task<void> {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        co_await echo_all(stream);
    };
}

}  // namespace zelq_common::testing
