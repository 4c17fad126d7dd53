/*
 * Prepares and cleans the directory that holds a channel's socket, keeps the pid file, and asks
 * whether a server still answers. The cleanup functions split the socket path into parent and
 * entry name, open the parent once and then act relative to that descriptor, so a path exchanged
 * in the meantime cannot redirect them. secure_parent_dir reports whether it changed the owner or
 * mode, which is the situation remove_foreign_entries exists for. Failed system calls travel as an
 * errno with its text and become an Error once the context is known. No state is kept in memory
 * between calls.
 */
#include "src/ipc/ipc_fs.hpp"

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/platform/files.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/listener.hpp"
#include "src/ipc/os_error.hpp"
#include "src/ipc/path_parts.hpp"

namespace ipc::ipc_fs {

using zelq_common::Error;
using zelq_common::fail;
using platform::UniqueFd;

namespace {

// O_NOFOLLOW applies to the last path component only; links in earlier components are still
// followed. O_DIRECTORY makes the open fail on anything else, and O_CLOEXEC keeps the descriptor
// out of executed programs.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Used twice by a "_service" probe, once for connecting and once for the reply, so those two waits
// can add up to about 2000 ms.
constexpr std::uint64_t kProbeTimeoutMs = 1000;

// A system call's failure: its errno, or a path that cannot reach the system at all.
struct SysError {
    // Callers branch on this number, for instance on ENOENT to create the directory, so it has to
    // stay the raw errno.
    int err = 0;
    std::string text;
};

// Takes the number by value, so errno is captured before the text lookup runs and could change it.
SysError sys_error(int err) { return {err, os_error_text(err)}; }

// The failure as an error of the kind that belongs to its number, `prefix` before its text.
Error to_error(const SysError& failure, std::string prefix) {
    // Only the kind is taken from os_error; the text comes from the failure itself. That preserves
    // the special wording for a NUL byte, which shares EINVAL with real system failures.
    return {os_error(failure.err).kind(), prefix + failure.text};
}

std::expected<std::string, SysError> c_path(std::string_view path) {
    // A C string ends at the first NUL, so without this check a path of "/tmp/a", a NUL and "b"
    // would quietly open "/tmp/a".
    if (path.find('\0') != std::string_view::npos) return std::unexpected(SysError{EINVAL, "path contains a NUL byte"});
    return std::string(path);
}

// `mode` matters only when `flags` contains O_CREAT, and the process umask still reduces it.
std::expected<UniqueFd, SysError> open_path(std::string_view path, int flags, mode_t mode = 0) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    UniqueFd fd(::open(p->c_str(), flags, mode));
    if (!fd) return std::unexpected(sys_error(errno));
    return fd;
}

// Refusals decided by this code, not by the system, get the kind of Error::other. A caller that
// tests the kind cannot tell them from other general errors.
Error permission_denied(std::string text) { return Error::other(std::move(text)); }

Error invalid_path(std::string_view socket_path) {
    return Error::invalid_input(fmt::format("invalid ipc path: {}", socket_path));
}

// A planted entry may come back between its removal and the mkdir; a few rounds outlast that.
constexpr int kPlantedRemovalAttempts = 5;

// Serves the log lines only. It can report a link because its caller passes a mode from lstat,
// which does not look through links.
std::string_view type_name(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISREG(mode)) return "regular file";
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return "other";
}

