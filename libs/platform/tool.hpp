#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

struct ToolOutput {
    std::string standard_output;
    int exit_status;  // the exit code, or 128 + the signal number
};

// Runs a tool by its absolute path (never a PATH search: the service runs as root), with
// standard input and standard error on /dev/null, and collects its standard output.
// The error text says why the tool could not be started or waited for.
std::expected<ToolOutput, std::string> run_tool(const std::string& path, const std::vector<std::string>& args);

// How a child process ended: an exit code or the signal that ended it.
class ExitStatus {
public:
    // From the status word of waitpid().
    static ExitStatus from_wait_status(int status);
    static ExitStatus exited(int code) { return ExitStatus(code, 0); }
    static ExitStatus signalled(int signal) { return ExitStatus(0, signal); }

    std::optional<int> code() const;
    std::optional<int> signal() const;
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

// Why a child could not be started, waited for or signalled: the errno and a text with context.
struct ToolError {
    int err;
    std::string text;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

// A running child process with our standard streams, started by absolute path. Dropping a
// child that was not reaped kills and reaps it.
class Child {
public:
    static ToolResult<Child> spawn(const std::string& path, const std::vector<std::string>& args);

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
    // Sends a signal (SIGKILL unless told otherwise); an already reaped child is an error.
    ToolResult<void> kill(int signal = 9);

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    void release();
    ToolResult<std::optional<ExitStatus>> reap(bool block);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Starts what must outlive the caller: a session of its own, /dev/null on all three streams,
// nobody waits for it (a background thread reaps it, so it leaves no zombie). The result is
// its process id.
ToolResult<pid_t> spawn_detached(const std::string& path, const std::vector<std::string>& args);

}  // namespace platform
