/*
 * Puts one message interface over a TCP, WebSocket or WebRTC connection, and parses key-exchange
 * parameters. Each Stream call finds out which transport the variant holds and forwards to it,
 * while set_key builds key state for TCP and WebSocket or sets a flag on WebRTC. Parsing checks a
 * leading tag and then walks the body with a WireReader, whose reads all advance one shared
 * position; a read that fails ends the whole parse. Move assignment and destruction both go
 * through release, which hands a WebRTC peer connection over to be closed.
 */
#include "libs/zelq_common/src/stream.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "libs/zelq_common/src/lib.hpp"

namespace zelq_common::stream {

namespace {

constexpr std::string_view kParamsTag = QV_KEX_PARAMS_TAG;
static_assert(kParamsTag.size() == 11, "QV_KEX_PARAMS_TAG must be 11 bytes");

// The message body has two known fields; a general protobuf codec would be far more than this
// needs, so the wire format is read here directly.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool done() const { return pos_ == bytes_.size(); }
    std::size_t position() const { return pos_; }

    // Seven bits per byte, lowest group first, with the top bit set while more follow: AC 02 is
    // 0x2C + (2 << 7) = 44 + 256 = 300. On failure the position stays where reading stopped, so
    // the caller has to give up on the input.
    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (done()) return std::nullopt;
            const std::uint8_t byte = bytes_[pos_++];
            // The tenth byte may only carry the top bit of a 64-bit value.
            if (shift == 63 && byte > 1) return std::nullopt;
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    }

    std::optional<std::span<const std::uint8_t>> take(std::uint64_t count) {
        // Compares with what is left instead of adding count to pos_, since a huge declared length
        // could make that sum wrap. Once this passes, the casts below lose nothing.
        if (count > bytes_.size() - pos_) return std::nullopt;
        auto out = bytes_.subspan(pos_, static_cast<std::size_t>(count));
        pos_ += static_cast<std::size_t>(count);
        return out;
    }

    // Skips the value of a field of another number or wire type. A group runs to the end
    // group of its own number; nested groups are tracked without recursion.
    bool skip(std::uint32_t field, std::uint32_t wire_type) {
        if (wire_type == 4) return false;  // an end group without its start
        if (wire_type != 3) return skip_value(wire_type);
        // Holds the numbers of the groups still open, innermost last; the caller has already
        // consumed the first start tag. Start 5, end 5, end 3 inside a group 3 takes it from {3}
        // to {3,5}, {3} and empty, which ends the loop.
        std::vector<std::uint32_t> open{field};
        while (!open.empty()) {
            auto tag = next_tag();
            if (!tag) return false;
            if (tag->wire_type == 4) {
                // Groups must close in reverse order of opening, so an end tag for anything but
                // the innermost group makes the input malformed.
                if (tag->field != open.back()) return false;
                open.pop_back();
            } else if (tag->wire_type == 3) {
                open.push_back(tag->field);
            } else if (!skip_value(tag->wire_type)) {
                return false;
            }
        }
        return true;
    }

