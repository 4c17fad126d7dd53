/*
 * Asks the process serving each console user's main channel whether it is free of active
 * connections, and combines the answers into one yes or no. Each user gets a new connection, whose
 * peer is identified before the question is sent. Every failure turns into false, so a caller
 * cannot tell a busy session from an unreachable one. With no console users there is nobody to ask
 * and the result is true.
 */
#include "src/ipc/user_session.hpp"

#include <exception>
#include <optional>
#include <string>

#include "libs/platform/files.hpp"
#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "src/ipc/auth/ipc_auth.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/data.hpp"
#include "src/platform/macos/session_users.hpp"

namespace ipc {

namespace {

using zelq_common::runtime::Task;

constexpr std::uint64_t kConnectTimeoutMs = 1000;
constexpr std::uint64_t kReplyTimeoutMs = 1000;

std::string socket_path(std::uint32_t uid) {
    return zelq_common::config::ipc_directory(uid, "") + "/ipc";
}

// The installed application's executable, links resolved; none when it is not installed.
std::optional<std::string> expected_executable() {
    const std::string name = zelq_common::config::APP_NAME->get();
    const auto path = platform::paths().applications + "/" + name + ".app/Contents/MacOS/" + name;
    auto resolved = platform::resolved_path(path);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
}

// The user is compared first, so the executable is looked up only for a process of the expected
// uid. If either executable path cannot be found the peer is refused, since two missing paths must
// not count as a match.
bool peer_is_the_application_of(int socket_fd, std::uint32_t uid) {
    const auto peer = ipc_auth::peer_process(socket_fd);
    if (!peer.uid || !peer.pid || *peer.pid < 1 || *peer.uid != uid) return false;
    // Through the pidfd where there is one: the pid may have gone to another process by now.
    const auto pidfd = peer.pidfd ? std::optional<int>(peer.pidfd->get()) : std::nullopt;
    auto peer_executable = ipc_auth::peer_executable_path(*peer.pid, pidfd);
    const auto expected = expected_executable();
    return peer_executable && expected && ipc_auth::same_path(*peer_executable, *expected);
}

Task<bool> user_has_no_active_conns(std::uint32_t uid) {
    // Connecting and waiting for the reply have separate limits of 1000 ms, so one silent user can
    // cost about two seconds plus the send, and several users add up.
    auto connection = co_await connect_path_with_timeout(kConnectTimeoutMs, socket_path(uid));
    if (!connection) co_return false;
    if (!peer_is_the_application_of(connection->native_handle(), uid)) co_return false;
    Data question = data::HasNoActiveConns{};
    if (!co_await connection->send(question)) co_return false;
    auto reply = co_await connection->next_timeout(kReplyTimeoutMs);
    // The outer check catches a failed receive, the inner one a receive that brought no value.
    if (!reply || !*reply) co_return false;
    const auto* answer = std::get_if<data::HasNoActiveConns>(&**reply);
    co_return answer != nullptr && answer->value == true;
}

}  // namespace

Task<bool> query_user_session_over_ipc() {
    for (const auto uid : platform::macos::console_session_users()) {
        if (!co_await user_has_no_active_conns(uid)) co_return false;
    }
    co_return true;
}

bool has_no_active_conns_blocking() {
    // The try also covers the run, so a std::exception leaving block_on gives false as well.
    try {
        zelq_common::runtime::Runtime runtime;
        return runtime.block_on(query_user_session_over_ipc());
    } catch (const std::exception&) {
        // The runtime could not be built (no descriptors left, for one).
        return false;
    }
}

}  // namespace ipc
