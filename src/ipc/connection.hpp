#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/bytes_codec.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/data.hpp"

namespace ipc {

using zelq_common::Error;
using zelq_common::Result;
using zelq_common::bytes_codec::BytesMut;
using zelq_common::runtime::Task;
using UnixSocket = boost::asio::local::stream_protocol::socket;

// Read and write buffers start this large, and a send first drains a write buffer that
// already holds this much.
inline constexpr std::size_t kIpcBufferCapacity = 8192;

// A read buffer that grew past this for a large frame is replaced once the frame is taken, and
// a write buffer once the frame has gone, so the connection does not keep the memory of its
// largest frame for its whole life.
inline constexpr std::size_t kIpcLargeBufferCapacity = 65536;

// Socket paths must be shorter than this, whatever the local system would allow, so every
// process of the product can reach every channel.
inline constexpr std::size_t kSocketPathLimit = 104;

// A Unix-domain socket address.
struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The address of `path`; an invalid-input error when the path holds a NUL byte or is
// kSocketPathLimit bytes or longer.
Result<UnixAddress> unix_address(std::string_view path);

// The bytes that the unfinished frames of several connections may hold together. A frame that
// fits a connection's own read buffer takes nothing from it.
class FrameBudget {
public:
    explicit FrameBudget(std::size_t limit) : limit_(limit) {}
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // False, taking nothing, when `bytes` more would pass the limit.
    bool acquire(std::size_t bytes);
    void release(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// What one connection holds of a budget; given back when it goes.
class BudgetHold {
public:
    BudgetHold() = default;
    BudgetHold(BudgetHold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    BudgetHold& operator=(BudgetHold&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = std::exchange(other.budget_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~BudgetHold() { reset(); }

    // Gives back what is held, then takes `bytes` of `budget`; false when that would pass it.
    bool take(FrameBudget& budget, std::size_t bytes);
    void reset();
    std::size_t bytes() const { return bytes_; }

private:
    FrameBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

// One connected Unix-domain stream socket carrying whole Data values, the JSON text of one
// value per frame of the byte codec. One task at a time uses it. A receive or send that stops
// early (time-out, the waiting task dropped) keeps every byte already read or not yet
// written, so the next call goes on from there. Dropping it closes the socket.
class IpcConnection {
public:
    // `socket` is connected, non-blocking and registered with the runtime that drives it.
    explicit IpcConnection(UnixSocket socket);
    // `fd` is connected and non-blocking; it joins `executor`'s reactor only when a receive or
    // send first has to wait, so a connection answered at once never waits on its registration.
    IpcConnection(platform::UniqueFd fd, boost::asio::any_io_executor executor);
    // Out of line: inlined into every coroutine frame that holds a connection, they lead g++ 12
    // to misread Asio's frame allocator as a mismatched new and delete.
    IpcConnection(IpcConnection&&) noexcept;
    IpcConnection& operator=(IpcConnection&&) noexcept;
    ~IpcConnection();

    // Sends the value as one frame and waits until all of it has gone to the socket.
    Task<Result<void>> send(const Data& value);

    // The same for a value that carries key material: its JSON text and the write buffer are
    // wiped once the send ends.
    Task<Result<void>> send_wiped(const Data& value);

    // The next value, waiting without limit; nothing when the frame did not hold a decodable
    // Data (the frame is then dropped). Fails as next_frame() does.
    Task<Result<std::optional<Data>>> next();

    // The same, bounded as next_frame_timeout() is.
    Task<Result<std::optional<Data>>> next_timeout(std::uint64_t milliseconds);

    // Appends one frame to the write buffer and writes the buffer out completely.
    Task<Result<void>> send_frame(std::span<const std::uint8_t> payload);
    Task<Result<void>> send_frame(std::string_view payload);

    // The next frame's payload, waiting without limit. Fails with the socket's error,
    // "reset by the peer" once the peer closed between frames, or "bytes remaining on
    // stream" when it closed inside one.
    Task<Result<BytesMut>> next_frame();

    // The same, bounded by a deadline fixed now; "deadline has elapsed" when it passes with no
    // frame complete. A frame that is complete wins over a deadline that has passed.
    Task<Result<BytesMut>> next_frame_timeout(std::uint64_t milliseconds);

    // Frames announcing more than `length` bytes fail the receive, before any of their body is
    // read, with an invalid-data error that names both lengths. Unlimited at first.
    void set_max_frame_length(std::size_t length) { codec_.set_max_packet_length(length); }

    // A frame longer than the read buffer's first capacity holds its announced length of
    // `budget` while it is unfinished; one that would pass the budget fails the receive with an
    // invalid-data error, as a frame over the limit does. `budget` outlives the connection.
    void set_frame_budget(FrameBudget* budget) { budget_ = budget; }

    // The memory the read buffer keeps alive.
    std::size_t read_buffer_allocation() const { return read_buffer_.allocation_size(); }
    std::size_t write_buffer_allocation() const { return write_buffer_.allocation_size(); }

    // How many frames larger than kIpcLargeBufferCapacity went either way so far.
    std::size_t large_frames() const { return large_frames_; }

    int native_handle() { return socket_.is_open() ? socket_.native_handle() : unregistered_.get(); }

private:
    // A frame from what is buffered or can be read without waiting; none while the receive
    // has to wait for the socket. Right after a send, and when `may_wait_first`, it waits for
    // the socket before reading.
    std::optional<Result<BytesMut>> poll_frame(bool may_wait_first = true);
    Result<BytesMut> take_frame(Result<std::optional<BytesMut>> decoded);
    // Charges the budget for the frame whose header has been read, once; false when refused.
    Result<void> charge_pending_frame();
    Task<Result<void>> flush();
    // Registers a socket given as a descriptor with the reactor, before its first wait.
    Result<void> registered();

    UnixSocket socket_;
    platform::UniqueFd unregistered_;
    zelq_common::bytes_codec::BytesCodec codec_;
    BytesMut read_buffer_;
    BytesMut write_buffer_;
    bool end_of_stream_ = false;
    // A send completed since the last read from the socket.
    bool sent_since_read_ = false;
    FrameBudget* budget_ = nullptr;
    BudgetHold pending_frame_;
    std::size_t large_frames_ = 0;
};

}  // namespace ipc
