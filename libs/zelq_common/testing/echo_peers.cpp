/*
 * Supplies the server side of loopback tests: handlers that each serve one accepted socket in a
 * coroutine. The echo handlers read a message, write it back and repeat, and they return at the
 * first failed read, open or write. A key is captured by the handler and turned into a fresh
 * encryption state for each connection. Captures live in the handler object and not in the
 * coroutine frame, so the handler must outlive the coroutines it started.
 */
#include "libs/zelq_common/testing/echo_peers.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace zelq_common::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Socket = asio::ip::tcp::socket;

tcp::EncryptState responder_state(const ResponderKey& key) {
    // Works on a copy, so the caller's key stays usable for further connections.
    tcp::SessionKey copy = key.key;
    // Version 0 uses the session key directly; any other version derives direction keys from the
    // transcript, with false choosing the responder's side.
    if (key.transcript.version == 0) return tcp::EncryptState::from_session_key(copy);
    return std::move(*tcp::derive_direction_keys(copy, false, key.transcript));
}

ResponderKey test_key(std::uint32_t version) {
    std::array<std::uint8_t, 32> raw{};
    // Gives the fixed bytes 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so none wraps and both
    // sides of a test can build the same key.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ResponderKey key{tcp::SessionKey(std::span<const std::uint8_t, 32>(raw)), {}};
    key.transcript.initiator_public_key.assign(32, 0xA1);
    key.transcript.responder_public_key.assign(32, 0xB2);
    key.transcript.announced_version = version;
    key.transcript.version = version;
    return key;
}

LoopbackServer::Handler framed_echo(std::optional<ResponderKey> key) {
    return [key](Socket socket) -> runtime::Task<void> {
        boost::system::error_code ec;
        // Read before the socket is moved into the stream, because a moved-from socket no longer
        // has an endpoint.
        const auto local = socket.local_endpoint(ec);
        tcp::FramedStream stream(byte_stream::ByteStream::wrap(std::move(socket)), local);
        if (key) stream.set_encrypt(responder_state(*key));
        for (;;) {
            auto message = co_await stream.next();
            // The first test catches an error, the second the end of the stream.
            if (!message || !*message) co_return;
            if (!co_await stream.send_bytes((*message)->span())) co_return;
        }
    };
}

LoopbackServer::Handler websocket_echo(std::optional<ResponderKey> key) {
    return [key](Socket socket) -> runtime::Task<void> {
        beast::websocket::stream<Socket> ws(std::move(socket));
        auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        std::optional<tcp::EncryptState> state;
        if (key) state.emplace(responder_state(*key));
        ws.binary(true);
        for (;;) {
            // async_read appends to its buffer, so a new one per round keeps earlier messages out
            // of the echo.
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto message = bytes_codec::BytesMut::copy_from(std::span<const std::uint8_t>(
                static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.size()));
            if (state) {
                // Opens the message in place; the reply is then sealed from the plain bytes with
                // the same state.
                if (!state->open(message)) co_return;
                message = state->seal(message.span());
            }
            auto [wec, w] = co_await ws.async_write(asio::buffer(message.data(), message.size()),
                                                    asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    };
}

LoopbackServer::Handler websocket_never_reads() {
    return [](Socket socket) -> runtime::Task<void> {
        beast::websocket::stream<Socket> ws(std::move(socket));
        auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        asio::steady_timer never(ws.get_executor());
        // A timer at the maximum time point does not expire in practice, so the coroutine stays
        // suspended and holds the connection open without reading.
        never.expires_at(asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    };
}

}  // namespace zelq_common::testing
