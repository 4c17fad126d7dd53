/*
 * Both proxy peers hand their LoopbackServer a handler that plays one client's handshake on its
 * socket, stores what the client sent under a mutex, and can end as an echoing tunnel. The entry
 * is stored before the last handshake reply goes out, so a test whose client has seen that reply
 * finds it in requests() or exchanges(). The CONNECT peer answers with fixed text whatever was
 * asked, while the SOCKS5 peer takes lengths from the bytes to know how much to read next. Neither
 * opens an onward connection.
 */
#include "libs/zelq_common/testing/scripted_proxies.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zelq_common::testing {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using runtime::Task;

namespace {

// Failures come back as an error code instead of an exception, so a client that hangs up ends
// serve quietly.
auto tuple() { return asio::as_tuple(asio::use_awaitable); }

// Appends n bytes to `into`. The vector grows before the read, so a failed read leaves zeros where
// no byte arrived, and a recorded field can end in zeros the client never sent.
Task<bool> read_exact(Socket& socket, std::vector<std::uint8_t>& into, std::size_t n) {
    const std::size_t at = into.size();
    into.resize(at + n);
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(into.data() + at, n), tuple());
    co_return !ec;
}

}  // namespace

// server_ is the last member, so the state its handler uses is built before it and destroyed after
// it.
ScriptedConnectProxy::ScriptedConnectProxy(std::string reply, After after, bool ipv6)
    : reply_(std::move(reply)), after_(after), server_([this](Socket s) { return serve(std::move(s)); }, ipv6) {}

std::vector<std::string> ScriptedConnectProxy::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

Task<void> ScriptedConnectProxy::serve(Socket socket) {
    asio::streambuf head;
    // The read may take in more than the head; n counts up to and including the blank line, so
    // consume(n) leaves only the surplus.
    auto [ec, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", tuple());
    if (ec) co_return;
    const std::string request(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    head.consume(n);
    {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
    }
    co_await asio::async_write(socket, asio::buffer(reply_), tuple());
    if (after_ == After::Close) co_return;
    if (after_ == After::StaySilent) {
        co_await stay_silent(std::move(socket));
        co_return;
    }
    // Bytes that came with the request head belong to the tunnel.
    if (head.size() > 0) {
        // echo_bytes sees only what is still in the socket, so the surplus has to go back first to
        // keep the byte order.
        std::string early(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        co_await asio::async_write(socket, asio::buffer(early), tuple());
    }
    co_await echo_bytes(std::move(socket));
}

RecordingSocks5Server::RecordingSocks5Server(bool require_password)
    : require_password_(require_password), server_([this](Socket s) { return serve(std::move(s)); }) {}

std::vector<RecordingSocks5Server::Exchange> RecordingSocks5Server::exchanges() const {
    std::lock_guard guard(lock_);
    return exchanges_;
}

Task<void> RecordingSocks5Server::serve(Socket socket) {
    Exchange x;
    // Each way out of the handshake calls this once, so a broken one also leaves an entry, with
    // its later fields empty or cut short.
    auto record = [&] {
        std::lock_guard guard(lock_);
        exchanges_.push_back(x);
    };
    // Greeting: version, method count, methods.
    if (!co_await read_exact(socket, x.greeting, 2) || !co_await read_exact(socket, x.greeting, x.greeting[1])) {
        record();
        co_return;
    }
    bool offered_password = false;
    for (std::size_t i = 2; i < x.greeting.size(); ++i) offered_password |= x.greeting[i] == 0x02;
    // A client that does not offer 0x02 gets 0x00, no authentication, even when a password is
    // required; its `authentication` then stays empty.
    const bool use_password = require_password_ && offered_password;
    std::array<std::uint8_t, 2> choice{0x05, static_cast<std::uint8_t>(use_password ? 0x02 : 0x00)};
    co_await asio::async_write(socket, asio::buffer(choice), tuple());
    if (use_password) {
        // The reads must run in this order, as each length is the last byte read before it: name
        // "ab" with password "xyz" takes reads of 2, 2, 1 and 3 bytes.
        bool ok = co_await read_exact(socket, x.authentication, 2) &&
                  co_await read_exact(socket, x.authentication, x.authentication[1]) &&
                  co_await read_exact(socket, x.authentication, 1) &&
                  co_await read_exact(socket, x.authentication, x.authentication.back());
        if (!ok) {
            record();
            co_return;
        }
        std::array<std::uint8_t, 2> accepted{0x01, 0x00};
        co_await asio::async_write(socket, asio::buffer(accepted), tuple());
    }
    // Request: version, command, reserved, address type, address, port.
    if (!co_await read_exact(socket, x.request, 4)) {
        record();
        co_return;
    }
    // A valid address needs at least the two port bytes, so 0 is left to mean an unknown type or a
    // failed length read. A 6-byte domain name gives 8.
    std::size_t rest = 0;
    switch (x.request[3]) {
        case 0x01: rest = 4 + 2; break;
        case 0x04: rest = 16 + 2; break;
        case 0x03:
            if (!co_await read_exact(socket, x.request, 1)) break;
            rest = x.request.back() + 2u;
            break;
        default: break;
    }
    if (rest == 0 || !co_await read_exact(socket, x.request, rest)) {
        record();
        co_return;
    }
    record();
    std::array<std::uint8_t, 10> reply{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x38};
    co_await asio::async_write(socket, asio::buffer(reply), tuple());
    co_await echo_bytes(std::move(socket));
}

}  // namespace zelq_common::testing