// Removes what stands at `parent` when it is not a directory (a link itself, not its target).
bool remove_planted_entry(std::string_view postfix, const std::string& parent) {
    struct stat status {};
    // False tells the caller to stop retrying and report its open error. A real directory ends up
    // here when the open failed for some other reason, such as missing rights, which removing it
    // would not be the answer to.
    if (::lstat(parent.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
    // ENOENT means someone else removed the entry first. The path is free either way, so this
    // counts as success.
    if (::unlink(parent.c_str()) != 0 && errno != ENOENT) {
        ZLOG_WARN(kLogTarget, "Failed to remove {} at ipc parent dir path: postfix={}, parent={}, err={}",
                  type_name(status.st_mode), postfix, parent, os_error_text(errno));
        return false;
    }
    ZLOG_WARN(kLogTarget, "Removed {} at ipc parent dir path: postfix={}, parent={}", type_name(status.st_mode),
              postfix, parent);
    return true;
}

// One directory level of the sweep: its name in the level above, its path from the top, and
// the directories in it that are still to be emptied.
struct SweepLevel {
    // Kept because the directory is removed by name from the level above once it is empty.
    std::string name;
    std::string path;
    std::vector<std::string> directories;
};

Error sweep_error(std::string_view postfix, std::string_view parent, std::string_view entry, int err) {
    return os_error(err, fmt::format("failed to remove foreign ipc parent dir entry: postfix={}, parent={}, entry={}, err=",
                                     postfix, parent, entry));
}

void log_foreign_removal(std::string_view postfix, std::string_view parent, std::string_view entry) {
    ZLOG_WARN(kLogTarget, "Removed foreign entry from repaired ipc parent dir: postfix={}, parent={}, entry={}", postfix,
              parent, entry);
}

// Removes every entry of `dir` that is not a directory (a link as a link), except the channel's
// own socket and pid file at the top; gives the names of the directories in it.
Result<std::vector<std::string>> remove_files_of(int dir, std::string_view postfix, std::string_view parent,
                                                 const std::string& where, bool top) {
    auto names = platform::list_directory(dir);
    if (!names) return fail(sweep_error(postfix, parent, where, names.error()));
    // For the postfix "_service" this is "ipc_service", with "ipc_service.pid" beside it.
    const std::string socket_entry = "ipc" + std::string(postfix);
    std::vector<std::string> directories;
    for (const auto& name : *names) {
        // Only messages use this joined path, "a" at the top and "a/b" below it. The system calls
        // take the bare name relative to `dir`.
        const std::string path = where.empty() ? name : where + "/" + name;
        struct stat status {};
        if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // The entry vanished after the listing, which is the result wanted anyway.
            if (errno == ENOENT) continue;
            return fail(sweep_error(postfix, parent, path, errno));
        }
        // Collected for the caller, because unlinkat without AT_REMOVEDIR does not remove
        // directories and they must be emptied first.
        if (S_ISDIR(status.st_mode)) {
            directories.push_back(name);
            continue;
        }
        // Name and type must both match. A regular file called "ipc_service" or a link called
        // "ipc_service.pid" is removed like any other entry, and below the top these names have no
        // special standing.
        if (top && ((name == socket_entry && S_ISSOCK(status.st_mode)) ||
                    (name == socket_entry + ".pid" && S_ISREG(status.st_mode))))
            continue;
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            return fail(sweep_error(postfix, parent, path, errno));
        if (top) log_foreign_removal(postfix, parent, name);
    }
    return directories;
}

// Asks a server on "_service" for the configuration pair, as a live service answers.
Task<bool> answers_with_config_pair(IpcConnection& connection, std::uint64_t milliseconds) {
    // A SyncConfig without a value is the question; the answer is the same message with the value
    // filled in.
    if (!co_await connection.send(Data{data::SyncConfig{}})) co_return false;
    auto reply = co_await connection.next_timeout(milliseconds);
    // Two levels have to be checked before the message may be touched: the wait can fail, and it
    // can succeed without delivering a message.
    if (!reply || !*reply) co_return false;
    const auto* sync = std::get_if<data::SyncConfig>(&**reply);
    // A SyncConfig that comes back without a value is no answer, so both conditions are required.
    co_return sync != nullptr && sync->value != nullptr;
}

// The parent directory of a socket, opened without following links.
struct OpenedParent {
    // Used for error texts; the work itself goes through `fd`.
    std::string path;
    UniqueFd fd;
};

// `what` names the cleanup in the error text, `about` ("path=…" or "postfix=…") what it is
// for; a parent that does not exist is an error of the kind NotFound.
Result<OpenedParent> open_parent_for(std::string_view what, std::string_view about, std::string_view socket_path) {
    auto parent = parent_path(socket_path);
    if (!parent) return fail(invalid_path(socket_path));
    auto dir = open_path(*parent, kDirectoryFlags);
    if (!dir)
        return fail(to_error(dir.error(), fmt::format("failed to open ipc parent dir for {} (no-follow): {}, parent={}, err=",
                                                      what, about, *parent)));
    return OpenedParent{std::move(*parent), std::move(*dir)};
}

// A socket to clean up: its opened parent and its entry name there.
struct SocketEntry {
    OpenedParent parent;
    std::string name;
};

// None when the parent does not exist: then neither does the socket.
Result<std::optional<SocketEntry>> socket_entry(std::string_view what, std::string_view socket_path) {
    auto name = file_name(socket_path);
    if (!name) return fail(invalid_path(socket_path));
    auto opened = open_parent_for(what, fmt::format("path={}", socket_path), socket_path);
    if (!opened) {
        // Only a missing parent becomes "nothing to do". Any other failure, such as denied access
        // or a link at that path, is passed on.
        if (opened.error().kind() == zelq_common::ErrorKind::NotFound) return std::nullopt;
        return fail(std::move(opened.error()));
    }
    return SocketEntry{std::move(*opened), std::move(*name)};
}

}  // namespace

