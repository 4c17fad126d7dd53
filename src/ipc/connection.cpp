#include "src/ipc/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "src/ipc/os_error.hpp"

namespace ipc {

namespace asio = boost::asio;

Result<UnixAddress> unix_address(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return zelq_common::fail(Error::invalid_input("ipc socket path contains a NUL byte"));
    if (path.size() >= kSocketPathLimit)
        return zelq_common::fail(Error::invalid_input(fmt::format(
            "ipc socket path is {} bytes long, the limit is {}: {}", path.size(), kSocketPathLimit - 1, path)));
    UnixAddress out;
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path, path.data(), path.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return out;
}

bool FrameBudget::acquire(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

bool BudgetHold::take(FrameBudget& budget, std::size_t bytes) {
    reset();
    if (!budget.acquire(bytes)) return false;
    budget_ = &budget;
    bytes_ = bytes;
    return true;
}

void BudgetHold::reset() {
    if (budget_ != nullptr) budget_->release(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

namespace {

// Writing a value starts with room for a small message; SyncConfig replies grow it once.
constexpr std::size_t kEncodeStartCapacity = 128;
// A message carrying a key pair is a few hundred bytes: its text never outgrows this first
// reservation, which would leave copies of it behind in freed memory.
constexpr std::size_t kWipedEncodeCapacity = 4096;

// Zeroes a text's whole storage when it goes.
class WipedText {
public:
    WipedText() { text.reserve(kWipedEncodeCapacity); }
    ~WipedText() { sodium_memzero(text.data(), text.capacity()); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    std::string text;
};

// Nothing for a frame that is not one decodable Data; the reason is not kept.
std::optional<Data> decode_frame(const BytesMut& frame) {
    auto value = decode_data(frame.view());
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

Task<Result<void>> IpcConnection::send(const Data& value) {
    std::string text;
    text.reserve(kEncodeStartCapacity);
    encode_data(value, text);
    auto sent = co_await send_frame(text);
    // Once a large frame has gone; send_wiped() keeps its buffer, to wipe it.
    if (sent && write_buffer_.allocation_size() > kIpcLargeBufferCapacity) write_buffer_ = BytesMut(kIpcBufferCapacity);
    co_return sent;
}

Task<Result<void>> IpcConnection::send_wiped(const Data& value) {
    WipedText wiped;
    encode_data(value, wiped.text);
    auto sent = co_await send_frame(wiped.text);
    // Whatever of the frame has gone out; a rest that a failed send left stays for the next.
    write_buffer_.wipe_unused();
    co_return sent;
}

Task<Result<std::optional<Data>>> IpcConnection::next() {
    auto frame = co_await next_frame();
    if (!frame) co_return zelq_common::fail(std::move(frame.error()));
    co_return decode_frame(*frame);
}

Task<Result<std::optional<Data>>> IpcConnection::next_timeout(std::uint64_t milliseconds) {
    auto frame = co_await next_frame_timeout(milliseconds);
    if (!frame) co_return zelq_common::fail(std::move(frame.error()));
    co_return decode_frame(*frame);
}

IpcConnection::IpcConnection(UnixSocket socket)
    : socket_(std::move(socket)), read_buffer_(kIpcBufferCapacity), write_buffer_(kIpcBufferCapacity) {}

IpcConnection::IpcConnection(platform::UniqueFd fd, asio::any_io_executor executor)
    : socket_(std::move(executor)),
      unregistered_(std::move(fd)),
      read_buffer_(kIpcBufferCapacity),
      write_buffer_(kIpcBufferCapacity) {}

namespace {

// Asio knows nothing of a descriptor it is given: it sets O_NONBLOCK with an ioctl before the
// first wait, and takes the descriptor out of epoll before closing it, in case a duplicate
// outlives it. Ours are made non-blocking and never duplicated (close-on-exec, and the children
// the service starts close what they inherit before anything else), so closing takes them out,
// as for the sockets Asio opens itself. Only its own state can tell it so.
class OwnSocket : public UnixSocket {
public:
    static void mark(UnixSocket& socket) {
        auto& state = (socket.*&OwnSocket::impl_).get_implementation().state_;
        state |= asio::detail::socket_ops::internal_non_blocking;
        state &= ~asio::detail::socket_ops::possible_dup;
    }
};

}  // namespace

Result<void> IpcConnection::registered() {
    if (!unregistered_) return {};
    boost::system::error_code ec;
    socket_.assign(asio::local::stream_protocol(), unregistered_.get(), ec);
    if (ec) return zelq_common::fail(os_error(ec.value()));
    unregistered_.release();
    OwnSocket::mark(socket_);
    return {};
}

IpcConnection::IpcConnection(IpcConnection&&) noexcept = default;
IpcConnection& IpcConnection::operator=(IpcConnection&&) noexcept = default;
IpcConnection::~IpcConnection() = default;

std::optional<Result<BytesMut>> IpcConnection::poll_frame(bool may_wait_first) {
    for (;;) {
        if (end_of_stream_) {
            auto frame = codec_.decode_eof(read_buffer_);
            if (!frame || *frame) return take_frame(std::move(frame));
            return zelq_common::fail(Error::broken_pipe("reset by the peer"));
        }
        auto frame = codec_.decode(read_buffer_);
        if (!frame || *frame) return take_frame(std::move(frame));
        if (auto charged = charge_pending_frame(); !charged) return zelq_common::fail(std::move(charged.error()));

        // Right after a send, what comes next is mostly the peer's answer, not there yet: the
        // socket is read once it reports something, sparing a read that would find nothing.
        if (std::exchange(sent_since_read_, false) && may_wait_first) return std::nullopt;
        // Always room for one byte, so a read of zero bytes means the end of the stream.
        if (read_buffer_.spare_capacity() == 0) read_buffer_.reserve(kIpcBufferCapacity);
        auto room = read_buffer_.spare();
        const ssize_t n = ::recv(native_handle(), room.data(), room.size(), 0);
        if (n > 0) {
            read_buffer_.commit(static_cast<std::size_t>(n));
        } else if (n == 0) {
            end_of_stream_ = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        } else if (errno != EINTR) {
            return zelq_common::fail(os_error(errno));
        }
    }
}

Result<void> IpcConnection::charge_pending_frame() {
    const auto length = codec_.next_len();
    if (budget_ == nullptr || !length || *length <= kIpcBufferCapacity || pending_frame_.bytes() != 0) return {};
    if (pending_frame_.take(*budget_, *length)) return {};
    return zelq_common::fail(Error::invalid_data(
        fmt::format("frame of {} bytes would pass the {}-byte budget of unfinished frames, {} held", *length,
                    budget_->limit(), budget_->held())));
}

Result<BytesMut> IpcConnection::take_frame(Result<std::optional<BytesMut>> decoded) {
    pending_frame_.reset();
    if (!decoded) {
        // The codec's only invalid-data failure: a header announcing more than the limit.
        if (decoded.error().kind() != zelq_common::ErrorKind::InvalidData)
            return zelq_common::fail(std::move(decoded.error()));
        const auto announced = zelq_common::bytes_codec::announced_length(read_buffer_.span());
        return zelq_common::fail(Error::invalid_data(fmt::format("{}: {} bytes announced, at most {} taken",
                                                                 decoded.error().text(), announced.value_or(0),
                                                                 codec_.max_packet_length())));
    }
    BytesMut frame = std::move(**decoded);
    if (frame.size() > kIpcLargeBufferCapacity) ++large_frames_;
    if (read_buffer_.allocation_size() > kIpcLargeBufferCapacity) {
        // The frame keeps the large allocation only as long as the caller holds it.
        BytesMut fresh(std::max(kIpcBufferCapacity, read_buffer_.size()));
        fresh.append(read_buffer_.span());
        read_buffer_ = std::move(fresh);
    }
    return frame;
}

Task<Result<BytesMut>> IpcConnection::next_frame() {
    for (;;) {
        if (auto frame = poll_frame()) co_return std::move(*frame);
        if (auto ready = registered(); !ready) co_return zelq_common::fail(std::move(ready.error()));
        auto [ec] = co_await socket_.async_wait(UnixSocket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return zelq_common::fail(Error::other(ec.message()));
    }
}

Task<Result<BytesMut>> IpcConnection::next_frame_timeout(std::uint64_t milliseconds) {
    const auto deadline = zelq_common::deadline_after(platform::MonotonicClock::now(), milliseconds);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    for (;;) {
        // Once the deadline has passed the socket is read before giving up, so what is there wins.
        const bool ahead = platform::MonotonicClock::now() < deadline;
        if (auto frame = poll_frame(ahead)) co_return std::move(*frame);
        if (!ahead) co_return zelq_common::fail(Error::timed_out(std::string(zelq_common::kDeadlineElapsed)));
        if (auto ready = registered(); !ready) co_return zelq_common::fail(std::move(ready.error()));
        auto [order, socket_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(socket_.async_wait(UnixSocket::wait_read, asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        // Both aborted: the waiting task itself was cancelled.
        if (socket_ec == asio::error::operation_aborted && timer_ec == asio::error::operation_aborted)
            co_return zelq_common::fail(Error::other(socket_ec.message()));
        if (socket_ec && socket_ec != asio::error::operation_aborted)
            co_return zelq_common::fail(Error::other(socket_ec.message()));
    }
}

Task<Result<void>> IpcConnection::send_frame(std::string_view payload) {
    return send_frame(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

Task<Result<void>> IpcConnection::send_frame(std::span<const std::uint8_t> payload) {
    if (write_buffer_.size() >= kIpcBufferCapacity) {
        auto drained = co_await flush();
        if (!drained) co_return drained;
    }
    auto encoded = codec_.encode(payload, write_buffer_);
    if (!encoded) co_return encoded;
    if (payload.size() > kIpcLargeBufferCapacity) ++large_frames_;
    co_return co_await flush();
}

Task<Result<void>> IpcConnection::flush() {
    while (!write_buffer_.empty()) {
        const ssize_t n = ::send(native_handle(), write_buffer_.data(), write_buffer_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            write_buffer_.advance(static_cast<std::size_t>(n));
        } else if (n == 0) {
            co_return zelq_common::fail(Error::other("failed to write frame to transport"));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto ready = registered(); !ready) co_return zelq_common::fail(std::move(ready.error()));
            auto [ec] = co_await socket_.async_wait(UnixSocket::wait_write, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return zelq_common::fail(Error::other(ec.message()));
        } else if (errno != EINTR) {
            co_return zelq_common::fail(os_error(errno));
        }
    }
    sent_since_read_ = true;
    co_return Result<void>{};
}

}  // namespace ipc
