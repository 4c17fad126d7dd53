/*
 * Decides whether the process at the other end of a Unix-domain socket may use a protected
 * channel. peer_process() or PeerPins::pin() reads the peer's ids and pidfd from the socket, and
 * authorize_peer() then checks the user before verify_peer_executable() compares executables. With
 * PeerPins the order is pin(), authorize_peer(), then keep() for a peer that passed. Own-path
 * failures travel as a Result, so they surface as a rejected peer.
 */
#include "src/ipc/auth/ipc_auth.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <sys/stat.h>

#include <fmt/format.h>

#include "libs/platform/console_user.hpp"
#include "libs/platform/files.hpp"
#include "libs/platform/peer_credentials.hpp"
#include "libs/platform/process.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "src/ipc/os_error.hpp"
#include "src/ipc/path_parts.hpp"

namespace ipc::ipc_auth {

using zelq_common::Error;
using zelq_common::fail;

zelq_common::EventRateCounter UNAUTHORIZED_LOG_RATE{std::chrono::seconds(5)};

namespace {

// A name directly inside the directory of the canonical path `own`, written plainly.
bool beside(std::string_view path, std::string_view own) {
    // For own "/opt/app/main" the directory is "/opt/app": "/opt/app/service" passes,
    // "/opt/app/x/y" fails on its second slash and "/opt/apple" fails because no slash follows the
    // prefix. The size test rules out an empty name and keeps path[dir.size()] in range.
    const auto dir = own.substr(0, own.rfind('/'));
    if (!path.starts_with(dir) || path.size() <= dir.size() + 1 || path[dir.size()] != '/') return false;
    const auto name = path.substr(dir.size() + 1);
    return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// The kernel names a running executable by its path with every link resolved, so the own
// executable's canonical path needs nothing more, and beside it, in a directory known to be
// canonical, only the last component can still be a link (or gone); anywhere else the whole path
// is resolved.
std::expected<std::string, int> canonicalize_reported(const std::string& path, const std::string* own) {
    if (own != nullptr && path == *own) return path;
    // One byte is enough because just the outcome matters. EINVAL says that the name exists and is
    // not a link, so the path is already canonical; a link makes readlink succeed and a missing
    // file gives another errno, and both go on to full resolution.
    char target;
    if (own != nullptr && beside(path, *own) && ::readlink(path.c_str(), &target, 1) < 0 && errno == EINVAL)
        return path;
    return platform::resolved_path(path);
}

}  // namespace

Result<std::string> own_executable_path() {
    auto reported = platform::current_executable();
    if (!reported) return fail(os_error(reported.error(), "Failed to resolve current executable path: "));
    auto canonical = platform::resolved_path(*reported);
    if (!canonical)
        return fail(os_error(canonical.error(),
                             fmt::format("Failed to canonicalize current executable path '{}': ", *reported)));
    return std::move(*canonical);
}

namespace {

// Folds the letters A to Z and compares other bytes exactly, whatever the locale. The sizes are
// compared first because this form of std::equal would otherwise read past the end of a shorter
// `b`.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool product_file_name(const std::optional<std::string>& name, std::string_view app_name) {
    if (!name) return false;
    const std::string text = zelq_common::text::to_utf8_lossy(*name);
    return equal_ignoring_ascii_case(text, app_name) || equal_ignoring_ascii_case(text, "service");
}

// A sibling of the own executable: same directory, both named like the application or "service".
bool is_product_sibling(const std::string& peer, const std::string& own) {
    // The directories are compared with same_path(), so two spellings of one directory still
    // match. The own executable's name is checked too: when it is neither the application's name
    // nor "service", no sibling is accepted.
    const auto peer_parent = parent_path(peer);
    const auto own_parent = parent_path(own);
    if (!peer_parent || !own_parent || !same_path(*peer_parent, *own_parent)) return false;
    const std::string app_name = zelq_common::config::APP_NAME->get();
    return product_file_name(file_name(peer), app_name) && product_file_name(file_name(own), app_name);
}

}  // namespace

std::optional<std::uint32_t> peer_uid(int socket_fd) {
    auto uid = platform::peer_uid(socket_fd);
    if (!uid) return std::nullopt;
    return static_cast<std::uint32_t>(*uid);
}

std::optional<pid_t> peer_pid(int socket_fd) { return platform::peer_pid(socket_fd); }

std::optional<std::uint32_t> console_uid() {
    auto uid = platform::console_uid();
    if (!uid) return std::nullopt;
    return static_cast<std::uint32_t>(*uid);
}

namespace {

// A missing uid stays empty rather than turning into a number, which matters because
// authorize_peer() takes 0 for root.
std::optional<std::uint32_t> uid_of(const platform::PeerIds& ids) {
    return ids.uid ? std::optional(static_cast<std::uint32_t>(*ids.uid)) : std::nullopt;
}

}  // namespace

PeerProcess peer_process(int socket_fd) {
    const auto ids = platform::peer_ids(socket_fd);
    return {ids.pid, uid_of(ids), platform::peer_pidfd(socket_fd)};
}

// A match moves the kept pidfd into the result and leaves this object without one until keep()
// puts it back, so a peer that is then rejected is not remembered. The liveness test is needed
// because a pid may be reused once its process has ended.
PeerProcess PeerPins::pin(int socket_fd) {
    const auto ids = platform::peer_ids(socket_fd);
    if (pidfd_ && ids.pid && *ids.pid == pid_ && platform::pidfd_alive(pidfd_.get()))
        return {ids.pid, uid_of(ids), std::move(pidfd_)};
    // The old descriptor is closed before a new one is requested, so replacing it does not need a
    // spare descriptor.
    pidfd_.reset();
    return {ids.pid, uid_of(ids), platform::peer_pidfd(socket_fd)};
}

// Takes the pidfd out of `peer`, so it must run after the checks that read the executable through
// it. A peer without a pid or pidfd changes nothing.
void PeerPins::keep(PeerProcess& peer) {
    if (!peer.pid || !peer.pidfd) return;
    pidfd_ = std::move(*peer.pidfd);
    pid_ = *peer.pid;
}

// An empty path counts as a failed query. When `own` is null, canonicalize_reported() has no
// shortcut and resolves the whole path.
Result<std::string> peer_executable_path(pid_t pid, std::optional<int> pidfd, const std::string* own) {
    auto reported =
        pidfd ? platform::socket_peer_executable_path(pid, *pidfd) : platform::process_executable_path(pid);
    if (!reported || reported->empty())
        return fail(Error::other(fmt::format("Failed to query peer process path from pid {}", pid)));
    const std::string path = zelq_common::text::to_utf8_lossy(*reported);
    auto canonical = canonicalize_reported(path, own);
    if (!canonical)
        return fail(os_error(canonical.error(), fmt::format("Failed to canonicalize peer executable path '{}': ", path)));
    return std::move(*canonical);
}

// The text comparisons come first and spare the two stat calls when they match. A failing stat
// counts as different.
bool same_path(std::string_view a, std::string_view b) {
    if (a == b || split_path(a) == split_path(b)) return true;
    struct stat first {}, second {};
    // stat() takes a C string that ends at the first NUL, so a path with one inside would be
    // looked up under a shorter name.
    if (a.find('\0') != std::string_view::npos || b.find('\0') != std::string_view::npos) return false;
    if (::stat(std::string(a).c_str(), &first) != 0 || ::stat(std::string(b).c_str(), &second) != 0) return false;
    // Inode numbers are unique within one device only, so both numbers have to agree.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The default PeerProcess holds ENOPROTOOPT in place of a pidfd, which the check accepts, so the
// executable is looked up by pid alone.
Result<void> verify_peer_executable(std::string_view postfix, std::optional<pid_t> pid) {
    PeerProcess peer;
    peer.pid = pid;
    return verify_peer_executable(postfix, peer);
}

Result<void> verify_peer_executable(std::string_view postfix, const PeerProcess& process) {
    return verify_peer_executable(postfix, process, own_executable_path());
}

Result<void> verify_peer_executable(std::string_view postfix, const PeerProcess& process,
                                    const Result<std::string>& own) {
    const auto& pid = process.pid;
    if (!pid) return fail(Error::other(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix)));
    // A kernel that offers pidfds but gives none for this peer: the peer has already ended.
    if (!process.pidfd && process.pidfd.error() != ENOPROTOOPT)
        return fail(os_error(process.pidfd.error(), fmt::format("Failed to pin peer process {} on ipc channel '{}': ",
                                                                *pid, postfix)));
    // A failed `own` is passed as null and reported after the peer's lookup, so if both fail the
    // caller sees the peer's error.
    auto peer = peer_executable_path(*pid, process.pidfd ? std::optional(process.pidfd->get()) : std::nullopt,
                                     own ? &*own : nullptr);
    if (!peer) return fail(std::move(peer.error()));
    if (!own) return fail(own.error());

    if (same_path(*peer, *own)) return {};
    // The sibling rule holds for "_service" alone; on other channels the peer must run the very
    // same file.
    if (postfix == "_service" && is_product_sibling(*peer, *own)) return {};
    return fail(Error::other(
        fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                    postfix, *pid, *peer, *own)));
}

