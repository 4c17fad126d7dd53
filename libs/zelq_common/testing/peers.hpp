#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/testing/temp_dir.hpp"

namespace zelq_common::testing {

using platform::testing::TempDir;

// Writes `content` to `name` inside the directory and gives the file's path.
std::string write_file(const TempDir& dir, const std::string& name, const std::string& content);

struct ChildOptions {
    // The child's standard output is a pipe that read_line reads.
    bool capture_stdout = false;
    // Its standard input is one that write_line writes (closed before the child is ended, so
    // it can finish on its own first).
    bool pipe_stdin = false;
    // It leads a process group of its own, ended with it: for programs that start helper
    // processes of their own.
    bool own_process_group = false;
    // An open network namespace descriptor the child enters before it runs, when set.
    int network_namespace = -1;
    // Where its standard error goes; /dev/null when empty.
    std::string stderr_file;
    // "NAME=value" entries in place of (or beside) the inherited ones of those names.
    std::vector<std::string> environment;
};

// A child process, ended (SIGTERM, then SIGKILL) and reaped when the object goes. It is
// also killed when the thread that started it ends without that (a crash, or the test
// process killed), so start it from the test's own thread.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
    ChildProcess(const std::vector<std::string>& argv, bool capture_stdout = false, bool pipe_stdin = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Its wait status once it has ended (it is reaped then); none while it runs.
    std::optional<int> ended();
    // One line of the child's standard output, without its newline; none at its end, or
    // once `limit_ms` passed without a whole line.
    std::optional<std::string> read_line(std::optional<int> limit_ms = std::nullopt);
    bool write_line(std::string_view line);

private:
    pid_t pid_ = -1;
    pid_t group_ = -1;
    std::optional<int> status_;
    int stdout_fd_ = -1;
    int stdin_fd_ = -1;
    std::string pending_;
};

// The path of a peer script that sits beside these helpers.
std::string testing_script(std::string_view name);

// A loopback TCP port that nothing listens on at the moment of the call.
std::uint16_t free_port();

// A loopback port held bound, without listening, on 127.0.0.1 and ::1 for the holder's life:
// connections to it are refused, and no concurrent test can take it over meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int v4_ = -1;
    int v6_ = -1;
    std::uint16_t port_ = 0;
};

// Waits until something accepts TCP connections on 127.0.0.1:`port` (false after ~10 s).
bool wait_until_listening(std::uint16_t port);

// microsocks on loopback, with user name and password authentication when given.
class MicrosocksPeer {
public:
    explicit MicrosocksPeer(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    std::optional<ChildProcess> process_;
};

// tinyproxy on loopback (HTTP CONNECT to any port), with basic authentication when given.
class TinyproxyPeer {
public:
    explicit TinyproxyPeer(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
    std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_;
    std::optional<ChildProcess> process_;
};

// stunnel4 terminating TLS on loopback with the given certificate and key and forwarding the
// plain bytes to 127.0.0.1:`forward_port`: in front of tinyproxy it is an HTTPS proxy.
class StunnelPeer {
public:
    StunnelPeer(std::uint16_t forward_port, const std::string& cert_file, const std::string& key_file);
    std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_;
    std::optional<ChildProcess> process_;
};

// A real WebSocket server (python3-websockets) on loopback; wss when a certificate is given.
// Paths choose its behaviour:
//   /echo            echoes every message unchanged (the default for any other path)
//   /text            sends the text "abc" at once, and again before echoing the first message
//   /ping-between    sends the binary "one", a ping, the binary "two", then echoes
//   /close           closes at once
//   /redirect        refuses the upgrade with 301
//   /missing         refuses the upgrade with 404
class WebSocketPeer {
public:
    explicit WebSocketPeer(std::optional<std::pair<std::string, std::string>> cert_and_key = std::nullopt);
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> process_;
};

}  // namespace zelq_common::testing
