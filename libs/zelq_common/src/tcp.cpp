/*
 * Carries framed messages over TCP, sealed once keys are set, and opens the connections for them.
 * connect splits and resolves a target, then tries the candidates in turn and wraps the first
 * socket that connects. A message to send is sealed, encoded into the write buffer and flushed;
 * received bytes collect in the read buffer until the codec yields a frame, which is then opened.
 * Both ends derive nonces by counting messages, so frames must be opened in the order they were
 * sealed. After a send cut off mid-frame, broken_ refuses both directions, while ended_ stops only
 * receiving.
 */
#include "libs/zelq_common/src/tcp.hpp"

#include <charconv>
#include <tuple>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/resolver.hpp"

namespace zelq_common::tcp {

namespace {

constexpr std::string_view kDirectionLabel = QV_KEX_DIRECTION_LABEL;
static_assert(kDirectionLabel.size() == 8, "QV_KEX_DIRECTION_LABEL must be 8 bytes");
// Buffers here are sized from kSealOverhead and SessionKey::size(), while libsodium reads and
// writes by its own constants. A mismatch would run past their ends, so it stops the build.
static_assert(crypto_secretbox_MACBYTES == kSealOverhead);
static_assert(crypto_secretbox_KEYBYTES == SessionKey::size());

// seal, open and derive_direction_key each call this first, so they can be used in any order. The
// static makes the initialization run once.
void ensure_sodium() {
    [[maybe_unused]] static const int once = sodium_init();
}

// libsodium wants a valid pointer even for an empty message.
const std::uint8_t* nonnull(const std::uint8_t* p) {
    static const std::uint8_t empty = 0;
    return p != nullptr ? p : &empty;
}

// Spelled out low byte first so that both peers hash the same bytes whatever their native order: 1
// becomes 01 00 00 00.
std::array<std::uint8_t, 4> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Wipes the hash state (it holds the keyed block) when the derivation leaves.
struct HashState {
    crypto_generichash_state state;
    ~HashState() { sodium_memzero(&state, sizeof state); }
};

}  // namespace

// Without a recv_key, send_key_ serves both directions; open() makes that choice for each message.
EncryptState::EncryptState(SessionKey send_key, std::optional<SessionKey> recv_key)
    : send_key_(std::move(send_key)), recv_key_(std::move(recv_key)) {}

// Moves out of the caller's key, which must not be used as a key afterwards.
EncryptState EncryptState::from_session_key(SessionKey& session_key) {
    return EncryptState(std::move(session_key), std::nullopt);
}

// The counter fills the first eight bytes, lowest first, and the other sixteen stay zero: 258
// gives 02 01 followed by zeros.
std::array<std::uint8_t, 24> nonce_for(std::uint64_t seq) {
    std::array<std::uint8_t, 24> nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return nonce;
}

bytes_codec::BytesMut EncryptState::seal(std::span<const std::uint8_t> plaintext) {
    ensure_sodium();
    // Counted before use, so the first message gets number 1. open() counts the same way, and the
    // two ends agree only while each sealed message is opened exactly once and in order.
    ++send_seq_;
    const auto nonce = nonce_for(send_seq_);
    bytes_codec::BytesMut sealed(plaintext.size() + kSealOverhead);
    // Writes into spare space, which becomes part of the buffer only with the commit below. The
    // result is longer by the 16-byte authenticator: 5 bytes become 21.
    crypto_secretbox_easy(sealed.spare().data(), nonnull(plaintext.data()), plaintext.size(), nonce.data(),
                          send_key_.data());
    sealed.commit(plaintext.size() + kSealOverhead);
    return sealed;
}

Result<void> EncryptState::open(bytes_codec::BytesMut& buffer) {
    ensure_sodium();
    // Advances even if opening fails, so a rejected frame still uses up its number.
    ++recv_seq_;
    const auto nonce = nonce_for(recv_seq_);
    const SessionKey& key = recv_key_ ? *recv_key_ : send_key_;
    if (buffer.size() < kSealOverhead ||
        crypto_secretbox_open_easy(buffer.data(), buffer.data(), buffer.size(), nonce.data(), key.data()) != 0)
        return fail(Error::other("decryption error"));
    // Decryption is done in place and leaves the plaintext at the front, so only the tail has to
    // go. A buffer of exactly kSealOverhead bytes becomes an empty message.
    buffer.truncate(buffer.size() - kSealOverhead);
    return {};
}

// Hashes the transcript with the session key as the hash key. The input is label, direction,
// announced version, version and the two public keys, 8 + 1 + 4 + 4 + 32 + 32 = 81 bytes. Both
// peers must feed the same parts in the same order to get the same key, and as each part has a
// fixed length, no separators are needed.
Result<SessionKey> derive_direction_key(const SessionKey& session_key, std::uint8_t direction,
                                        const KeyExchangeTranscript& transcript) {
    if (transcript.initiator_public_key.size() != 32 || transcript.responder_public_key.size() != 32)
        return fail(Error::invalid_input("key exchange transcript has a public key of the wrong length"));
    ensure_sodium();
    const auto announced = le32(transcript.announced_version);
    const auto version = le32(transcript.version);
    const auto* label = reinterpret_cast<const unsigned char*>(kDirectionLabel.data());
    HashState hash;
    SessionKey key;
    // Stops at the first call that fails, and the unfinished key is then not returned.
    const bool ok =
        crypto_generichash_init(&hash.state, session_key.data(), session_key.size(), key.size()) == 0 &&
        crypto_generichash_update(&hash.state, label, kDirectionLabel.size()) == 0 &&
        crypto_generichash_update(&hash.state, &direction, 1) == 0 &&
        crypto_generichash_update(&hash.state, announced.data(), announced.size()) == 0 &&
        crypto_generichash_update(&hash.state, version.data(), version.size()) == 0 &&
        crypto_generichash_update(&hash.state, transcript.initiator_public_key.data(), 32) == 0 &&
        crypto_generichash_update(&hash.state, transcript.responder_public_key.data(), 32) == 0 &&
        crypto_generichash_final(&hash.state, key.data(), key.size()) == 0;
    if (!ok) return fail(Error::other("key derivation failed"));
    return key;
}

Result<EncryptState> derive_direction_keys(SessionKey& session_key, bool initiator,
                                           const KeyExchangeTranscript& transcript) {
    // Covers the error returns as well: however this function is left, the session key is gone and
    // at most the derived keys remain.
    struct WipeOnExit {
        SessionKey& key;
        ~WipeOnExit() { key.wipe(); }
    } wipe{session_key};
    // Direction 1 is initiator to responder and 2 is the reverse. Both peers derive the same pair.
    auto to_responder = derive_direction_key(session_key, 1, transcript);
    if (!to_responder) return fail(std::move(to_responder.error()));
    // A failure here drops (and so wipes) the first key.
    auto to_initiator = derive_direction_key(session_key, 2, transcript);
    if (!to_initiator) return fail(std::move(to_initiator.error()));
    // The initiator sends with key 1 and receives with key 2; the responder below takes them the
    // other way round, so one end's send key is the other's receive key.
    if (initiator) return EncryptState(std::move(*to_responder), std::move(*to_initiator));
    return EncryptState(std::move(*to_initiator), std::move(*to_responder));
}

// Returns a socket that is bound but not yet connected. Its address family comes from `local`, so
// the remote endpoint it is later connected to has to be of the same family.
Result<boost::asio::ip::tcp::socket> new_socket(const boost::asio::any_io_executor& executor,
                                                const boost::asio::ip::tcp::endpoint& local) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(local.protocol(), ec);
    if (ec) return fail(byte_stream::io_error(ec));
    socket.non_blocking(true, ec);
    if (ec) return fail(byte_stream::io_error(ec));
    // Failures of the two reuse options do not matter: the bind below says what counts.
    socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    // Both reuse options have to be set before the bind, which is where they take effect.
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    socket.bind(local, ec);
    if (ec) return fail(byte_stream::io_error(ec));
    return socket;
}

