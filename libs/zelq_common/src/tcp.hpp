#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/bytes_codec.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/secret.hpp"

namespace zelq_common::tcp {

using SessionKey = SecretArray<32>;

// Bytes a sealed message is longer than its plaintext (the authenticator in front).
inline constexpr std::size_t kSealOverhead = 16;

// The key state of one keyed TCP or WebSocket transport. Neither side sends a nonce: each
// counts the messages it sealed and opened, so a frame out of order does not open. Keys are
// wiped on destruction and when the state is moved from; the state cannot be copied.
class EncryptState {
public:
    // Both counters start at 0. Without a receive key the send key opens incoming frames too.
    EncryptState(SessionKey send_key, std::optional<SessionKey> recv_key);
    // Key-exchange version 0: one key for both directions. Takes (and wipes) the caller's key.
    static EncryptState from_session_key(SessionKey& session_key);

    EncryptState(EncryptState&&) noexcept = default;
    EncryptState& operator=(EncryptState&&) noexcept = default;
    EncryptState(const EncryptState&) = delete;
    EncryptState& operator=(const EncryptState&) = delete;
    ~EncryptState() = default;

    // The next outgoing message sealed: 16-byte authenticator, then the ciphertext.
    bytes_codec::BytesMut seal(std::span<const std::uint8_t> plaintext);
    // Opens the next incoming message in place; "decryption error" when it does not open.
    Result<void> open(bytes_codec::BytesMut& buffer);

    std::uint64_t send_seq() const { return send_seq_; }
    std::uint64_t recv_seq() const { return recv_seq_; }
    const SessionKey& send_key() const { return send_key_; }
    const std::optional<SessionKey>& recv_key() const { return recv_key_; }

private:
    SessionKey send_key_;
    std::uint64_t send_seq_ = 0;
    std::uint64_t recv_seq_ = 0;
    std::optional<SessionKey> recv_key_;
};

// The 24-byte nonce of the message with sequence number `seq`: seq little-endian, then zeros.
std::array<std::uint8_t, 24> nonce_for(std::uint64_t seq);

// What both sides of a version-1 key exchange know, from which the direction keys derive.
struct KeyExchangeTranscript {
    std::vector<std::uint8_t> initiator_public_key;  // must be 32 bytes
    std::vector<std::uint8_t> responder_public_key;  // must be 32 bytes
    std::uint32_t announced_version = 0;
    std::uint32_t version = 0;
};

// The key of one direction (1: initiator to responder, 2: responder to initiator).
Result<SessionKey> derive_direction_key(const SessionKey& session_key, std::uint8_t direction,
                                        const KeyExchangeTranscript& transcript);

// A fresh state sealing with this side's direction key and opening with the other one.
// `session_key` is wiped before return, whatever the outcome.
Result<EncryptState> derive_direction_keys(SessionKey& session_key, bool initiator,
                                           const KeyExchangeTranscript& transcript);

// An unconnected, non-blocking TCP socket of the address's family with SO_REUSEPORT and
// SO_REUSEADDR set, bound to `local` (which may have port 0), so several sockets can share
// one local address and port in turn.
Result<boost::asio::ip::tcp::socket> new_socket(const boost::asio::any_io_executor& executor,
                                                const boost::asio::ip::tcp::endpoint& local);

using Endpoint = boost::asio::ip::tcp::endpoint;

// The unspecified address (0.0.0.0 or ::) of `remote`'s family, port 0: where a connection
// to `remote` is made from when the caller names no local address.
Endpoint unspecified_for(const Endpoint& remote);

// A socket from `local` (see new_socket) connected to `remote` within `timeout_ms`, with
// TCP_NODELAY set (a failure of that is ignored).
runtime::Task<Result<boost::asio::ip::tcp::socket>> connect_socket(const Endpoint& local, const Endpoint& remote,
                                                                   std::uint64_t timeout_ms);

// A socket address in its usual form: 192.0.2.7:21116, [2001:db8::7]:21116.
std::string endpoint_text(const Endpoint& endpoint);

// A port text: "+80" and "80" read as 80; anything else outside 0..65535 does not read.
std::optional<std::uint16_t> parse_port(std::string_view text);

// "host:port" as the resolver's input: the host without the brackets of an IPv6 address.
struct HostPort {
    std::string host;
    std::uint16_t port;
};
std::optional<HostPort> split_target(std::string_view target);

// Initial capacity of each of a framed stream's two buffers.
inline constexpr std::size_t kFramedBufferSize = 8192;

// The TCP transport: one connection (direct, or a proxy's tunnel) carrying whole messages in
// the byte codec's frames, sealed once a key is set. One task uses it at a time.
class FramedStream {
public:
    // A stream over an established connection: no key, no send time-out.
    FramedStream(byte_stream::ByteStream stream, const Endpoint& local_addr);
    // Unconnected: only a placeholder to move a stream into (async results need one).
    FramedStream() = default;

    // Connects to a "host:port" text (looked up without blocking the task) or to a socket
    // address, trying each address in turn within `timeout_ms`; from `local` when given,
    // else from the unspecified address of each candidate's family.
    static runtime::Task<Result<FramedStream>> connect(std::string_view target, std::optional<Endpoint> local,
                                                       std::uint64_t timeout_ms);
    static runtime::Task<Result<FramedStream>> connect(const Endpoint& target, std::optional<Endpoint> local,
                                                       std::uint64_t timeout_ms);

    FramedStream(FramedStream&&) noexcept = default;
    FramedStream& operator=(FramedStream&&) noexcept = default;

    // The next message, or none once the connection has ended. An abandoned receive keeps
    // the bytes it has read for the next one.
    runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> next();
    // As next(), but none as well when no whole message arrived within `timeout_ms`; what
    // arrived meanwhile stays buffered, even bytes that came as the time ran out.
    runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> next_timeout(std::uint64_t timeout_ms);
    // Seals the bytes when a key is set, then sends them as one frame.
    runtime::Task<Result<void>> send_bytes(std::span<const std::uint8_t> bytes);

    const Endpoint& local_addr() const { return local_addr_; }
    std::uint64_t send_timeout() const { return send_timeout_; }
    void set_send_timeout(std::uint64_t milliseconds) { send_timeout_ = milliseconds; }
    bool has_key() const { return encrypt_.has_value(); }
    // Installs a key state; the previous one is wiped.
    void set_encrypt(EncryptState state) { encrypt_.emplace(std::move(state)); }
    // True once a send failed part-way through a frame: the peer's framing is lost.
    bool is_broken() const { return broken_; }

private:
    friend runtime::Task<Result<void>> send_with_timeout(FramedStream& stream, std::span<const std::uint8_t> bytes);
    runtime::Task<Result<void>> write_frame(std::span<const std::uint8_t> payload);
    runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> receive(std::optional<platform::MonotonicTime> deadline);

    byte_stream::ByteStream stream_;
    bytes_codec::BytesMut read_buffer_{kFramedBufferSize};
    bytes_codec::BytesMut write_buffer_{kFramedBufferSize};
    bytes_codec::BytesCodec codec_;
    Endpoint local_addr_;
    std::optional<EncryptState> encrypt_;
    std::uint64_t send_timeout_ = 0;
    bool ended_ = false;
    bool broken_ = false;
};

// Frames the bytes and writes and flushes them within the stream's send time-out (none when 0).
runtime::Task<Result<void>> send_with_timeout(FramedStream& stream, std::span<const std::uint8_t> bytes);

// The error of every operation on a stream that an unfinished send has broken.
Error broken_stream_error();

}  // namespace zelq_common::tcp
