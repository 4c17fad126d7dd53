/*
 * Starts external programs by absolute path and reports how they ended. The ways to start one
 * share spawn_process and differ in the file actions and process group they hand it. run_tool
 * captures both output streams under one deadline, then leaves the ending to a Child. A Child owns
 * its process until it is reaped: it keeps the exit status once known, signals through a pidfd
 * when it has one, and kills and reaps on destruction. The detached and unwaited forms return only
 * a pid and leave the reaping to a background thread.
 */
#include "libs/platform/tool.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/platform/unique_fd.hpp"

extern char** environ;

namespace platform {

namespace {

// Through syscall(): this C library's <sys/pidfd.h> declares them without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// A pidfd stays bound to its process, so the signal cannot reach a later process that was given
// the same pid.
int send_to_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

ToolError errno_error(std::string_view what, int err) { return {err, fmt::format("{}: {}", what, std::strerror(err))}; }

// Owns the list of descriptor changes the child makes before it runs the program. They are carried
// out in the order they were added, so close_the_rest() has to come after the dup_to() calls whose
// sources it closes.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

    void null_device(int fd, int flags) { posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0); }
    // The copy made in the child is not close-on-exec, although the pipe end it comes from is.
    void dup_to(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
    // Nothing of ours above the standard streams reaches the child, whether or not it was
    // opened close-on-exec.
    void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    // Blocked and ignored signals both survive exec. The child therefore starts with an empty
    // signal mask and with SIGPIPE at its default, whatever the calling thread has set.
    explicit SpawnAttributes(bool own_process_group) {
        posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            // Group 0 means a new group whose number is the child's own pid.
            posix_spawnattr_setpgroup(&attr_, 0);
        }
        // Attributes whose flag is missing here are ignored, so each setting above needs its flag.
        posix_spawnattr_setflags(&attr_, flags);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Returns the pid of a child that the caller must see reaped. A path that does not start with a
// slash is refused with EINVAL before anything is started.
ToolResult<pid_t> spawn_process(const std::string& path, const std::vector<std::string>& args,
                                SpawnActions& actions, bool own_process_group) {
    if (path.empty() || path.front() != '/')
        return std::unexpected(ToolError{EINVAL, fmt::format("tool path is not absolute: {}", path)});
    std::vector<char*> argv;
    // Two more than the arguments: the path as argv[0] and the closing null pointer.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnAttributes attributes(own_process_group);
    pid_t pid = 0;
    // The error number is the return value, so errno is not consulted here.
    const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) return std::unexpected(errno_error(fmt::format("failed to start {}", path), rc));
    return pid;
}

// Reads what is there into `into`; false once the pipe is at its end or broken.
bool drain(int fd, std::string& into) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty but still open; 0 bytes, by contrast, means that all writers have
        // closed it.
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

// Only our reading end is non-blocking: the writing end is a separate open file, and the
// tool must see an ordinary blocking pipe.
ToolResult<void> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error("pipe", errno));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    const int flags = ::fcntl(read_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(errno_error("fcntl", errno));
    return {};
}

// Turns a deadline into a timeout for poll: -1 waits without limit and 0 means the time is up.
// Rounding up makes 0.4 ms left count as 1, not as expired. The cap of 1 << 30 ms, about 12 days,
// keeps the value within an int.
int remaining_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return signalled(WTERMSIG(status));
    return exited(WIFEXITED(status) ? WEXITSTATUS(status) : 0);
}

std::optional<int> ExitStatus::code() const { return signal_ != 0 ? std::nullopt : std::optional(code_); }

std::optional<int> ExitStatus::signal() const { return signal_ != 0 ? std::optional(signal_) : std::nullopt; }

std::string ExitStatus::display() const {
    if (signal_ == 0) return fmt::format("exit status: {}", code_);
    // The abbreviation comes without its prefix, "KILL" for 9, and is null for a number without a
    // name.
    const char* name = ::sigabbrev_np(signal_);
    return name != nullptr ? fmt::format("signal: {} (SIG{})", signal_, name) : fmt::format("signal: {}", signal_);
}

