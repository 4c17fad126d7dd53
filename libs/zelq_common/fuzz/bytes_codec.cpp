// Fuzzes the byte codec's frame headers and frames. The first four bytes set the reading up
// (raw mode, a packet length limit, the size of the pieces the bytes arrive in), the rest is
// what a peer sent. Reading it in pieces, as a framing layer does, gives the frames and the
// end that a plain reading of the header rule gives; the frames written again with the
// shortest headers read back to themselves and take no more bytes than they came in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/zelq_common/src/bytes_codec.hpp"

namespace bc = zelq_common::bytes_codec;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Reading {
    std::vector<Bytes> frames;
    std::optional<std::string> error;  // how the stream ended; none: cleanly
    bool operator==(const Reading&) const = default;
};

// The framing layer's loop: after each piece every whole frame is taken, at the end the
// end-of-input rule applies.
Reading read_in_pieces(bc::BytesCodec codec, std::span<const std::uint8_t> bytes, std::size_t piece) {
    Reading out;
    bc::BytesMut buffer;
    auto take = [&](auto&& decode) {
        for (;;) {
            auto frame = decode();
            if (!frame) {
                out.error = frame.error().text();
                return false;
            }
            if (!*frame) return true;
            out.frames.push_back((*frame)->to_vector());
        }
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        buffer.append(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        if (!take([&] { return codec.decode(buffer); })) return out;
    }
    take([&] { return codec.decode_eof(buffer); });
    return out;
}

// The header rule read straight off the bytes: the low two bits of the first byte give the
// header size less one, the little-endian header value shifted right by two the length.
Reading read_by_rule(std::span<const std::uint8_t> bytes, std::size_t limit) {
    Reading out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t header = (bytes[at] & 3u) + 1;
        if (bytes.size() - at < header) {
            out.error = "bytes remaining on stream";
            return out;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < header; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
        const std::size_t length = value >> 2;
        if (length > limit) {
            out.error = "Too big packet";
            return out;
        }
        at += header;
        const std::size_t left = bytes.size() - at;
        // A header whose payload never started ends the stream quietly: it was taken off.
        if (left == 0 && length != 0) return out;
        if (left < length) {
            out.error = "bytes remaining on stream";
            return out;
        }
        out.frames.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    }
    return out;
}

std::size_t header_size_for(std::size_t length) {
    return length <= 0x3F ? 1 : length <= 0x3FFF ? 2 : length <= 0x3F'FFFF ? 3 : 4;
}

void check_framed(std::span<const std::uint8_t> bytes, std::size_t piece, std::optional<std::size_t> limit) {
    bc::BytesCodec codec;
    if (limit) codec.set_max_packet_length(*limit);
    const Reading pieces = read_in_pieces(codec, bytes, piece);
    const Reading whole = read_in_pieces(codec, bytes, bytes.size() + 1);
    if (!(pieces == whole) || !(pieces == read_by_rule(bytes, codec.max_packet_length()))) std::abort();

    bc::BytesMut written;
    for (const Bytes& frame : pieces.frames) {
        auto header = bc::frame_header(frame.size());
        if (!header || header->size != header_size_for(frame.size())) std::abort();
        if (!codec.encode(frame, written)) std::abort();
    }
    if (written.size() > bytes.size()) std::abort();
    const Reading again = read_in_pieces(codec, written.span(), written.size() + 1);
    if (again.frames != pieces.frames || again.error) std::abort();
}

void check_raw(std::span<const std::uint8_t> bytes, std::size_t piece) {
    bc::BytesCodec codec;
    codec.set_raw(true);
    const Reading pieces = read_in_pieces(codec, bytes, piece);
    Bytes joined;
    for (const Bytes& frame : pieces.frames) {
        if (frame.empty() || frame.size() > piece) std::abort();
        joined.insert(joined.end(), frame.begin(), frame.end());
    }
    if (pieces.error || !std::equal(joined.begin(), joined.end(), bytes.begin(), bytes.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool raw = (data[0] & 1) != 0;
    const bool limited = (data[0] & 2) != 0;
    const std::size_t piece = data[1] == 0 ? size : data[1];
    const std::size_t limit = std::size_t{data[2]} | std::size_t{data[3]} << 8;
    const std::span<const std::uint8_t> bytes(data + 4, size - 4);
    if (raw) check_raw(bytes, piece);
    else check_framed(bytes, piece, limited ? std::optional(limit) : std::nullopt);
    return 0;
}