    struct Tag {
        std::uint32_t field;
        std::uint32_t wire_type;
    };
    // The low three bits are the wire type and the rest is the field number: 0x0A is field 1 of
    // type 2, 0x10 is field 2 of type 0. Field number 0 and wire types 6 and 7 are rejected.
    std::optional<Tag> next_tag() {
        auto tag = varint();
        if (!tag || *tag > 0xFFFF'FFFF) return std::nullopt;
        Tag out{static_cast<std::uint32_t>(*tag >> 3), static_cast<std::uint32_t>(*tag & 7)};
        if (out.field == 0 || out.wire_type > 5) return std::nullopt;
        return out;
    }

private:
    // Handles the types whose extent follows from the type or a length. Groups (3 and 4) are dealt
    // with in skip() before it gets here.
    bool skip_value(std::uint32_t wire_type) {
        switch (wire_type) {
            case 0: return varint().has_value();
            case 1: return take(8).has_value();
            case 2: {
                auto length = varint();
                return length && take(*length).has_value();
            }
            case 5: return take(4).has_value();
            default: return false;
        }
    }

    // Only a view: the encoded bytes must outlive the reader and the spans that take() returns.
    std::span<const std::uint8_t> bytes_;
    // Never passes bytes_.size(), because varint() checks done() before each byte and take()
    // checks the remainder. The subtraction in take() depends on that.
    std::size_t pos_ = 0;
};

// An empty body is valid and yields the defaults, an empty key and version 0.
std::optional<KeyExchangeParams> parse_body(std::span<const std::uint8_t> body) {
    KeyExchangeParams params;
    WireReader reader(body);
    while (!reader.done()) {
        // Taken before the tag is read, so that an unknown field is later copied together with its
        // tag.
        const std::size_t field_start = reader.position();
        auto tag = reader.next_tag();
        if (!tag) return std::nullopt;
        if (tag->field == 1 && tag->wire_type == 2) {
            auto length = reader.varint();
            if (!length) return std::nullopt;
            auto bytes = reader.take(*length);
            if (!bytes) return std::nullopt;
            // Replaces the earlier value, so when the field is repeated the last one counts.
            params.public_key.assign(bytes->begin(), bytes->end());
        } else if (tag->field == 2 && tag->wire_type == 0) {
            auto value = reader.varint();
            // A version that does not fit 32 bits fails the parse; a plain cast would turn
            // 0x1'0000'0000 into version 0.
            if (!value || *value > 0xFFFF'FFFF) return std::nullopt;
            params.version = static_cast<std::uint32_t>(*value);
        } else {
            // Also reached by fields 1 and 2 when they come with an unexpected wire type.
            if (!reader.skip(tag->field, tag->wire_type)) return std::nullopt;
            auto field = body.subspan(field_start, reader.position() - field_start);
            params.unknown_fields.insert(params.unknown_fields.end(), field.begin(), field.end());
        }
    }
    return params;
}

}  // namespace

std::optional<KeyExchangeParams> parse_key_exchange_params(std::optional<std::vector<std::uint8_t>> input) {
    if (!input) return std::nullopt;
    const std::vector<std::uint8_t> bytes = std::move(*input);
    input.reset();
    // The size test must come first, because std::equal reads as many input bytes as the tag has
    // without checking for the end.
    if (bytes.size() < kParamsTag.size() ||
        !std::equal(kParamsTag.begin(), kParamsTag.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        return std::nullopt;
    return parse_body(std::span(bytes).subspan(kParamsTag.size()));
}

// Two of the three alternatives are ruled out before the final std::get, so it names the one that
// remains. The same pattern is used in next() and next_timeout().
runtime::Task<Result<void>> Stream::send_bytes(std::span<const std::uint8_t> bytes) {
    if (auto* tcp = std::get_if<tcp::FramedStream>(&variant_)) co_return co_await tcp->send_bytes(bytes);
    if (auto* rtc = std::get_if<webrtc::WebRtcStream>(&variant_)) co_return co_await rtc->send_bytes(bytes);
    co_return co_await std::get<websocket::WsFramedStream>(variant_).send_bytes(bytes);
}

runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> Stream::next() {
    if (auto* tcp = std::get_if<tcp::FramedStream>(&variant_)) co_return co_await tcp->next();
    if (auto* rtc = std::get_if<webrtc::WebRtcStream>(&variant_)) co_return co_await rtc->next();
    co_return co_await std::get<websocket::WsFramedStream>(variant_).next();
}

runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> Stream::next_timeout(std::uint64_t timeout_ms) {
    if (auto* ws = std::get_if<websocket::WsFramedStream>(&variant_)) co_return co_await ws->next_timeout(timeout_ms);
    if (auto* rtc = std::get_if<webrtc::WebRtcStream>(&variant_)) {
        // An abandoned receive keeps what it had read (the stream holds it for the next one).
        auto receive = rtc->next();
        auto got = co_await timeout(timeout_ms, std::move(receive));
        // Both kind and text are compared so that only the deadline set here turns into "no
        // message". A timeout error with another text is returned as an error.
        if (!got && got.error().kind() == ErrorKind::TimedOut && got.error().text() == kDeadlineElapsed)
            co_return std::nullopt;
        co_return got;
    }
    co_return co_await std::get<tcp::FramedStream>(variant_).next_timeout(timeout_ms);
}

namespace {

Error unsupported_version(std::uint32_t version) {
    return Error(ErrorKind::InvalidInput, fmt::format("unsupported key exchange version {}", version));
}

// Version 0 marks a WebRTC stream as secured; its messages travel unsealed.
Result<void> set_webrtc_key(webrtc::WebRtcStream& stream, std::uint32_t version) {
    switch (version) {
        case 0: stream.secured->store(true, std::memory_order_release); return {};
        case 1: return fail(ErrorKind::InvalidInput, "key exchange version 1 does not apply to WebRTC");
        default: return fail(unsupported_version(version));
    }
}

}  // namespace

Result<void> Stream::set_key(tcp::SessionKey session_key, bool initiator, const tcp::KeyExchangeTranscript& transcript) {
    if (auto* rtc = std::get_if<webrtc::WebRtcStream>(&variant_)) {
        // WebRTC needs only the transcript's version, so the key is wiped before the version is
        // even looked at.
        session_key.wipe();
        return set_webrtc_key(*rtc, transcript.version);
    }
    // The new state is built apart and installed only on success, which is why an error leaves the
    // transport's current keys in place.
    Result<tcp::EncryptState> state = [&]() -> Result<tcp::EncryptState> {
        switch (transcript.version) {
            case 0: return tcp::EncryptState::from_session_key(session_key);
            case 1: return tcp::derive_direction_keys(session_key, initiator, transcript);
            default: return fail(unsupported_version(transcript.version));
        }
    }();
    // Comes before the error check so that an unsupported version, which never touches the key,
    // still has it wiped.
    session_key.wipe();
    if (!state) return fail(state.error());
    if (auto* tcp = std::get_if<tcp::FramedStream>(&variant_)) {
        tcp->set_encrypt(std::move(*state));
    } else {
        std::get<websocket::WsFramedStream>(variant_).set_encrypt(std::move(*state));
    }
    return {};
}

const tcp::Endpoint& Stream::local_addr() const {
    // Static because the function returns a reference, which must stay valid after the call.
    static const tcp::Endpoint kNone;
    if (const auto* tcp = std::get_if<tcp::FramedStream>(&variant_)) return tcp->local_addr();
    if (const auto* ws = std::get_if<websocket::WsFramedStream>(&variant_)) return ws->local_addr();
    return kNone;
}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        // Must precede the assignment, which overwrites the old peer connection before it could be
        // handed to start_close. The self-assignment test keeps a stream from closing its own
        // connection.
        release();
        variant_ = std::move(other.variant_);
    }
    return *this;
}

void Stream::release() noexcept {
    // A moved-from stream holds no peer any more, and starts nothing.
    if (auto* rtc = std::get_if<webrtc::WebRtcStream>(&variant_)) webrtc::start_close(std::move(rtc->peer_connection));
}

void drop_stream(Stream&& stream) {
    // Moving into a local is what ends the stream here: the parameter is only a reference, and
    // without the move the caller's object would keep its connection.
    Stream released = std::move(stream);
    (void)released;
}

}  // namespace zelq_common::stream