std::string ExitStatus::debug() const {
    return signal_ == 0 ? fmt::format("ExitStatus {{ code: {} }}", code_)
                        : fmt::format("ExitStatus {{ signal: {} }}", signal_);
}

// With NullDevice all three standard streams go to /dev/null; otherwise the child shares ours.
ToolResult<Child> Child::spawn(const std::string& path, const std::vector<std::string>& args, ChildStreams streams) {
    SpawnActions actions;
    if (streams == ChildStreams::NullDevice) {
        actions.null_device(STDIN_FILENO, O_RDONLY);
        actions.null_device(STDOUT_FILENO, O_WRONLY);
        actions.null_device(STDERR_FILENO, O_WRONLY);
    }
    actions.close_the_rest();
    auto pid = spawn_process(path, args, actions, false);
    if (!pid) return std::unexpected(pid.error());
    // Our own unreaped child, so the pid cannot have been reused yet.
    return Child(*pid, open_pidfd(*pid));
}

// The source is left with -1 for both handles, so its destructor neither kills nor closes
// anything.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its handles are overwritten; otherwise
        // it would be left running with no owner.
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        status_ = other.status_;
    }
    return *this;
}

Child::~Child() { release(); }

// A child without a known status is killed first, so the blocking reap that follows does not wait
// for it to finish by itself. Resetting both handles makes a second call do nothing.
void Child::release() {
    if (pid_ > 0 && !status_) {
        (void)kill(SIGKILL);
        (void)reap(true);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
}

// Collects the exit status once and keeps it. Later calls return the kept value, because after the
// first successful waitpid the pid is no longer ours to wait for. An empty optional means still
// running and comes only from the non-blocking form.
ToolResult<std::optional<ExitStatus>> Child::reap(bool block) {
    if (status_) return status_;
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (got == pid_) break;
        if (got == 0) return std::optional<ExitStatus>{};
        if (errno != EINTR) return std::unexpected(errno_error(fmt::format("failed to wait for process {}", pid_), errno));
    }
    status_ = ExitStatus::from_wait_status(status);
    return status_;
}

ToolResult<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

ToolResult<ExitStatus> Child::wait() {
    auto status = reap(true);
    if (!status) return std::unexpected(status.error());
    // The outer dereference is the result, the inner one the optional, which a blocking reap that
    // succeeded has filled.
    return **status;
}

ToolResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto status = reap(false);
        // Checked before the time, so a child that has already ended is reported even with a limit
        // of zero.
        if (!status || *status) return status;
        const int left = remaining_ms(deadline);
        if (left == 0) return std::optional<ExitStatus>{};
        if (pidfd_ >= 0) {
            // A pidfd becomes readable when its process ends, so this wakes at once; the loop then
            // reaps the child.
            pollfd p{pidfd_, POLLIN, 0};
            if (::poll(&p, 1, left) < 0 && errno != EINTR)
                return std::unexpected(errno_error("failed to wait for a child", errno));
        } else {
            // Without a pidfd the child is checked again every 10 ms, or sooner when less time is
            // left.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
        }
    }
}

ToolResult<void> Child::kill(int signal) {
    if (pid_ <= 0 || status_)
        return std::unexpected(ToolError{ESRCH, "the child process has already been reaped"});
    // The plain pid is good enough as a fallback: the child is not reaped yet, so its number is
    // still taken.
    const int rc = pidfd_ >= 0 ? send_to_pidfd(pidfd_, signal) : ::kill(pid_, signal);
    if (rc != 0) return std::unexpected(errno_error(fmt::format("failed to signal process {}", pid_), errno));
    return {};
}

