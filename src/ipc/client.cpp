/*
 * Opens a client connection to a Unix-domain socket without blocking the executor's thread, within
 * one deadline. connect() maps a channel postfix to a path, and connect_path_with_timeout()
 * creates a non-blocking socket and loops until it is connected, has failed or has run out of
 * time. The descriptor stays owned by `fd` until the finished connection takes it over.
 */
#include "src/ipc/client.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/platform/clock.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "src/ipc/os_error.hpp"

namespace ipc {

namespace asio = boost::asio;
using platform::MonotonicClock;

namespace {

// A full listen queue makes a Unix-domain connect fail with EAGAIN instead of waiting; it is
// tried again this often until the deadline.
constexpr std::chrono::milliseconds kBusyRetry{10};

Error deadline_elapsed() { return Error::timed_out(std::string(zelq_common::kDeadlineElapsed)); }

}  // namespace

// `path` lives in this coroutine's frame, so the view passed on stays valid until the awaited
// connect ends.
Task<Result<IpcConnection>> connect(std::uint64_t milliseconds, std::string_view postfix) {
    const std::string path = zelq_common::config::ipc_path(postfix);
    co_return co_await connect_path_with_timeout(milliseconds, path);
}

Task<Result<IpcConnection>> connect_path_with_timeout(std::uint64_t milliseconds, std::string_view path) {
    // Fixed once at the start, so retries share the time instead of renewing it. With 0 ms the
    // first connect is still tried, because the deadline is looked at after an attempt could not
    // finish.
    const auto deadline = zelq_common::deadline_after(MonotonicClock::now(), milliseconds);
    auto address = unix_address(path);
    if (!address) co_return zelq_common::fail(std::move(address.error()));

    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) co_return zelq_common::fail(os_error(errno));

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        if (::connect(fd.get(), address->get(), address->length) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
            const auto now = MonotonicClock::now();
            if (now >= deadline) co_return zelq_common::fail(deadline_elapsed());
            // With 4 ms left the wait is 4 ms, not the full 10, so the last attempt falls at the
            // deadline.
            timer.expires_at(std::min(deadline, now + kBusyRetry));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (err != EINPROGRESS) co_return zelq_common::fail(os_error(err));

        // `pending` borrows the descriptor that `fd` owns, to wait on it through asio. It has to
        // be released before it goes out of scope, or both would close the same descriptor.
        UnixSocket pending(executor);
        pending.assign(asio::local::stream_protocol(), fd.get());
        timer.expires_at(deadline);
        auto [order, socket_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(pending.async_wait(UnixSocket::wait_write, asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        pending.release();
        // order[0] is the index of the operation that finished first: 0 for the socket, 1 for the
        // timer.
        if (order[0] != 0) co_return zelq_common::fail(deadline_elapsed());
        if (socket_ec) co_return zelq_common::fail(Error::other(socket_ec.message()));
        // A writable socket just means that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, otherwise the errno of the failure.
        int pending_error = 0;
        socklen_t size = sizeof pending_error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending_error, &size) != 0)
            co_return zelq_common::fail(os_error(errno));
        if (pending_error != 0) co_return zelq_common::fail(os_error(pending_error));
        break;
    }

    co_return IpcConnection(std::move(fd), executor);
}

}  // namespace ipc
