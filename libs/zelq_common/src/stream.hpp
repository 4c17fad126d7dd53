#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "libs/zelq_common/src/bytes_codec.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/src/websocket.hpp"

namespace zelq_common::stream {

// The responder's key-exchange parameters, once the caller has removed their signature.
struct KeyExchangeParams {
    std::vector<std::uint8_t> public_key;  // field 1: the responder's box public key
    std::uint32_t version = 0;             // field 2: the announced key-exchange version
    // Fields of other numbers or wire types, as they were encoded, in their order.
    std::vector<std::uint8_t> unknown_fields;
};

// The parameters from their encoded form (the kind tag, then the message body); nothing when
// the input is absent, untagged or malformed. The input is released in every case.
std::optional<KeyExchangeParams> parse_key_exchange_params(std::optional<std::vector<std::uint8_t>> input);

// A message that encodes itself into the bytes of one frame (the rendezvous envelope).
template <class M>
concept EncodesToBytes = requires(const M& message) {
    { message.write_to_bytes() } -> std::convertible_to<Result<std::vector<std::uint8_t>>>;
};

// One network connection that sends and receives whole messages, whatever carries them;
// once a key is set every TCP or WebSocket message is sealed (a WebRTC stream only records
// that it is secured). One task uses a stream at a time.
class Stream {
public:
    using Variant = std::variant<tcp::FramedStream, websocket::WsFramedStream, webrtc::WebRtcStream>;

    // Unconnected: only a placeholder to move a stream into (async results need one).
    Stream() = default;
    explicit Stream(tcp::FramedStream tcp) : variant_(std::move(tcp)) {}
    explicit Stream(websocket::WsFramedStream websocket) : variant_(std::move(websocket)) {}
    explicit Stream(webrtc::WebRtcStream webrtc) : variant_(std::move(webrtc)) {}

    // Releasing a WebRTC stream closes its peer connection in the background; it never
    // blocks.
    ~Stream() { release(); }
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&& other) noexcept;

    // Sends the message's encoding as one message; an encoding error comes back unchanged.
    template <EncodesToBytes M>
    runtime::Task<Result<void>> send(const M& message) {
        Result<std::vector<std::uint8_t>> bytes = message.write_to_bytes();
        if (!bytes) co_return fail(bytes.error());
        co_return co_await send_bytes(*bytes);
    }
    // The transport's own send of one message.
    runtime::Task<Result<void>> send_bytes(std::span<const std::uint8_t> bytes);

    // The next message; none once the stream has ended.
    runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> next();
    // As next(), but none as well when nothing arrived within `timeout_ms`; the stream stays
    // usable and loses nothing.
    runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> next_timeout(std::uint64_t timeout_ms);

    // Installs the key state of the key-exchange `transcript.version` (0: the session key
    // for both directions; 1: derived direction keys). The session key is wiped on every
    // path; on an error the previous key state stays.
    Result<void> set_key(tcp::SessionKey session_key, bool initiator, const tcp::KeyExchangeTranscript& transcript);

    // A WebRTC stream has no socket of its own: the unspecified endpoint.
    const tcp::Endpoint& local_addr() const;
    bool is_tcp() const { return std::holds_alternative<tcp::FramedStream>(variant_); }
    bool is_websocket() const { return std::holds_alternative<websocket::WsFramedStream>(variant_); }
    bool is_webrtc() const { return std::holds_alternative<webrtc::WebRtcStream>(variant_); }
    Variant& variant() { return variant_; }

private:
    void release() noexcept;

    Variant variant_;
};

// Releases a stream: its connection is closed and its keys are wiped. Never blocks.
void drop_stream(Stream&& stream);

}  // namespace zelq_common::stream