// A failure to start or to wait is an error; a non-zero exit or a timeout is a normal result with
// its output. Without a time limit nothing is killed and the call lasts as long as the tool does.
ToolResult<ToolOutput> run_tool(const std::string& path, const std::vector<std::string>& args, RunLimits limits) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // One deadline serves both the reading and the wait for the exit, so the limit is not granted
    // twice.
    if (limits.time_limit) deadline = std::chrono::steady_clock::now() + *limits.time_limit;

    UniqueFd out_read, out_write, err_read, err_write;
    if (auto made = make_pipe(out_read, out_write); !made) return std::unexpected(made.error());
    if (auto made = make_pipe(err_read, err_write); !made) return std::unexpected(made.error());

    SpawnActions actions;
    actions.null_device(STDIN_FILENO, O_RDONLY);
    actions.dup_to(out_write.get(), STDOUT_FILENO);
    actions.dup_to(err_write.get(), STDERR_FILENO);
    actions.close_the_rest();
    auto pid = spawn_process(path, args, actions, false);
    if (!pid) return std::unexpected(pid.error());
    // From here on an early return destroys this object, which kills and reaps the tool.
    Child child(*pid, open_pidfd(*pid));
    // As long as we hold a writing end ourselves, the pipe never reports its end and the loop
    // below would not finish.
    out_write.reset();
    err_write.reset();

    ToolOutput out{{}, {}, ExitStatus::exited(0), false};
    std::array<UniqueFd*, 2> pipes{&out_read, &err_read};
    std::array<std::string*, 2> sinks{&out.standard_output, &out.standard_error};
    // Both pipes are polled together, so a tool that fills one while we wait on the other cannot
    // stall. A pipe leaves the set when drain() finds its end.
    while (out_read || err_read) {
        std::array<pollfd, 2> polled{};
        nfds_t count = 0;
        std::array<std::size_t, 2> which{};
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (!*pipes[i]) continue;
            polled[count] = pollfd{pipes[i]->get(), POLLIN, 0};
            // Remembers which stream this slot stands for: once standard output has closed, slot 0
            // holds standard error, index 1.
            which[count++] = i;
        }
        const int ready = ::poll(polled.data(), count, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(errno_error("poll", errno));
        if (ready == 0) {
            out.timed_out = true;
            break;
        }
        for (nfds_t k = 0; k < count; ++k) {
            // A hang-up also sets revents, so a pipe closed without further data is still drained
            // and dropped.
            if (polled[k].revents == 0) continue;
            const auto i = which[k];
            if (!drain(pipes[i]->get(), *sinks[i])) pipes[i]->reset();
        }
    }

    // A tool can close both streams and go on running, so the end of its output does not prove its
    // exit.
    if (!out.timed_out && deadline) {
        auto ended = child.wait_for(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!ended) return std::unexpected(ended.error());
        out.timed_out = !ended->has_value();
    }
    if (out.timed_out) (void)child.kill(SIGKILL);
    // After a kill this reaps the tool, so the status shows SIGKILL unless the tool had ended
    // first.
    auto status = child.wait();
    if (!status) return std::unexpected(status.error());
    out.status = *status;
    return out;
}

namespace {

// Reaps the child on a background thread, so it leaves no zombie and nobody waits for it.
void reap_in_background(pid_t child) {
    try {
        // The pid is captured by value because the thread is detached and outlives this call.
        std::thread([child] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child is reaped when this process ends; it runs either way.
    }
}

}  // namespace

// The child leads a process group of its own, so a signal sent to our group, such as Ctrl-C at a
// terminal, does not reach it.
ToolResult<pid_t> spawn_detached(const std::string& path, const std::vector<std::string>& args) {
    SpawnActions actions;
    actions.null_device(STDIN_FILENO, O_RDONLY);
    actions.null_device(STDOUT_FILENO, O_WRONLY);
    actions.null_device(STDERR_FILENO, O_WRONLY);
    actions.close_the_rest();
    auto pid = spawn_process(path, args, actions, true);
    // Only a successful start has a child to reap; on failure the error is returned as it is.
    if (pid) reap_in_background(*pid);
    return pid;
}

// Unlike the detached form, the child keeps our standard streams and stays in our process group.
ToolResult<pid_t> spawn_unwaited(const std::string& path, const std::vector<std::string>& args) {
    SpawnActions actions;
    actions.close_the_rest();
    auto pid = spawn_process(path, args, actions, false);
    if (pid) reap_in_background(*pid);
    return pid;
}

}  // namespace platform