std::expected<bool, int> authorize_peer(const PeerProcess& peer, std::string_view postfix,
                                        const Result<std::string>& own, zelq_common::EventRateCounter& rate) {
    // Running out of descriptors says nothing about the peer, so it is returned as an errno before
    // a rejection is logged. Other pidfd errors go on to verify_peer_executable(), which refuses
    // them unless the kernel offers no pidfds.
    if (!peer.pidfd && (peer.pidfd.error() == EMFILE || peer.pidfd.error() == ENFILE))
        return std::unexpected(peer.pidfd.error());
    const auto& uid = peer.uid;
    // Root is let in whoever is at the console: asked only for anyone else.
    const bool root = uid && *uid == 0;
    const auto active = root ? std::nullopt : console_uid();

    // Both ids must be present: comparing the optionals directly would make an unknown peer equal
    // to an unknown console user.
    const bool user_ok = root || (uid && active && *uid == *active);
    if (!user_ok) {
        // Each wrong-user rejection ticks the counter even when no line is due, and the line that
        // does appear carries the count.
        if (const auto tick = rate.tick(); tick.report) {
            ZLOG_WARN(kLogTarget,
                      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
                      "peer_uid={}, active_uid={}{}",
                      postfix, optional_text(uid), optional_text(active), zelq_common::rate_suffix(tick.count));
        }
        return false;
    }

    // Reached just by peers whose user was accepted; these rejections are logged each time,
    // without the rate limit.
    if (auto verified = verify_peer_executable(postfix, peer, own); !verified) {
        ZLOG_WARN(kLogTarget,
                  "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
                  "mismatch: postfix={}, peer_pid={}, err={}",
                  postfix, optional_text(peer.pid), verified.error().text());
        return false;
    }
    return true;
}

}  // namespace ipc::ipc_auth