// 0711 lets other users pass through the directory to a socket whose name they know, without
// listing its content; 0700 shuts them out.
mode_t parent_dir_mode(std::string_view postfix) { return is_service_scoped_postfix(postfix) ? 0711 : 0700; }

// On Linux, connecting to a socket file needs write permission on it, so 0666 lets every user
// connect and 0600 only the owner.
mode_t socket_mode(std::string_view postfix) { return is_service_scoped_postfix(postfix) ? 0666 : 0600; }

Result<bool> secure_parent_dir(std::string_view postfix, std::string_view socket_path) {
    const auto parent = parent_path(socket_path);
    if (!parent) return fail(invalid_path(socket_path));
    const mode_t required = parent_dir_mode(postfix);

    // As root, what stands at a service directory's path and is no directory was planted by
    // another user of the shared /tmp to keep the service from starting: it goes.
    const bool clear_planted = ::geteuid() == 0 && is_service_scoped_postfix(postfix);
    auto opened = open_path(*parent, kDirectoryFlags);
    // Each round either creates the directory or removes what blocks it, then opens again. A
    // planted file takes two rounds: the first removes it, the second sees ENOENT and calls mkdir.
    // For any other failure, or without the right to clear, the loop ends and the last open error
    // is reported.
    for (int attempt = 0; !opened && attempt < kPlantedRemovalAttempts; ++attempt) {
        if (opened.error().err == ENOENT) {
            // Cannot fail here: a NUL in the path would have given EINVAL from open_path, not
            // ENOENT.
            auto p = c_path(*parent);
            // EEXIST is accepted because another process may have created something first; the
            // open that follows decides whether it is a usable directory.
            if (::mkdir(p->c_str(), required) != 0 && errno != EEXIST)
                return fail(os_error(errno, fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err=",
                                                        postfix, *parent)));
        } else if (!clear_planted || !remove_planted_entry(postfix, *parent)) {
            break;
        }
        opened = open_path(*parent, kDirectoryFlags);
    }
    if (!opened)
        return fail(to_error(opened.error(), fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err=",
                                                         postfix, *parent)));
    // From here on the checks and changes go through this descriptor, so they all concern the same
    // directory even if its path is given to something else.
    const UniqueFd dir = std::move(*opened);

    struct stat status {};
    if (::fstat(dir.get(), &status) != 0)
        return fail(os_error(errno, fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err=", postfix, *parent)));
    if (!S_ISDIR(status.st_mode))
        return fail(permission_denied(fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, *parent)));

    bool repaired = false;
    const uid_t euid = ::geteuid();
    uid_t owner = status.st_uid;
    if (euid == 0 && owner != 0 && is_service_scoped_postfix(postfix)) {
        // The group argument of -1 leaves the group as it is. Ownership changes before the mode
        // does, since the former owner could otherwise set the mode back.
        const int rc = ::fchown(dir.get(), 0, static_cast<gid_t>(-1));
        if (rc != 0) {
            // Only a warning, because `owner` keeps its old value and the comparison below then
            // refuses the directory.
            ZLOG_WARN(kLogTarget, "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}",
                      *parent, postfix, euid, rc, os_error_detail(errno));
        } else if (::fstat(dir.get(), &status) == 0) {
            // Read back from the system instead of assumed, and the same fstat refreshes the mode
            // that is compared below.
            owner = status.st_uid;
            repaired = true;
        }
    }
    if (owner != euid)
        return fail(permission_denied(fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}",
                                                  postfix, euid, owner, *parent)));

    // The mask includes the setuid, setgid and sticky bits, so 01711 does not pass for 0711. A new
    // directory can need this step too: with a umask of 077, mkdir turns 0711 into 0700, and the
    // function then returns true.
    if ((status.st_mode & 07777) != required) {
        if (::fchmod(dir.get(), required) != 0)
            return fail(os_error(errno, fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err=", postfix, *parent)));
        repaired = true;
    }
    return repaired;
}

Result<void> remove_parent_entry_by_fd(int dir_fd, std::string_view parent, std::string_view entry) {
    // A slash would let the name lead into another directory, while this function must act on
    // direct entries of `dir_fd` only.
    if (entry.find('/') != std::string_view::npos)
        return fail(Error::invalid_input(
            fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}", parent, entry)));
    auto name = c_path(entry);
    if (!name)
        return fail(Error::invalid_input(
            fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", parent, entry, name.error().text)));

    struct stat status {};
    if (::fstatat(dir_fd, name->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error(errno, fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err=",
                                                parent, entry)));
    }
    // unlinkat needs AT_REMOVEDIR for a directory and then removes it only if it is empty; one
    // with content comes back as an error.
    const int flags = S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir_fd, name->c_str(), flags) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error(errno, fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err=",
                                                parent, entry)));
    }
    return {};
}

