#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

// How a child process ended: an exit code or the signal that ended it.
class ExitStatus {
public:
    // From the status word of waitpid().
    static ExitStatus from_wait_status(int status);
    static ExitStatus exited(int code) { return ExitStatus(code, 0); }
    static ExitStatus signalled(int signal) { return ExitStatus(0, signal); }

    std::optional<int> code() const;
    std::optional<int> signal() const;
    bool success() const { return signal_ == 0 && code_ == 0; }
    // The exit code, or 128 + the signal number, as a shell reports it.
    int as_number() const { return signal_ != 0 ? 128 + signal_ : code_; }

    // "exit status: 3", or "signal: 9 (SIGKILL)".
    std::string display() const;
    // "ExitStatus { code: 3 }", or "ExitStatus { signal: 9 }".
    std::string debug() const;

    bool operator==(const ExitStatus&) const = default;

private:
    ExitStatus(int code, int signal) : code_(code), signal_(signal) {}
    int code_;
    int signal_;
};

// Why a child could not be started, waited for or signalled: the errno (0 when the failure
// is not a system call's) and a text with context.
struct ToolError {
    int err;
    std::string text;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

struct ToolOutput {
    std::string standard_output;
    std::string standard_error;
    ExitStatus status;
    // The time limit passed: the child was killed (status then names SIGKILL).
    bool timed_out = false;
};

struct RunLimits {
    // None waits as long as the tool runs.
    std::optional<std::chrono::milliseconds> time_limit;
};

// Every child of the service is started through here: posix_spawn of an absolute path (never
// a shell, never a PATH search: the service runs as root) with the given arguments after
// argv[0] = path. Children get the environment, SIGPIPE back at its default (the service
// ignores it), an empty signal mask and no descriptor of ours above 2.

// Runs a tool to its end with standard input on /dev/null, collecting its standard output and
// standard error (both read as they come, so neither pipe can fill up and stall the tool).
// Past the time limit the tool is killed and reaped, and what it wrote so far is kept.
ToolResult<ToolOutput> run_tool(const std::string& path, const std::vector<std::string>& args, RunLimits limits = {});

// What a spawned child's three standard streams are.
enum class ChildStreams {
    Inherit,     // ours
    NullDevice,  // /dev/null for all three
};

// A running child process. Dropping a child that was not reaped kills and reaps it, so no
// child outlives its handle unless it was started detached.
class Child {
public:
    static ToolResult<Child> spawn(const std::string& path, const std::vector<std::string>& args,
                                   ChildStreams streams = ChildStreams::Inherit);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Without blocking: the status when the child has ended (it is then reaped), else none.
    ToolResult<std::optional<ExitStatus>> try_wait();
    // Blocks until the child ends.
    ToolResult<ExitStatus> wait();
    // Blocks at most `limit`; none when the child is still running then.
    ToolResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // Sends a signal (SIGKILL unless told otherwise); an already reaped child is an error.
    ToolResult<void> kill(int signal = 9);

private:
    friend ToolResult<ToolOutput> run_tool(const std::string&, const std::vector<std::string>&, RunLimits);
    explicit Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    void release();
    ToolResult<std::optional<ExitStatus>> reap(bool block);

    pid_t pid_ = -1;
    int pidfd_ = -1;  // -1 when the system has none; wait_for then polls
    std::optional<ExitStatus> status_;
};

// Starts what must outlive the service: a process group of its own, /dev/null on all three
// streams, nobody waits for it (a background thread reaps it, so it leaves no zombie).
// The result is its process id.
ToolResult<pid_t> spawn_detached(const std::string& path, const std::vector<std::string>& args);

// Starts a child on our standard streams and in our process group that nobody waits for (a
// background thread reaps it). The result is its process id.
ToolResult<pid_t> spawn_unwaited(const std::string& path, const std::vector<std::string>& args);

}  // namespace platform