namespace {

namespace asio = boost::asio;
using runtime::Task;

// Each candidate gets the full timeout, so three candidates at 3000 ms can take up to 9000 ms.
// Errors of single candidates are dropped, and an empty list leads straight to the final error.
// The list and the target text are not copied, so the caller must keep both alive across the
// await.
Task<Result<FramedStream>> connect_candidates(const resolver::Endpoints& candidates, std::optional<Endpoint> local,
                                              std::uint64_t timeout_ms, std::string_view target) {
    for (const auto& candidate : candidates) {
        // The fallback follows the candidate's family, because a socket bound to an IPv4 address
        // cannot connect to an IPv6 one.
        const Endpoint from = local ? *local : unspecified_for(candidate);
        auto socket = co_await connect_socket(from, candidate, timeout_ms);
        if (!socket) continue;
        boost::system::error_code ec;
        // Asked of the connected socket, since `from` may hold an unspecified address and port 0,
        // which the system has since filled in.
        const Endpoint local_addr = socket->local_endpoint(ec);
        if (ec) co_return fail(byte_stream::io_error(ec));
        co_return FramedStream(byte_stream::ByteStream::wrap(std::move(*socket)), local_addr);
    }
    co_return fail(ErrorKind::Other, fmt::format("Failed to connect to {}", target));
}

}  // namespace

