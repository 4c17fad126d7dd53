#include "src/ipc/listener.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/platform/process.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "src/ipc/ipc_fs.hpp"
#include "src/ipc/os_error.hpp"

namespace ipc {

namespace asio = boost::asio;
using zelq_common::fail;

bool is_service_scoped_postfix(std::string_view postfix) { return zelq_common::config::shared_ipc_channel(postfix); }

Task<std::expected<platform::UniqueFd, int>> IpcListener::accept() {
    // Peers of a channel come one at a time: after a connection the next has mostly yet to
    // come, so the listener is asked first rather than tried with an accept that finds nothing.
    bool wait_first = std::exchange(accepted_, false);
    for (;;) {
        if (wait_first) {
            auto [ec] = co_await acceptor_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(ec.value());
        }
        wait_first = true;
        const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            accepted_ = true;
            co_return platform::UniqueFd(fd);
        }
        const int err = errno;
        if (err == EINTR) {
            wait_first = false;
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(err);
    }
}

namespace {

// Whether another live server serves the channel. The pid file steers a first probe only when
// it names a process that runs the same program as this one.
Task<bool> live_server_answers(const std::string& postfix, const std::string& pid_path) {
    if (auto pid = ipc_fs::read_pid_file(pid_path)) {
        const auto theirs = platform::process_name(*pid);
        const auto ours = platform::process_name(::getpid());
        if (theirs && ours && *theirs == *ours && co_await ipc_fs::probe_existing_server(postfix)) co_return true;
    }
    co_return co_await ipc_fs::probe_existing_server(postfix);
}

Error start_failure(const std::string& postfix, const std::string& path, Error error) {
    ZLOG_ERROR(kLogTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, error.text());
    return error;
}

// Socket, bind, listen and registration with the calling runtime.
Task<Result<IpcListener>> bind_and_listen(const std::string& postfix, const std::string& path) {
    auto address = unix_address(path);
    if (!address) co_return fail(start_failure(postfix, path, std::move(address.error())));
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) co_return fail(start_failure(postfix, path, os_error(errno)));
    if (::bind(fd.get(), address->get(), address->length) != 0 || ::listen(fd.get(), kListenBacklog) != 0)
        co_return fail(start_failure(postfix, path, os_error(errno)));

    asio::local::stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) co_return fail(start_failure(postfix, path, os_error(ec.value())));
    fd.release();
    co_return IpcListener(std::move(acceptor));
}

}  // namespace

Task<Result<IpcListener>> create_ipc_listener(std::string postfix) {
    const std::string path = zelq_common::config::ipc_path(postfix);
    const std::string pid_path = path + ".pid";

    auto repaired = ipc_fs::secure_parent_dir(postfix, path);
    if (!repaired) co_return fail(std::move(repaired.error()));

    // Whatever listens in a directory that had to be repaired was planted there by someone
    // else: it is never taken for a live twin, so it cannot keep the channel from serving.
    const bool live = !*repaired && co_await live_server_answers(postfix, pid_path);
    if (!live) {
        if (*repaired && ::geteuid() == 0 && is_service_scoped_postfix(postfix)) {
            if (auto swept = ipc_fs::remove_foreign_entries(postfix, path); !swept) co_return fail(std::move(swept.error()));
        }
        if (auto removed = ipc_fs::remove_stale_socket(path); !removed)
            ZLOG_DEBUG(ipc_fs::kLogTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                       postfix, removed.error().text());
        if (*repaired) {
            if (auto scrubbed = ipc_fs::scrub_parent_entries(postfix, path); !scrubbed)
                co_return fail(std::move(scrubbed.error()));
        }
    }

    auto listener = co_await bind_and_listen(postfix, path);
    if (!listener) co_return listener;

    if (postfix == "_service") {
        ZLOG_INFO(kLogTarget, "Started protected ipc service server: postfix={}", postfix);
    } else {
        ZLOG_INFO(kLogTarget, "Started ipc{} server at path: {}", postfix, path);
    }

    if (::chmod(path.c_str(), ipc_fs::socket_mode(postfix)) != 0) {
        const int err = errno;
        ZLOG_ERROR(kLogTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path, os_error_text(err));
        ::unlink(path.c_str());
        co_return fail(os_error(err));
    }

    if (auto written = ipc_fs::write_pid_file(pid_path); !written)
        ZLOG_WARN(ipc_fs::kLogTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_path,
                  written.error().text());
    co_return listener;
}

}  // namespace ipc
