#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/lib.hpp"

// Who may talk on a service-scoped channel: a peer running as root or as the console user,
// from the service's own executable or, on "_service", a sibling of it named like the
// application or "service".
namespace ipc::ipc_auth {

using zelq_common::Result;

inline constexpr std::string_view kLogTarget = "libquorvane::ipc::ipc_auth";

// Counts rejected peers of a wrong user and lets the warning through at most once per 5 s.
extern zelq_common::EventRateCounter UNAUTHORIZED_LOG_RATE;

// An optional id as the log lines write it: "Some(5)" or "None".
template <class T>
std::string optional_text(const std::optional<T>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// The peer's effective user id at connect time; none when the socket cannot tell.
std::optional<std::uint32_t> peer_uid(int socket_fd);
// The peer's process id; none when the socket cannot tell or gives no positive id.
std::optional<pid_t> peer_pid(int socket_fd);
// The owner of the console device, read afresh; none when its status cannot be read.
std::optional<std::uint32_t> console_uid();

// The peer process of a socket: its uid, its pid and, where the kernel offers one, a pidfd that
// keeps naming it (ENOPROTOOPT where it offers none). All come from the socket, so they are of
// one process.
struct PeerProcess {
    std::optional<pid_t> pid;
    std::optional<std::uint32_t> uid;
    std::expected<platform::UniqueFd, int> pidfd = std::unexpected(ENOPROTOOPT);
};
PeerProcess peer_process(int socket_fd);

// Pins the peers of one listener as peer_process() does, keeping the pidfd of the last one let
// in. A later peer with the kept pid, while the kept process still runs, is that very process:
// connections are accepted in the order they were made, the kept process held the pid from
// before its own connection until now, and no two live processes share a pid. Such a peer is
// pinned with the kept pidfd, which spares making one (the usual case: a process of the product
// connecting again); any other gets a pidfd of its own.
class PeerPins {
public:
    PeerProcess pin(int socket_fd);
    // After `peer`, pinned here, was let in; its pidfd is kept.
    void keep(PeerProcess& peer);

private:
    platform::UniqueFd pidfd_;
    pid_t pid_ = 0;
};

// The service's own executable, canonical. A server resolves it once when it starts: every
// check of its peers compares against the same path.
Result<std::string> own_executable_path();

// The canonical path of the executable of process `pid`; with a pidfd of it, read through
// that, so a peer that ended and whose pid went to another process meanwhile fails.
// `own`, the canonical own executable, spares resolving the directory again for a peer that
// runs from it.
Result<std::string> peer_executable_path(pid_t pid, std::optional<int> pidfd = std::nullopt,
                                         const std::string* own = nullptr);

// True when both paths name the same file: equal component by component, or the same device
// and inode.
bool same_path(std::string_view a, std::string_view b);

// Success when the executable of the peer may talk on channel `postfix`, compared with `own`
// (as own_executable_path() gave it). Where the peer came with a pidfd, its executable is
// read through it.
Result<void> verify_peer_executable(std::string_view postfix, const PeerProcess& peer, const Result<std::string>& own);
// The same, resolving the own executable now.
Result<void> verify_peer_executable(std::string_view postfix, const PeerProcess& peer);
// The same for a bare pid, as on a kernel without pidfds.
Result<void> verify_peer_executable(std::string_view postfix, std::optional<pid_t> pid);

// The peer checks of a service-scoped channel for the peer that peer_process() read, in order:
// the user, then the executable against `own`. Logs each rejection; wrong-user rejections are
// counted on `rate`. True for a peer that passes, false for a rejected one; the errno when the
// process had no descriptor left to pin the peer with, so nothing could be checked (the caller
// reports that).
std::expected<bool, int> authorize_peer(const PeerProcess& peer, std::string_view postfix,
                                        const Result<std::string>& own,
                                        zelq_common::EventRateCounter& rate = UNAUTHORIZED_LOG_RATE);

}  // namespace ipc::ipc_auth