Endpoint unspecified_for(const Endpoint& remote) {
    if (remote.address().is_v6()) return Endpoint(asio::ip::address_v6::any(), 0);
    return Endpoint(asio::ip::address_v4::any(), 0);
}

Task<Result<asio::ip::tcp::socket>> connect_socket(const Endpoint& local, const Endpoint& remote,
                                                  std::uint64_t timeout_ms) {
    auto socket = new_socket(co_await asio::this_coro::executor, local);
    if (!socket) co_return fail(socket.error());
    // The lambda's captures live in the closure object, not in the coroutine. Awaiting within the
    // same expression keeps that temporary alive until the connect is over; storing the task and
    // awaiting it later would leave the captures dangling.
    auto connected = co_await timeout(timeout_ms, [&]() -> Task<Result<void>> {
        auto [ec] = co_await socket->async_connect(remote, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(byte_stream::io_error(ec));
        co_return Result<void>{};
    }());
    if (!connected) co_return fail(connected.error());
    boost::system::error_code ignored;
    // Sends small frames without waiting to merge them. A failure is ignored, as the connection
    // works without the option.
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::move(*socket);
}

// Splits at the last colon, so the colons of a bracketed IPv6 address stay in the host: "[::1]:80"
// gives "::1" and 80. A missing colon or a bad port yields nothing, while an empty host is passed
// on as it is.
std::optional<HostPort> split_target(std::string_view target) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = target.substr(0, colon);
    const auto port = parse_port(target.substr(colon + 1));
    if (!port) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), *port};
}

// The brackets around IPv6 addresses let split_target read the text back.
std::string endpoint_text(const Endpoint& endpoint) {
    const auto ip = endpoint.address();
    return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), endpoint.port())
                      : fmt::format("{}:{}", ip.to_string(), endpoint.port());
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // One leading plus sign is accepted, so "+80" is 80. from_chars does not take a plus, which is
    // why "++80" fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requires the digits to reach the end of the text, so "80a" fails. Parsing into 32 bits lets
    // 70000 be seen as too large instead of wrapping to 4464.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Error broken_stream_error() {
    return Error::broken_pipe("the stream is broken: an earlier send stopped in the middle of a frame");
}

FramedStream::FramedStream(byte_stream::ByteStream stream, const Endpoint& local_addr)
    : stream_(std::move(stream)), local_addr_(local_addr) {}

Task<Result<FramedStream>> FramedStream::connect(std::string_view target, std::optional<Endpoint> local,
                                                 std::uint64_t timeout_ms) {
    // An own copy in the coroutine's frame, so that the view passed to connect_candidates stays
    // valid across the awaits.
    const std::string text(target);
    auto parts = split_target(text);
    if (!parts) co_return fail(ErrorKind::InvalidInput, "invalid socket address");
    auto candidates = co_await resolver::resolve(parts->host, parts->port);
    if (!candidates) co_return fail(candidates.error());
    co_return co_await connect_candidates(*candidates, local, timeout_ms, text);
}

Task<Result<FramedStream>> FramedStream::connect(const Endpoint& target, std::optional<Endpoint> local,
                                                 std::uint64_t timeout_ms) {
    // The endpoint is already known, so the resolver is skipped and the list has one entry. It and
    // the text live in this frame because connect_candidates only refers to them.
    const resolver::Endpoints candidates{target};
    const std::string text = endpoint_text(target);
    co_return co_await connect_candidates(candidates, local, timeout_ms, text);
}

Task<Result<std::optional<bytes_codec::BytesMut>>> FramedStream::next() { co_return co_await receive(std::nullopt); }

Task<Result<std::optional<bytes_codec::BytesMut>>> FramedStream::next_timeout(std::uint64_t timeout_ms) {
    // The deadline is computed once as a point in time, so a message that trickles in over many
    // reads cannot extend the wait.
    co_return co_await receive(deadline_after(platform::MonotonicClock::now(), timeout_ms));
}

