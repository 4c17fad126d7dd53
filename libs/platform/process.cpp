#include "libs/platform/process.hpp"

#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <string>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// readlink with the buffer size that the process-path query of the system allows.
std::expected<std::string, int> read_link(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n <= 0) return std::unexpected(n < 0 ? errno : ENOENT);
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The pid that a pidfd names, as the kernel shows it; none (or -1) once the process is gone.
std::optional<pid_t> pidfd_pid(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line)) {
        if (!line.starts_with("Pid:")) continue;
        try {
            return static_cast<pid_t>(std::stol(line.substr(4)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

class SystemProcesses final : public ProcessSource {
public:
    std::expected<std::string, int> current_executable() override { return read_link("/proc/self/exe"); }

    std::optional<std::string> process_executable_path(pid_t pid) override {
        if (pid <= 0) return std::nullopt;
        auto path = read_link("/proc/" + std::to_string(pid) + "/exe");
        if (!path) return std::nullopt;
        return std::move(*path);
    }

    std::optional<std::string> pinned_executable_path(pid_t pid, int pidfd) override {
        if (pidfd_pid(pidfd) != pid) return std::nullopt;
        return socket_peer_executable_path(pid, pidfd);
    }

    std::optional<std::string> socket_peer_executable_path(pid_t pid, int pidfd) override {
        auto path = process_executable_path(pid);
        // Signal 0 only asks whether the process the pidfd names still runs: if it does, it held
        // the pid all along, so the path read was its own.
        if (!path || !pidfd_alive(pidfd)) return std::nullopt;
        return path;
    }

    // The executable's base name rather than the kernel's short name, which is cut to 15
    // bytes and follows the name of the main thread.
    std::optional<std::string> process_name(pid_t pid) override {
        auto path = process_executable_path(pid);
        if (!path) return std::nullopt;
        const auto slash = path->rfind('/');
        return slash == std::string::npos ? *path : path->substr(slash + 1);
    }
};

std::atomic<ProcessSource*> installed{nullptr};

ProcessSource& source() {
    ProcessSource* s = installed.load(std::memory_order_acquire);
    return s != nullptr ? *s : system_processes();
}

}  // namespace

ProcessSource& system_processes() {
    static SystemProcesses instance;
    return instance;
}

void set_process_source(ProcessSource* s) { installed.store(s, std::memory_order_release); }

std::optional<std::filesystem::path> current_executable_path() {
    auto path = source().current_executable();
    if (!path || path->empty()) return std::nullopt;
    return std::filesystem::path(*path);
}

std::expected<std::string, int> current_executable() { return source().current_executable(); }

std::optional<std::string> process_executable_path(pid_t pid) { return source().process_executable_path(pid); }

std::optional<std::string> process_executable_path(pid_t pid, int pidfd) {
    return source().pinned_executable_path(pid, pidfd);
}

std::optional<std::string> socket_peer_executable_path(pid_t pid, int pidfd) {
    return source().socket_peer_executable_path(pid, pidfd);
}

std::optional<std::string> process_name(pid_t pid) { return source().process_name(pid); }

bool pidfd_alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

bool process_exists(pid_t pid) {
    // Signal 0 only checks; a process of another user answers EPERM and still exists.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace platform
