#include "libs/platform/tool.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace platform {

namespace {

std::string errno_text(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

std::vector<char*> argument_vector(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

std::expected<ToolOutput, std::string> run_tool(const std::string& path, const std::vector<std::string>& args) {
    if (path.empty() || path.front() != '/')
        return std::unexpected(fmt::format("tool path is not absolute: {}", path));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    auto argv = argument_vector(path, args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(errno_text(fmt::format("failed to start {}", path), rc));
    write_end.reset();

    ToolOutput out{{}, 0};
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n > 0) {
            out.standard_output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            break;  // the child is still reaped below
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_text(fmt::format("failed to wait for {}", path), errno));
    }
    out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

namespace {

ToolError not_absolute(const std::string& path) { return {EINVAL, fmt::format("tool path is not absolute: {}", path)}; }

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return signalled(WTERMSIG(status));
    return exited(WEXITSTATUS(status));
}

std::optional<int> ExitStatus::code() const {
    if (signal_ != 0) return std::nullopt;
    return code_;
}

std::optional<int> ExitStatus::signal() const {
    if (signal_ == 0) return std::nullopt;
    return signal_;
}

std::string ExitStatus::display() const {
    if (signal_ == 0) return fmt::format("exit status: {}", code_);
    const char* name = sigabbrev_np(signal_);
    return name != nullptr ? fmt::format("signal: {} (SIG{})", signal_, name) : fmt::format("signal: {}", signal_);
}

std::string ExitStatus::debug() const {
    if (signal_ == 0) return fmt::format("ExitStatus {{ code: {} }}", code_);
    return fmt::format("ExitStatus {{ signal: {} }}", signal_);
}

ToolResult<Child> Child::spawn(const std::string& path, const std::vector<std::string>& args) {
    if (path.empty() || path.front() != '/') return std::unexpected(not_absolute(path));
    auto argv = argument_vector(path, args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(ToolError{rc, errno_text(fmt::format("failed to start {}", path), rc)});
    return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        (void)reap(true);
    }
    pid_ = -1;
}

ToolResult<std::optional<ExitStatus>> Child::reap(bool block) {
    if (status_) return status_;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (done == pid_) {
            status_ = ExitStatus::from_wait_status(status);
            return status_;
        }
        if (done == 0) return std::nullopt;
        if (errno != EINTR)
            return std::unexpected(ToolError{errno, errno_text(fmt::format("failed to wait for process {}", pid_), errno)});
    }
}

ToolResult<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

ToolResult<ExitStatus> Child::wait() {
    auto status = reap(true);
    if (!status) return std::unexpected(status.error());
    return **status;
}

ToolResult<void> Child::kill(int signal) {
    if (status_) return std::unexpected(ToolError{ESRCH, fmt::format("process {} was reaped already", pid_)});
    if (::kill(pid_, signal) != 0)
        return std::unexpected(ToolError{errno, errno_text(fmt::format("failed to signal process {}", pid_), errno)});
    return {};
}

ToolResult<pid_t> spawn_detached(const std::string& path, const std::vector<std::string>& args) {
    if (path.empty() || path.front() != '/') return std::unexpected(not_absolute(path));
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    auto argv = argument_vector(path, args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return std::unexpected(ToolError{rc, errno_text(fmt::format("failed to start {}", path), rc)});
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the reaper it stays a zombie until this process ends; it runs all the same.
    }
    return pid;
}

}  // namespace platform