// Loops between decoding and reading until there is a frame, an end or an error. Without a value,
// the result means the end of the stream or, if a deadline was given, possibly that it passed.
Task<Result<std::optional<bytes_codec::BytesMut>>> FramedStream::receive(std::optional<platform::MonotonicTime> deadline) {
    if (broken_) co_return fail(broken_stream_error());
    for (;;) {
        if (ended_) co_return std::nullopt;
        // Decoding comes before reading because one read can bring several frames. If two arrive
        // together, the second is returned by the next call without touching the socket.
        auto frame = codec_.decode(read_buffer_);
        if (!frame) {
            // After a framing error the start of the next frame is unknown, so later calls report
            // the end instead of decoding further.
            ended_ = true;
            co_return fail(frame.error());
        }
        if (*frame) {
            if (encrypt_) {
                if (auto opened = encrypt_->open(**frame); !opened) co_return fail(opened.error());
            }
            co_return std::move(*frame);
        }
        // A read into an empty buffer would complete at once with zero bytes, and the loop would
        // make no progress.
        if (read_buffer_.spare_capacity() == 0) read_buffer_.reserve(kFramedBufferSize);
        auto spare = read_buffer_.spare();
        const auto into = asio::buffer(spare.data(), spare.size());
        boost::system::error_code ec;
        std::size_t n = 0;
        if (!deadline) {
            std::tie(ec, n) = co_await stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
        } else {
            // The read races the deadline; bytes that came with the deadline still count.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_at(*deadline);
            auto [order, read_ec, read_n, timer_ec] =
                co_await asio::experimental::make_parallel_group(stream_.async_read_some(into, asio::deferred),
                                                                 timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)timer_ec;
            // The group completes only after the losing operation has been cancelled and has
            // reported, so these values are final and nothing writes into the buffer any more.
            ec = read_ec;
            n = read_n;
        }
        // Whatever arrived is kept before anything else can happen, so an abandoned
        // receive loses nothing.
        read_buffer_.commit(n);
        if (ec == asio::error::operation_aborted) {
            // With a deadline, an aborted read is taken to mean that the timer won. Bytes of an
            // unfinished frame stay in read_buffer_ for the next call, and ended_ stays false.
            if (deadline) co_return std::nullopt;
            co_return fail(byte_stream::io_error(ec));
        }
        if (ec == asio::error::eof) {
            ended_ = true;
            auto last = codec_.decode_eof(read_buffer_);
            if (!last) co_return fail(last.error());
            co_return std::move(*last);
        }
        if (ec) {
            ended_ = true;
            co_return fail(byte_stream::io_error(ec));
        }
    }
}

Task<Result<void>> FramedStream::send_bytes(std::span<const std::uint8_t> bytes) {
    // Checked before sealing, so a send refused here does not use up a message number.
    if (broken_) co_return fail(broken_stream_error());
    if (!encrypt_) co_return co_await send_with_timeout(*this, bytes);
    // Kept in a local because the send below works on a view of it until the await ends.
    const bytes_codec::BytesMut sealed = encrypt_->seal(bytes);
    co_return co_await send_with_timeout(*this, sealed.span());
}

Task<Result<void>> FramedStream::write_frame(std::span<const std::uint8_t> payload) {
    auto flush = [this]() -> Task<Result<void>> {
        while (!write_buffer_.empty()) {
            auto [ec, n] = co_await stream_.async_write_some(asio::buffer(write_buffer_.data(), write_buffer_.size()),
                                                              asio::as_tuple(asio::use_awaitable));
            // Runs before the error check, so that write_buffer_ holds only what the socket has
            // not taken. A write may accept part of the data: 40 of 100 bytes leaves 60 for the
            // next round.
            write_buffer_.advance(n);
            if (ec) co_return fail(byte_stream::io_error(ec));
        }
        co_return Result<void>{};
    };
    if (write_buffer_.size() >= kFramedBufferSize) {
        if (auto flushed = co_await flush(); !flushed) co_return flushed;
    }
    // A payload the codec refuses returns here and leaves broken_ as it was, since none of this
    // frame has been written.
    if (auto encoded = codec_.encode(payload, write_buffer_); !encoded) co_return encoded;
    auto flushed = co_await flush();
    // Part of the frame may be on the wire and the rest still buffered: the peer's framing
    // cannot be trusted again.
    if (!flushed) broken_ = true;
    co_return flushed;
}

// A send timeout of 0 means no limit. The span must stay valid until the await ends.
Task<Result<void>> send_with_timeout(FramedStream& stream, std::span<const std::uint8_t> bytes) {
    if (stream.broken_) co_return fail(broken_stream_error());
    if (stream.send_timeout_ == 0) co_return co_await stream.write_frame(bytes);
    auto sent = co_await timeout(stream.send_timeout_, stream.write_frame(bytes));
    // A write stopped by the deadline may not get to set broken_ itself, so it is set here. Part
    // of the frame may already have been sent, and a new frame after it would be read by the peer
    // as the rest of the old one.
    if (!sent && sent.error().kind() == ErrorKind::TimedOut) stream.broken_ = true;
    co_return sent;
}

}  // namespace zelq_common::tcp
