/*
 * Installs itself as the process source and looks each query up in what the test stored, going to
 * the system source only where nothing was stored. Every lookup holds the lock in an inner block
 * that ends before the forwarded call, so the lock covers just the stored answers.
 */
#include "libs/platform/testing/fake_processes.hpp"

namespace platform::testing {

FakeProcesses::FakeProcesses() { set_process_source(this); }

FakeProcesses::~FakeProcesses() { set_process_source(nullptr); }

void FakeProcesses::set_current_executable(std::string path) {
    std::lock_guard guard(lock_);
    current_ = std::move(path);
}

void FakeProcesses::fail_current_executable(int error) {
    std::lock_guard guard(lock_);
    // Leaves the outer optional engaged with an error inside, so the query reports this errno and
    // does not fall through to the system.
    current_ = std::unexpected(error);
}

void FakeProcesses::set_executable_path(pid_t pid, std::optional<std::string> path) {
    std::lock_guard guard(lock_);
    paths_[pid] = std::move(path);
}

void FakeProcesses::set_name(pid_t pid, std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    names_[pid] = std::move(name);
}

std::expected<std::string, int> FakeProcesses::current_executable() {
    {
        std::lock_guard guard(lock_);
        if (current_) return *current_;
    }
    return system_processes().current_executable();
}

std::optional<std::string> FakeProcesses::process_executable_path(pid_t pid) {
    {
        std::lock_guard guard(lock_);
        // An entry holding none still counts as found: the query fails for that pid, while a pid
        // without an entry is forwarded.
        if (auto it = paths_.find(pid); it != paths_.end()) return it->second;
    }
    return system_processes().process_executable_path(pid);
}

std::optional<std::string> FakeProcesses::pinned_executable_path(pid_t pid, int pidfd) {
    {
        std::lock_guard guard(lock_);
        // Shares the map with process_executable_path, and the pidfd plays no part once the pid
        // has an entry.
        if (auto it = paths_.find(pid); it != paths_.end()) return it->second;
    }
    return system_processes().pinned_executable_path(pid, pidfd);
}

std::optional<std::string> FakeProcesses::process_name(pid_t pid) {
    {
        std::lock_guard guard(lock_);
        if (auto it = names_.find(pid); it != names_.end()) return it->second;
    }
    return system_processes().process_name(pid);
}

}  // namespace platform::testing
