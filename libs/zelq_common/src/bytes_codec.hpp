#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::bytes_codec {

// A growable byte buffer whose front can be split off as a buffer of its own without copying:
// both parts share one allocation, each owning a disjoint region of it. Used as the read buffer
// of a framed connection, as a received message and as a write buffer.
class BytesMut {
public:
    BytesMut() = default;
    explicit BytesMut(std::size_t capacity);
    static BytesMut copy_from(std::span<const std::uint8_t> bytes);
    static BytesMut copy_from(std::string_view text);

    BytesMut(BytesMut&& other) noexcept
        : storage_(std::move(other.storage_)),
          storage_size_(std::exchange(other.storage_size_, 0)),
          begin_(std::exchange(other.begin_, 0)),
          end_(std::exchange(other.end_, 0)),
          limit_(std::exchange(other.limit_, 0)) {}
    BytesMut& operator=(BytesMut&& other) noexcept {
        if (this == &other) return *this;
        storage_ = std::move(other.storage_);
        storage_size_ = std::exchange(other.storage_size_, 0);
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
        limit_ = std::exchange(other.limit_, 0);
        return *this;
    }
    BytesMut(const BytesMut&) = delete;
    BytesMut& operator=(const BytesMut&) = delete;
    ~BytesMut() = default;

    std::uint8_t* data() { return base() + begin_; }
    const std::uint8_t* data() const { return base() + begin_; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return end_ == begin_; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    std::span<std::uint8_t> span() { return {data(), size()}; }
    std::span<const std::uint8_t> span() const { return {data(), size()}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
    std::vector<std::uint8_t> to_vector() const { return {data(), data() + size()}; }

    // Bytes that can be appended without a new allocation.
    std::size_t spare_capacity() const { return limit_ - end_; }
    // Makes sure at least `additional` bytes can be appended without a new allocation.
    void reserve(std::size_t additional);
    // The writable room after the content, for reading into; commit() what was written.
    std::span<std::uint8_t> spare() { return {base() + end_, limit_ - end_}; }
    void commit(std::size_t written);

    void append(std::span<const std::uint8_t> bytes);
    // Drops `count` bytes from the front.
    void advance(std::size_t count);
    // Bytes of the allocation this handle keeps alive (parts split off share it).
    std::size_t allocation_size() const { return storage_size_; }
    // Zeroes the allocation outside the content: the bytes already taken off the front and the
    // room after it, so what passed through the buffer does not linger in memory.
    void wipe_unused();
    // Removes the first `count` bytes and returns them as a buffer of their own, sharing storage.
    BytesMut split_to(std::size_t count);
    // Keeps only the first `count` bytes.
    void truncate(std::size_t count);
    void clear() { end_ = begin_; }

private:
    BytesMut(std::shared_ptr<std::uint8_t[]> storage, std::size_t storage_size, std::size_t begin,
             std::size_t end)
        : storage_(std::move(storage)), storage_size_(storage_size), begin_(begin), end_(end), limit_(end) {}

    std::uint8_t* base() const { return storage_.get(); }
    bool owns_whole_storage() const;

    std::shared_ptr<std::uint8_t[]> storage_;
    std::size_t storage_size_ = 0;
    std::size_t begin_ = 0;  // region of this handle: [begin_, limit_), content [begin_, end_)
    std::size_t end_ = 0;
    std::size_t limit_ = 0;
};

// Largest payload a frame can carry: 2^30 - 1 bytes.
inline constexpr std::size_t kMaxPayloadLength = 0x3FFF'FFFF;
// A header never makes the read buffer reserve more than this ahead of the data.
inline constexpr std::size_t kMaxReserveAhead = 262'144;

// The length header of one frame, 1 to 4 bytes.
struct FrameHeader {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

// The payload length that the header at the front of `buffered` announces; none while the
// header is incomplete.
std::optional<std::size_t> announced_length(std::span<const std::uint8_t> buffered);

// The shortest header for a payload of `length` bytes; "Overflow" above kMaxPayloadLength.
Result<FrameHeader> frame_header(std::size_t length);

// The error a framing layer gives when the peer closes with a partial frame buffered.
Error bytes_remaining_error();

// Length-prefix framing. One codec per connection; it keeps only the pending payload length.
class BytesCodec {
public:
    BytesCodec() = default;

    std::size_t max_packet_length() const { return max_packet_length_; }
    void set_max_packet_length(std::size_t length) { max_packet_length_ = length; }
    bool raw() const { return raw_; }
    void set_raw(bool raw) { raw_ = raw; }
    std::optional<std::size_t> next_len() const { return next_len_; }

    // One payload split off the front of `buffer`, or nothing while no whole frame is buffered.
    Result<std::optional<BytesMut>> decode(BytesMut& buffer);
    // Appends one frame (or, in raw mode, the payload alone) to `buffer`.
    Result<void> encode(std::span<const std::uint8_t> payload, BytesMut& buffer) const;

    // The end-of-input rule of every framing layer: a whole frame still buffered is delivered
    // first; then an empty buffer means the stream simply ended, and leftover bytes of a
    // partial frame give "bytes remaining on stream".
    Result<std::optional<BytesMut>> decode_eof(BytesMut& buffer);

private:
    std::optional<std::size_t> next_len_;
    std::size_t max_packet_length_ = std::numeric_limits<std::size_t>::max();
    bool raw_ = false;
};

}  // namespace zelq_common::bytes_codec