// Acts on the entry's name alone: unlike remove_own_socket, it checks neither the directory's
// owner nor that the entry is a socket.
Result<void> remove_stale_socket(std::string_view socket_path) {
    auto place = socket_entry("stale socket cleanup", socket_path);
    // Separates two outcomes: no result is an error to pass on, while a result without an entry
    // means the parent is missing and counts as success.
    if (!place || !*place) return place ? Result<void>{} : fail(place.error());
    const auto& [parent, name] = **place;
    return remove_parent_entry_by_fd(parent.fd.get(), parent.path, name);
}

Result<void> remove_own_socket(std::string_view socket_path) {
    auto place = socket_entry("socket removal", socket_path);
    if (!place || !*place) return place ? Result<void>{} : fail(place.error());
    const auto& [opened, name] = **place;
    const auto& [parent, dir] = opened;
    struct stat status {};
    if (::fstat(dir.get(), &status) != 0)
        return fail(os_error(errno, fmt::format("failed to stat ipc parent dir: parent={}, err=", parent)));
    if (status.st_uid != ::geteuid())
        return fail(permission_denied(
            fmt::format("unsafe ipc parent owner, expected uid {}, got {}: {}", ::geteuid(), status.st_uid, parent)));
    // The parent was already checked when it was opened, but a NUL in the entry name shows up only
    // here.
    auto entry = c_path(name);
    if (!entry) return fail(invalid_path(socket_path));
    // Looks at the entry itself, so a link that points to a socket is seen as a link and refused
    // by the type check.
    if (::fstatat(dir.get(), entry->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error(errno, fmt::format("failed to stat ipc socket: path={}, err=", socket_path)));
    }
    if (!S_ISSOCK(status.st_mode)) return fail(permission_denied(fmt::format("ipc path is not a socket: {}", socket_path)));
    if (::unlinkat(dir.get(), entry->c_str(), 0) != 0 && errno != ENOENT)
        return fail(os_error(errno, fmt::format("failed to remove ipc socket: path={}, err=", socket_path)));
    return {};
}

Result<void> scrub_parent_entries(std::string_view postfix, std::string_view socket_path) {
    auto dir = open_parent_for("scrub", fmt::format("postfix={}", postfix), socket_path);
    if (!dir) return fail(std::move(dir.error()));
    // Built from the postfix, not from the last part of `socket_path`; the path only supplies the
    // parent directory. If removing the socket entry fails, the pid file is left untouched.
    const std::string socket_entry = "ipc" + std::string(postfix);
    if (auto removed = remove_parent_entry_by_fd(dir->fd.get(), dir->path, socket_entry); !removed) return removed;
    return remove_parent_entry_by_fd(dir->fd.get(), dir->path, socket_entry + ".pid");
}

Result<void> remove_foreign_entries(std::string_view postfix, std::string_view socket_path) {
    auto opened = open_parent_for("foreign entry removal", fmt::format("postfix={}", postfix), socket_path);
    if (!opened) return fail(std::move(opened.error()));
    const std::string& parent = opened->path;

    // Depth first without recursion and with one descriptor at a time, so no tree is too deep.
    // Each directory is made root's and private before it is read: nobody can add to it or move
    // it meanwhile, which keeps ".." pointing back where the walk came from.
    auto first = remove_files_of(opened->fd.get(), postfix, parent, "", true);
    if (!first) return fail(std::move(first.error()));
    std::vector<SweepLevel> levels{{"", "", std::move(*first)}};
    // A duplicate, because `current` is replaced and closed during the walk while `opened` keeps
    // its own descriptor.
    UniqueFd current(::dup(opened->fd.get()));
    // `current` is always the directory of the last level. For a tree a/b the walk enters a, then
    // b, finds b empty, steps up and removes it, then does the same with a. It ends when only the
    // top level is left with nothing pending; the top directory itself stays.
    while (levels.size() > 1 || !levels.back().directories.empty()) {
        SweepLevel& level = levels.back();
        if (level.directories.empty()) {
            UniqueFd up(::openat(current.get(), "..", kDirectoryFlags));
            if (!up || ::unlinkat(up.get(), level.name.c_str(), AT_REMOVEDIR) != 0)
                return fail(sweep_error(postfix, parent, level.path, errno));
            // Two levels mean the removed directory stood directly in the parent, so a whole tree
            // gives one log line.
            if (levels.size() == 2) log_foreign_removal(postfix, parent, level.name);
            current = std::move(up);
            levels.pop_back();
            continue;
        }
        // Name and path are taken out before the push_back below, which may reallocate `levels`
        // and leave `level` dangling.
        std::string name = std::move(level.directories.back());
        level.directories.pop_back();
        std::string path = level.path.empty() ? name : level.path + "/" + name;
        UniqueFd child(::openat(current.get(), name.c_str(), kDirectoryFlags));
        // Owner first, then mode: after the chown the former owner can no longer change the
        // permissions back.
        if (!child || ::fchown(child.get(), 0, 0) != 0 || ::fchmod(child.get(), 0700) != 0)
            return fail(sweep_error(postfix, parent, path, errno));
        auto directories = remove_files_of(child.get(), postfix, parent, path, false);
        if (!directories) return fail(std::move(directories.error()));
        levels.push_back({std::move(name), std::move(path), std::move(*directories)});
        current = std::move(child);
    }
    return {};
}

