/*
 * Opens a client WebSocket over TCP or TLS and passes whole messages through it, sealed once a key
 * is set. Connecting climbs a ladder of TLS settings: each failed attempt yields the next one or
 * the final error, and the settings that worked are recorded for the URL. After that, all state
 * sits in one shared block, which a background read also holds, so a receive can time out while
 * its read carries on. A send that times out marks the block broken, and from then on both sending
 * and receiving are refused.
 */
#include "libs/zelq_common/src/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <tuple>

#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/resolver.hpp"
#include "libs/zelq_common/src/url.hpp"

namespace zelq_common::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
using byte_stream::ByteStream;
using bytes_codec::BytesMut;
using runtime::Task;
using WsStream = beast::websocket::stream<ByteStream>;

namespace {

constexpr std::string_view kTarget = "zelq_common::websocket";

// Wraps text in double quotes and puts a backslash before each quote or backslash, so a"b becomes
// "a\"b". Other characters, line breaks included, pass unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The wording for errors handed back to the caller; debug() gives the form used in log lines. A
// declined upgrade reads "HTTP error: 404 Not Found" here and "Http(404)" there.
std::string ClientError::text() const {
    switch (kind) {
        case Kind::Url: return "URL error: " + detail;
        case Kind::Io: return "IO error: " + detail;
        case Kind::Tls: return "TLS error: " + detail;
        case Kind::Http: return "HTTP error: " + detail;
        case Kind::Protocol: return "WebSocket protocol error: " + detail;
    }
    return detail;
}

std::string ClientError::debug() const {
    switch (kind) {
        case Kind::Url: return "Url(" + quoted(detail) + ")";
        case Kind::Io: return "Io(" + quoted(detail) + ")";
        case Kind::Tls: return "Tls(" + quoted(detail) + ")";
        // Uses the number alone, without the reason phrase kept in detail; an error built without
        // a status shows 0.
        case Kind::Http: return fmt::format("Http({})", status.value_or(0));
        case Kind::Protocol: return "Protocol(" + quoted(detail) + ")";
    }
    return quoted(detail);
}

struct WsConnection::Impl {
    explicit Impl(ByteStream stream) : ws(std::move(stream)) {}
    WsStream ws;
};

// These members are defaulted here, after Impl, because destroying or replacing the owned Impl
// needs its complete type.
WsConnection::WsConnection() = default;
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

namespace {

using AttemptOutcome = std::expected<WsConnection, ClientError>;

// Tries the resolved addresses one after another and returns the first socket that connects. It
// sets no time limit of its own; the limit placed around the whole attempt by
// connect_with_tls_fallback covers it.
Task<std::expected<asio::ip::tcp::socket, ClientError>> open_tcp(const url::Url& u) {
    const std::string host(u.host_address());
    auto candidates = co_await resolver::resolve(host, u.port_or_known_default().value_or(80));
    if (!candidates) co_return std::unexpected(ClientError{ClientError::Kind::Io, candidates.error().text(), {}});
    // Reported as it stands when the look-up gives an empty list; otherwise each failed connect
    // overwrites it, so the caller sees the reason of the last address tried.
    std::string last_error = "no address found for " + host;
    for (const auto& candidate : *candidates) {
        // A new socket for each address, so nothing from a failed connect carries over to the
        // next.
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        auto [ec] = co_await socket.async_connect(candidate, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::move(socket);
        last_error = ec.message();
    }
    co_return std::unexpected(ClientError{ClientError::Kind::Io, last_error, {}});
}

// Name look-up, TCP, TLS for "wss://" and the opening handshake: the client's connect.
Task<AttemptOutcome> client_connect(const std::string& url_text, const std::optional<tls::TlsConfig>& config,
                                    tls::Connector& connector) {
    auto parsed = url::Url::parse(url_text);
    if (!parsed) co_return std::unexpected(ClientError{ClientError::Kind::Url, std::string(url::to_string(parsed.error())), {}});
    const url::Url& u = *parsed;
    const bool secure = u.scheme() == "wss";
    if (!secure && u.scheme() != "ws")
        co_return std::unexpected(ClientError{ClientError::Kind::Url, "URL scheme not supported", {}});
    // The configuration is empty when the attempt's variant is Plain, and such an attempt cannot
    // serve a wss URL. For a ws URL the configuration is ignored.
    if (secure && !config)
        co_return std::unexpected(ClientError{ClientError::Kind::Url, "TLS is needed for a wss URL", {}});

    auto socket = co_await open_tcp(u);
    if (!socket) co_return std::unexpected(socket.error());
    ByteStream stream;
    if (secure) {
        auto secured = co_await connector.handshake(*config, std::move(*socket), std::string(u.host_address()));
        if (!secured) co_return std::unexpected(ClientError{ClientError::Kind::Tls, secured.error().text(), {}});
        stream = std::move(*secured);
    } else {
        stream = ByteStream::wrap(std::move(*socket));
    }

    WsConnection connection;
    // The stream gets its place on the heap before the handshake, so the reference below stays
    // valid and the stream does not move when the connection is later handed from owner to owner.
    connection.impl = std::make_unique<WsConnection::Impl>(std::move(stream));
    WsStream& ws = connection.impl->ws;
    beast::websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, u.host_and_port(), u.request_target(),
                                            asio::as_tuple(asio::use_awaitable));
    // The server answered in HTTP but did not switch protocols. The status is kept as a number
    // beside the text, for example 302 beside "302 Found", because the final message treats
    // redirects differently.
    if (ec == beast::websocket::error::upgrade_declined) {
        const auto status = static_cast<std::uint16_t>(response.result_int());
        co_return std::unexpected(ClientError{
            ClientError::Kind::Http, fmt::format("{} {}", status, std::string_view(response.reason())), status});
    }
    if (ec) co_return std::unexpected(ClientError{ClientError::Kind::Protocol, ec.message(), {}});
    co_return std::move(connection);
}

// The next attempt of the ladder after a failed one, or none; with its warning.
struct NextStep {
    ConnectAttempt attempt;
    std::string_view warning;
};

// Decides from the failed attempt's settings alone, not from the kind of failure. Starting at
// portable TLS with nothing remembered and accept_invalid unset, the order is portable, portable
// accepting invalid certificates, platform, platform accepting them, then none: four attempts at
// most.
std::optional<NextStep> next_rung(const ConnectAttempt& failed) {
    // Copying keeps the URL and the time limit, so each rung gets the full timeout_ms again.
    ConnectAttempt next = failed;
    switch (failed.variant) {
        case tls::TlsType::PortableTls:
            if (!failed.accept_invalid) {
                next.accept_invalid = true;
                return NextStep{next, "Portable TLS failed, trying again accepting invalid certificates"};
            }
            // A variant remembered from an earlier connection is not swapped for another, so the
            // ladder ends here after at most two attempts.
            if (failed.variant_was_remembered) return std::nullopt;
            next.variant = tls::TlsType::NativeTls;
            // Goes back to the caller's first choice, so the acceptance tried on the previous rung
            // does not carry over and the platform TLS starts under the original rule.
            next.accept_invalid = failed.initial_accept_invalid;
            next.variant_was_remembered = false;
            return NextStep{next, "Portable TLS failed, trying the platform TLS"};
        case tls::TlsType::NativeTls:
            if (!failed.accept_invalid) {
                next.accept_invalid = true;
                return NextStep{next, "Platform TLS failed, trying again accepting invalid certificates"};
            }
            return std::nullopt;
        case tls::TlsType::Plain: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Runs one attempt per turn of the loop until one succeeds, the ladder is used up, the time limit
// passes or the platform configuration fails. The URL and the configuration are passed to
// client_connect by reference; both live in this coroutine's frame until the attempt is over.
Task<Result<WsConnection>> connect_with_tls_fallback(ConnectAttempt attempt, tls::Connector& connector) {
    // Masked once for the log lines below; the attempts themselves use the full URL.
    const std::string shown_url = url::mask_userinfo(attempt.url);
    for (;;) {
        const bool accept = attempt.accept_invalid == true;
        std::optional<tls::TlsConfig> config;
        if (attempt.variant == tls::TlsType::NativeTls) {
            auto native = connector.configure(tls::TlsType::NativeTls, accept);
            // A platform configuration that cannot be built ends the whole connect with its error,
            // while the portable branch below carries on with the default configuration.
            if (!native) co_return fail(native.error());
            config = std::move(*native);
        } else if (attempt.variant == tls::TlsType::PortableTls) {
            auto portable = connector.configure(tls::TlsType::PortableTls, accept);
            if (portable) {
                config = std::move(*portable);
            } else {
                ZLOG_WARN(kTarget, "Failed to get client config: {}, fallback to default connector",
                          portable.error().text());
                config = connector.default_config();
            }
        }

        auto outcome = co_await timeout(attempt.timeout_ms, client_connect(attempt.url, config, connector));
        // This is the outer result, which fails when the time limit passes. It ends the ladder at
        // once; only an error that client_connect itself reports leads to another rung.
        if (!outcome) co_return fail(outcome.error());
        if (*outcome) {
            // Stores the variant and the acceptance that worked, which WsFramedStream::connect
            // looks up for its first attempt next time.
            tls::upsert_tls_cache(attempt.url, attempt.variant, accept);
            co_return std::move(**outcome);
        }
        const ClientError& failure = outcome->error();
        if (auto next = next_rung(attempt)) {
            ZLOG_WARN(kTarget, "{}: {}, {}", next->warning, shown_url, failure.debug());
            attempt = std::move(next->attempt);
            continue;
        }
        ZLOG_ERROR(kTarget, "WebSocket connection failed with tls_type {}: {}, {}", tls::to_string(attempt.variant),
                   shown_url, failure.debug());
        // Redirects are not followed. A 301 gets the hint about WebSocket support, while a 404
        // ends as "WebSocket error: HTTP error: 404 Not Found".
        if (failure.kind == ClientError::Kind::Http && failure.status && *failure.status >= 300 && *failure.status <= 399)
            co_return fail(ErrorKind::Other, fmt::format("WebSocket connection failed ({}). The server may not support "
                                                         "WebSocket.",
                                                         failure.text()));
        co_return fail(ErrorKind::Other, "WebSocket error: " + failure.text());
    }
}

// ---- the stream ----

namespace {

// One completed read of the client: what it gave, and whether it was a text message.
struct ReadOutcome {
    boost::system::error_code ec;
    bool text = false;
    BytesMut payload;
};

}  // namespace

// State held by the framed stream and by a read in progress. At most one read is pending and at
// most one outcome is waiting; a new read starts only when there is neither.
struct WsFramedStream::Shared {
    // Members are initialised in the order of their declaration, so connection must stay declared
    // above wake: ws() reaches through the member connection to find the timer's executor.
    Shared(WsConnection connection, const Endpoint& local)
        : connection(std::move(connection)), local_addr(local), wake(ws().get_executor()) {}

    WsStream& ws() { return connection.impl->ws; }

    WsConnection connection;
    Endpoint local_addr;
    std::optional<tcp::EncryptState> encrypt;
    // Milliseconds; 0 means that sends have no time limit.
    std::uint64_t send_timeout = 0;
    beast::flat_buffer read_buffer;
    // The hand-off between the background read and the receive: the read leaves its
    // outcome here and cancels `wake`, on which the receive waits until its deadline.
    std::optional<ReadOutcome> arrived;
    asio::steady_timer wake;
    bool reading = false;
    // Set by the first read error of any sort, a normal close included; later receives then report
    // the end without starting a read.
    bool ended = false;
    // Set when a send runs out of time, and not cleared again.
    bool broken = false;
};

// Reads one message and leaves it in the shared state. It runs on its own, so whoever waits
// for the message can give up without cutting the read in two; the message then waits for
// the next receive.
Task<void> WsFramedStream::read_one(std::shared_ptr<Shared> shared) {
    auto [ec, n] = co_await shared->ws().async_read(shared->read_buffer, asio::as_tuple(asio::use_awaitable));
    ReadOutcome outcome{ec, shared->ws().got_text(), {}};
    if (!ec) {
        // A flat buffer holds its content in one contiguous piece, so a single span covers the
        // whole message.
        const auto data = shared->read_buffer.cdata();
        outcome.payload = BytesMut::copy_from(
            std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
        // Reads append to the buffer, so without this the next message would begin with the bytes
        // of this one.
        shared->read_buffer.consume(shared->read_buffer.size());
    }
    // The outcome is stored before the wait is cancelled, because the woken receive looks for it
    // to tell an arrival from its own abandonment. With no receive waiting, the cancel does
    // nothing and the next receive finds the outcome without waiting.
    shared->arrived = std::move(outcome);
    shared->reading = false;
    shared->wake.cancel();
}

WsFramedStream::WsFramedStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
WsFramedStream::WsFramedStream(WsFramedStream&&) noexcept = default;
WsFramedStream& WsFramedStream::operator=(WsFramedStream&& other) noexcept {
    // Without this check, assigning a stream to itself would close its own socket.
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

WsFramedStream::~WsFramedStream() { release(); }

// Takes the pointer out first, so a stream that was moved from or already released does nothing
// here. The socket is closed directly, without a WebSocket close handshake.
void WsFramedStream::release() {
    // Closing the socket ends a read still pending, which owns the shared state until then.
    if (auto shared = std::move(shared_)) shared->ws().next_layer().close();
}

Task<Result<WsFramedStream>> WsFramedStream::connect(std::string_view url, std::uint64_t timeout_ms,
                                                     bool insecure_fallback_allowed, tls::Connector& connector) {
    const auto remembered = tls::get_cached_tls_type(url);
    const auto decision = tls::get_cached_insecure_fallback(url, insecure_fallback_allowed);
    // The decision is passed twice: the first copy changes as the ladder climbs, the second keeps
    // the starting value for the switch to the platform TLS. With no remembered variant, the
    // ladder starts at portable TLS.
    ConnectAttempt attempt{std::string(url), timeout_ms, remembered.value_or(tls::TlsType::PortableTls),
                           decision, decision, remembered.has_value()};
    auto connection = co_await connect_with_tls_fallback(std::move(attempt), connector);
    if (!connection) co_return fail(connection.error());
    // Read once and stored, so local_addr() needs no call on the socket later and cannot fail.
    auto local = connection->impl->ws.next_layer().local_endpoint();
    if (!local) {
        connection->impl->ws.next_layer().close();
        co_return fail(local.error());
    }
    auto shared = std::make_shared<Shared>(std::move(*connection), *local);
    // The connect limit also serves as the send limit until set_send_timeout changes it.
    shared->send_timeout = timeout_ms;
    // Holds for all later writes, so outgoing messages are binary, as the receiving side demands
    // of its peer once a key is set.
    shared->ws().binary(true);
    co_return WsFramedStream(std::move(shared));
}

Task<Result<WsFramedStream>> WsFramedStream::connect(std::string_view url, std::uint64_t timeout_ms) {
    co_return co_await connect(url, timeout_ms, tls::insecure_fallback_allowed());
}

const Endpoint& WsFramedStream::local_addr() const { return shared_->local_addr; }
std::uint64_t WsFramedStream::send_timeout() const { return shared_->send_timeout; }
void WsFramedStream::set_send_timeout(std::uint64_t milliseconds) { shared_->send_timeout = milliseconds; }
bool WsFramedStream::has_key() const { return shared_->encrypt.has_value(); }
// From here on send_bytes seals, and receive opens what it takes and refuses text. Opening happens
// in receive and not in the background read, so a message that arrived earlier but was not yet
// taken is opened with this key too.
void WsFramedStream::set_encrypt(tcp::EncryptState state) { shared_->encrypt.emplace(std::move(state)); }
bool WsFramedStream::is_broken() const { return shared_->broken; }

Task<Result<std::optional<BytesMut>>> WsFramedStream::next() { co_return co_await receive(std::nullopt); }

Task<Result<std::optional<BytesMut>>> WsFramedStream::next_timeout(std::uint64_t timeout_ms) {
    co_return co_await receive(timeout_ms);
}

// An empty optional stands for both a passed deadline and the end of the stream. Only one receive
// may run at a time: setting the timer again cancels a wait already in progress, and that earlier
// receive would then fail as abandoned.
Task<Result<std::optional<BytesMut>>> WsFramedStream::receive(std::optional<std::uint64_t> timeout_ms) {
    Shared& s = *shared_;
    if (s.broken) co_return fail(tcp::broken_stream_error());
    for (;;) {
        if (s.ended) co_return std::nullopt;
        // After a receive that timed out, its read may still be pending or its outcome waiting.
        // Either one serves this call, and a second read must not overlap the first on the same
        // stream.
        if (!s.reading && !s.arrived) {
            s.reading = true;
            asio::co_spawn(s.ws().get_executor(), read_one(shared_), asio::detached);
        }
        // Wait until the read leaves its outcome or the deadline passes; what arrived is
        // taken whatever woke the wait.
        s.wake.expires_at(timeout_ms ? deadline_after(platform::MonotonicClock::now(), *timeout_ms)
                                     : platform::MonotonicTime::max());
        while (!s.arrived) {
            auto [ec] = co_await s.wake.async_wait(asio::as_tuple(asio::use_awaitable));
            if (s.arrived) break;
            if (!ec) co_return std::nullopt;  // the deadline passed
            // Cancelled, but not by the read: the receive itself is being abandoned.
            co_return fail(byte_stream::io_error(ec));
        }
        ReadOutcome outcome = std::move(*s.arrived);
        s.arrived.reset();
        if (outcome.ec) {
            s.ended = true;
            // A close by the peer and a read cut off by closing the socket count as a normal end.
            // Other errors are reported once, and later calls give the end.
            if (outcome.ec == beast::websocket::error::closed || outcome.ec == asio::error::operation_aborted)
                co_return std::nullopt;
            ZLOG_ERROR(kTarget, "{}", outcome.ec.message());
            co_return fail(ErrorKind::Other, "WebSocket protocol error: " + outcome.ec.message());
        }
        // Before a key is set, text messages are handed on just like binary ones.
        if (outcome.text && s.encrypt)
            co_return fail(ErrorKind::InvalidData, "WebSocket text frame received after encryption was enabled");
        if (s.encrypt) {
            // Opens the payload in place, so the buffer returned below holds the opened bytes.
            if (auto opened = s.encrypt->open(outcome.payload); !opened) co_return fail(opened.error());
        }
        co_return std::optional<BytesMut>(std::move(outcome.payload));
    }
}

Task<Result<void>> WsFramedStream::send_bytes(std::span<const std::uint8_t> bytes) {
    if (shared_->broken) co_return fail(tcp::broken_stream_error());
    if (!shared_->encrypt) co_return co_await send_binary(*this, bytes);
    // The sealed copy must live in this frame until the write is over, because send_binary
    // receives only a view of it.
    const BytesMut sealed = shared_->encrypt->seal(bytes);
    co_return co_await send_binary(*this, sealed.span());
}

// Writes the bytes as given, without sealing, even when a key is set. The caller must keep them
// alive until the task ends.
Task<Result<void>> send_binary(WsFramedStream& stream, std::span<const std::uint8_t> bytes) {
    auto shared = stream.shared_;
    if (shared->broken) co_return fail(tcp::broken_stream_error());
    // The captures live in the closure and not in the coroutine it starts, so this local must
    // outlast the awaited task. The captured pointer also keeps the connection's state alive
    // should the stream object go away.
    auto write = [shared, bytes]() -> Task<Result<void>> {
        auto [ec, n] = co_await shared->ws().async_write(asio::buffer(bytes.data(), bytes.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(ErrorKind::Other, ec.message());
        co_return Result<void>{};
    };
    if (shared->send_timeout == 0) co_return co_await write();
    auto sent = co_await timeout(shared->send_timeout, write());
    // A message cut off half-way leaves the peer's framing unusable.
    if (!sent && sent.error().kind() == ErrorKind::TimedOut) shared->broken = true;
    co_return sent;
}

}  // namespace zelq_common::websocket
