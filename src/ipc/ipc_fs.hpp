#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"

// The file-system side of an IPC channel: its socket directory, stale entries and pid file.
// Everything works through descriptors opened without following symbolic links, and entries
// are examined and removed relative to the directory's descriptor.
namespace ipc::ipc_fs {

using zelq_common::Result;
using zelq_common::runtime::Task;

inline constexpr std::string_view kLogTarget = "libquorvane::ipc::ipc_fs";

// The permission bits each object of a channel must have.
mode_t parent_dir_mode(std::string_view postfix);
mode_t socket_mode(std::string_view postfix);
inline constexpr mode_t kPidFileMode = 0600;

// Makes the parent directory of `socket_path` a real directory owned by the effective user
// with the channel's mode, creating it when missing (as root, for a service-scoped channel,
// after removing a link or file that stands at its path). True when its owner or mode had to be
// changed (the directory was "repaired").
Result<bool> secure_parent_dir(std::string_view postfix, std::string_view socket_path);

// True when a live server answered on the channel: for "_service" one that replies to an
// empty SyncConfig with a configuration pair, for any other postfix one that accepts.
Task<bool> probe_existing_server(std::string postfix);

// Removes entry `entry` of the open directory `dir_fd` (as a directory when it is one); an
// entry that does not exist counts as removed. `parent` only names the directory in errors.
Result<void> remove_parent_entry_by_fd(int dir_fd, std::string_view parent, std::string_view entry);

// Removes the socket entry left behind by a dead server.
Result<void> remove_stale_socket(std::string_view socket_path);

// Removes the socket at `socket_path` only from a directory that is no link and belongs to the
// effective user; an entry that is not a socket stays. A missing socket counts as removed.
Result<void> remove_own_socket(std::string_view socket_path);

// Empties a service directory that had to be repaired of everything but the channel's own
// socket and pid file, depth first and following no link: whatever else is in it came from
// someone else while it was open to them.
Result<void> remove_foreign_entries(std::string_view postfix, std::string_view socket_path);

// Removes the socket entry and the pid-file entry of the channel.
Result<void> scrub_parent_entries(std::string_view postfix, std::string_view socket_path);

// The process id recorded in the pid file; none when the file is missing, not a regular file,
// empty, or does not hold a positive number.
std::optional<pid_t> read_pid_file(std::string_view pid_path);

// Records the process id of this process in the pid file (created with mode 0600).
Result<void> write_pid_file(std::string_view pid_path);

}  // namespace ipc::ipc_fs