std::optional<pid_t> read_pid_file(std::string_view pid_path) {
    // O_NONBLOCK keeps the open from waiting for a writer when a fifo stands at this path; the
    // type check then rejects it.
    auto file = open_path(pid_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!file) return std::nullopt;
    struct stat status {};
    if (::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    char buffer[64];
    ssize_t n;
    // A signal may interrupt the read before any data arrives, so EINTR is retried and not taken
    // for an unreadable file.
    do {
        n = ::read(file->get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;

    // Surrounding whitespace and one leading plus are tolerated, so "+42" with a newline gives 42.
    std::string_view text = zelq_common::text::trim(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be one number: "42 x" stops early and is refused, and "-5" fails because
    // the target is unsigned. Zero is excluded since kill treats it as the caller's process group,
    // and values above the maximum of pid_t would turn negative in the cast.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || pid == 0 ||
        pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

Result<void> write_pid_file(std::string_view pid_path) {
    if (pid_path.find('\0') != std::string_view::npos)
        return fail(Error::invalid_input(fmt::format("invalid pid file path '{}': path contains a NUL byte", pid_path)));
    // O_TRUNC is left out on purpose of order: the content may only be dropped after the type and
    // owner checks below have passed. O_NONBLOCK keeps a fifo at this path from blocking the open.
    auto file = open_path(pid_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPidFileMode);
    if (!file)
        return fail(to_error(file.error(), fmt::format("failed to open pid file with no-follow '{}': ", pid_path)));
    const int fd = file->get();

    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return fail(os_error(errno, fmt::format("failed to stat pid file '{}': ", pid_path)));
    if (!S_ISREG(status.st_mode))
        return fail(permission_denied(fmt::format("pid file path is not a regular file: '{}'", pid_path)));
    const uid_t euid = ::geteuid();
    if (status.st_uid != euid)
        return fail(permission_denied(
            fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid, status.st_uid, pid_path)));
    // The mode given to open applies only to a file it creates, so an existing file with wider
    // permissions is narrowed here before the id is written.
    if (::fchmod(fd, kPidFileMode) != 0)
        return fail(os_error(errno, fmt::format("failed to chmod pid file '{}': ", pid_path)));
    // Without this, writing "99" over an old "12345" would leave "99345", which reads back as a
    // valid but wrong id.
    if (::ftruncate(fd, 0) != 0)
        return fail(os_error(errno, fmt::format("failed to truncate pid file '{}': ", pid_path)));

    if (auto written = platform::write_all(fd, std::to_string(::getpid())); !written) {
        // A write that returned 0 bytes sets no errno, so this case gets its own text instead of a
        // misleading system message.
        if (written.error().wrote_nothing)
            return fail(Error::other(fmt::format("failed to write pid file '{}': write returned 0 bytes", pid_path)));
        return fail(os_error(written.error().err, fmt::format("failed to write pid file '{}': ", pid_path)));
    }
    return {};
}

// The postfix is taken by value so that it lives in the coroutine's frame across the suspensions;
// a view could outlive its text.
Task<bool> probe_existing_server(std::string postfix) {
    auto connection = co_await connect(kProbeTimeoutMs, postfix);
    if (!connection) co_return false;
    // For other channels an accepted connection is proof enough. On "_service" the peer must also
    // answer the configuration request, so something that merely accepts does not count as a live
    // service.
    if (postfix != "_service") co_return true;
    co_return co_await answers_with_config_pair(*connection, kProbeTimeoutMs);
}

}  // namespace ipc::ipc_fs
