/*
 * Cuts a byte stream into length-prefixed payloads and writes such frames, on top of a buffer
 * whose parts share one reference-counted allocation. Bytes that arrive in a BytesMut go to
 * decode, which reads the header with announced_length, remembers the length in next_len_ between
 * calls and hands out the payload through split_to without copying it. In the other direction
 * encode builds a header with frame_header and appends it and the payload. Handles of one
 * allocation keep to disjoint regions, so a handle grows in place only up to its own limit_, or
 * over the whole allocation once it is the sole owner.
 */
#include "libs/zelq_common/src/bytes_codec.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sodium.h>

namespace zelq_common::bytes_codec {

namespace {

constexpr std::size_t kMinAllocation = 64;

}  // namespace

BytesMut::BytesMut(std::size_t capacity) {
    if (capacity == 0) return;
    storage_ = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
    storage_size_ = capacity;
    limit_ = capacity;
}

BytesMut BytesMut::copy_from(std::span<const std::uint8_t> bytes) {
    BytesMut out(bytes.size());
    out.append(bytes);
    return out;
}

BytesMut BytesMut::copy_from(std::string_view text) {
    return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool BytesMut::owns_whole_storage() const {
    // A count of one is stable, because a further owner can only come from a split_to on this very
    // handle.
    if (!storage_ || storage_.use_count() != 1) return false;
    // Pairs with the release of the last other owner, whose region we may now reuse.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

void BytesMut::reserve(std::size_t additional) {
    if (limit_ - end_ >= additional) return;
    const std::size_t length = size();
    if (additional > std::numeric_limits<std::size_t>::max() - length) throw std::length_error("BytesMut::reserve");
    if (owns_whole_storage()) {
        // Every part split off earlier is gone: the whole allocation is ours again.
        limit_ = storage_size_;
        if (limit_ - end_ >= additional) return;
        // Dead space in front of the content may cover the need. With 100 bytes of storage and
        // content at [60, 90), a request for 50 does not fit the 10 bytes behind it but fits the
        // 70 left after the move. The old and new places can overlap, hence memmove.
        if (storage_size_ - length >= additional) {
            std::memmove(base(), data(), length);
            begin_ = 0;
            end_ = length;
            return;
        }
    }
    // Doubling the region keeps repeated small appends cheap: a first append of 10 bytes allocates
    // 64, and a 64-byte region holding 60 bytes that needs 10 more becomes 128.
    const std::size_t grown = std::max({length + additional, 2 * (limit_ - begin_), kMinAllocation});
    auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(grown);
    if (length != 0) std::memcpy(storage.get(), data(), length);
    storage_ = std::move(storage);
    storage_size_ = grown;
    begin_ = 0;
    end_ = length;
    limit_ = grown;
}

void BytesMut::commit(std::size_t written) {
    if (written > limit_ - end_) throw std::out_of_range("BytesMut::commit");
    end_ += written;
}

void BytesMut::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    reserve(bytes.size());
    std::memcpy(base() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void BytesMut::advance(std::size_t count) {
    if (count > size()) throw std::out_of_range("BytesMut::advance");
    begin_ += count;
}

BytesMut BytesMut::split_to(std::size_t count) {
    if (count > size()) throw std::out_of_range("BytesMut::split_to");
    if (count == 0) return {};
    // The front part gets a limit equal to its end. It thus has no spare room, and an append to it
    // cannot run over the bytes this handle keeps.
    BytesMut front(storage_, storage_size_, begin_, begin_ + count);
    begin_ += count;
    return front;
}

void BytesMut::wipe_unused() {
    if (!storage_) return;
    // Unless this handle is the sole owner, the front and whatever lies past its limit belong
    // to parts split off earlier.
    const bool sole = owns_whole_storage();
    if (sole) sodium_memzero(base(), begin_);
    sodium_memzero(base() + end_, (sole ? storage_size_ : limit_) - end_);
}

void BytesMut::truncate(std::size_t count) {
    if (count < size()) end_ = begin_ + count;
}

Result<FrameHeader> frame_header(std::size_t length) {
    FrameHeader header;
    if (length <= 0x3F) {
        header.size = 1;
    } else if (length <= 0x3FFF) {
        header.size = 2;
    } else if (length <= 0x3F'FFFF) {
        header.size = 3;
    } else if (length <= kMaxPayloadLength) {
        header.size = 4;
    } else {
        return fail(Error::invalid_input("Overflow"));
    }
    // The low two bits hold the header size minus one, the rest the length, low byte first. A
    // length of 300 needs two bytes: 300 * 4 + 1 = 1201 = 0x04B1, sent as B1 04. Reading it back,
    // 0xB1 & 3 = 1 means two bytes, and 0x04B1 >> 2 is 300.
    const std::uint32_t value = (static_cast<std::uint32_t>(length) << 2) | static_cast<std::uint32_t>(header.size - 1);
    for (std::size_t i = 0; i < header.size; ++i) header.bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return header;
}

std::optional<std::size_t> announced_length(std::span<const std::uint8_t> buffered) {
    if (buffered.empty()) return std::nullopt;
    const std::size_t header_size = (buffered[0] & 3u) + 1;
    if (buffered.size() < header_size) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header_size; ++i) value |= static_cast<std::uint32_t>(buffered[i]) << (8 * i);
    return value >> 2;
}

Error bytes_remaining_error() { return Error::other("bytes remaining on stream"); }

Result<std::optional<BytesMut>> BytesCodec::decode(BytesMut& buffer) {
    if (raw_) {
        if (buffer.empty()) return std::nullopt;
        return buffer.split_to(buffer.size());
    }
    if (!next_len_) {
        const auto announced = announced_length(buffer.span());
        if (!announced) return std::nullopt;
        const std::size_t length = *announced;
        // Refused before the header is consumed, so the buffer and next_len_ stay as they were.
        if (length > max_packet_length_) return fail(Error::invalid_data("Too big packet"));
        buffer.advance((buffer[0] & 3u) + 1);
        // A peer announcing a huge frame gets room only as its bytes actually arrive.
        if (length > buffer.size()) buffer.reserve(std::min(length - buffer.size(), kMaxReserveAhead));
        next_len_ = length;
    }
    if (buffer.size() < *next_len_) return std::nullopt;
    // A zero length yields an empty buffer inside the optional, which callers can tell from "no
    // frame yet".
    auto payload = buffer.split_to(*next_len_);
    next_len_.reset();
    return payload;
}

Result<void> BytesCodec::encode(std::span<const std::uint8_t> payload, BytesMut& buffer) const {
    if (raw_) {
        buffer.append(payload);
        return {};
    }
    auto header = frame_header(payload.size());
    if (!header) return fail(std::move(header.error()));
    // Room for both parts at once, so the two appends need at most one allocation.
    buffer.reserve(header->size + payload.size());
    buffer.append(header->span());
    buffer.append(payload);
    return {};
}

Result<std::optional<BytesMut>> BytesCodec::decode_eof(BytesMut& buffer) {
    auto frame = decode(buffer);
    if (!frame || frame->has_value()) return frame;
    if (buffer.empty()) return std::nullopt;
    return fail(bytes_remaining_error());
}

}  // namespace zelq_common::bytes_codec
