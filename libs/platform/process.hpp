#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace platform {

// The absolute path of the running program's executable; none when the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

// The running program's executable as the system reports it, or the errno of the failed query.
std::expected<std::string, int> current_executable();

// The executable of process `pid` as the system reports it (at most 4096 bytes); none when
// the process does not exist or the system does not tell.
std::optional<std::string> process_executable_path(pid_t pid);

// The same read through `pidfd`, a pidfd of process `pid`: afterwards the pidfd must still name
// that live process, so an executable read after the process ended and its pid went to
// another one is never reported.
std::optional<std::string> process_executable_path(pid_t pid, int pidfd);

// The same for the pid and pidfd that one socket reported for its peer: both name one process
// by construction, so only whether it still runs after the read is checked.
std::optional<std::string> socket_peer_executable_path(pid_t pid, int pidfd);

// Whether the process that `pidfd` names still runs (one that ended counts until it is reaped).
bool pidfd_alive(int pidfd);

// The name of process `pid` in the process table: here the base name of its executable.
// None when there is no such process or its executable cannot be read.
std::optional<std::string> process_name(pid_t pid);

// The answers behind the queries above; tests install a fake
// (libs/platform/testing/fake_processes.hpp).
class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    virtual std::expected<std::string, int> current_executable() = 0;
    virtual std::optional<std::string> process_executable_path(pid_t pid) = 0;
    virtual std::optional<std::string> pinned_executable_path(pid_t pid, int pidfd) = 0;
    virtual std::optional<std::string> socket_peer_executable_path(pid_t pid, int pidfd) {
        return pinned_executable_path(pid, pidfd);
    }
    virtual std::optional<std::string> process_name(pid_t pid) = 0;
};

// The system's own answers.
ProcessSource& system_processes();

// Routes the queries to `source`; nullptr restores the system's.
void set_process_source(ProcessSource* source);

// Whether a process with this id exists (one that ended counts until it is reaped); an id
// that names no single process (0 and below) never does.
bool process_exists(pid_t pid);

}  // namespace platform
