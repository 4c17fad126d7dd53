/*
 * Starts helper programs as children of the test process and supplies loopback ports that answer
 * or refuse. ChildProcess forks, wires the pipes, turns a failed exec into an exception and ends
 * the child in its destructor. The proxy peers take a number from free_port(), start their program
 * on it and wait until it accepts; the WebSocket peer instead learns its port from the child's
 * first output line. Setup failures are thrown through broken().
 */
#include "libs/zelq_common/testing/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelq_common::testing {

namespace {

[[noreturn]] void broken(const std::string& what) { throw std::runtime_error("test peer: " + what); }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Ours, with `overrides` in place of the entries of their names.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> out(overrides);
    auto overridden = [&](std::string_view entry) {
        // The name keeps its '=', so the entry "PATH=/bin" is compared as "PATH=" and an override
        // "PATHS=x" does not displace it.
        const auto name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) { return o.starts_with(name); });
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!overridden(*e)) out.emplace_back(*e);
    }
    return out;
}

}  // namespace

std::string write_file(const TempDir& dir, const std::string& name, const std::string& content) {
    const std::string file = dir.join(name);
    std::ofstream out(file, std::ios::binary);
    out << content;
    if (!out) broken("write " + file);
    return file;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    // These pointers borrow from `argv`, which must stay unchanged until the exec. execve searches
    // no PATH, so argv[0] has to be a path to the program.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of executed programs, including peers started later, which
    // could otherwise hold a pipe open and hide its end of file. The copies dup2 makes in the
    // child lack the flag and survive.
    if (options.capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) broken("pipe");
    int input_fds[2] = {-1, -1};
    if (options.pipe_stdin && ::pipe2(input_fds, O_CLOEXEC) != 0) broken("pipe");
    // A pipe to learn whether the exec worked: it closes on exec, or carries the errno.
    int exec_fds[2] = {-1, -1};
    if (::pipe2(exec_fds, O_CLOEXEC) != 0) broken("pipe");
    const char* stderr_path = options.stderr_file.empty() ? "/dev/null" : options.stderr_file.c_str();
    // Built before the fork because it allocates memory, which the child must not do between fork
    // and exec.
    const auto environment = child_environment(options.environment);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) broken("fork " + argv[0]);
    if (pid == 0) {
        // Only async-signal-safe calls here. The peer dies with the test process even when
        // that is killed outright (a crash, or ctest ending a test that hangs), so no
        // destructor is needed to stop it then.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come; the changed
        // parent pid reveals that. The signal is tied to the forking thread, so the thread that
        // builds a ChildProcess should outlive it.
        if (::getppid() != parent) ::_exit(127);
        auto give_up = [&] {
            const int err = errno;
            [[maybe_unused]] const ssize_t w = ::write(exec_fds[1], &err, sizeof err);
            ::_exit(127);
        };
        if (options.own_process_group && ::setpgid(0, 0) != 0) give_up();
        // Joined before the exec, so every socket the program opens belongs to that namespace. A
        // negative descriptor means staying in the current one.
        if (options.network_namespace >= 0 && ::setns(options.network_namespace, CLONE_NEWNET) != 0) give_up();
        // The peers' chatter would only clutter the test output.
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int err_fd = ::open(stderr_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(err_fd, STDERR_FILENO);
        ::dup2(options.capture_stdout ? pipe_fds[1] : null_fd, STDOUT_FILENO);
        // Without pipe_stdin the child keeps the test process's own standard input.
        if (options.pipe_stdin) ::dup2(input_fds[0], STDIN_FILENO);
        ::execve(args[0], args.data(), envp.data());
        // Reached only when execve failed, with errno still telling why.
        give_up();
    }
    pid_ = pid;
    if (options.own_process_group) {
        // Set from both sides, so the group exists whichever runs first.
        ::setpgid(pid, pid);
        // Kept apart from pid_, which ended() resets to -1, so the destructor can still signal the
        // group after its leader has been reaped.
        group_ = pid;
    }
    ::close(exec_fds[1]);
    int exec_error = 0;
    // Blocks until the child has executed or given up. The parent's write end had to be closed
    // first, or end of file would never come. A read of 0 bytes means the exec worked; otherwise
    // the bytes are the errno.
    const ssize_t got = ::read(exec_fds[0], &exec_error, sizeof exec_error);
    ::close(exec_fds[0]);
    if (options.capture_stdout) {
        ::close(pipe_fds[1]);
        stdout_fd_ = pipe_fds[0];
    }
    if (options.pipe_stdin) {
        ::close(input_fds[0]);
        stdin_fd_ = input_fds[1];
    }
    // The throw below leaves the constructor, so the destructor will not run: the child is reaped
    // and the pipes are closed by hand.
    if (got > 0) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        stdout_fd_ = -1;
        if (stdin_fd_ >= 0) ::close(stdin_fd_);
        stdin_fd_ = -1;
        broken("spawn " + argv[0] + ": " + std::strerror(exec_error));
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool capture_stdout, bool pipe_stdin)
    : ChildProcess(argv, [&] {
          ChildOptions options;
          options.capture_stdout = capture_stdout;
          options.pipe_stdin = pipe_stdin;
          return options;
      }()) {}

// Polls without blocking; empty means still running. The value is the raw wait status, not the
// exit code: exit(3) gives 768 on Linux, to be read with WEXITSTATUS. It is kept, because a child
// can be reaped only once.
std::optional<int> ChildProcess::ended() {
    int status = 0;
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        // A reaped pid may be reused by the system, so it must not be signalled again.
        pid_ = -1;
    }
    return status_;
}

// Ends the child in rising steps: closing its input gives a piped child about 1 second to leave,
// SIGTERM about 2 more, then SIGKILL and a blocking wait, so no zombie is left.
ChildProcess::~ChildProcess() {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    // What the child started may outlive it; its group goes whatever happens to the child.
    struct GroupEnd {
        pid_t group;
        ~GroupEnd() {
            // Runs on every return path below; the negative number addresses the whole group.
            if (group > 0) ::kill(-group, SIGKILL);
        }
    } group_end{group_};
    const pid_t target = group_ > 0 ? -group_ : pid_;
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended() || pid_ <= 0) return;
    ::kill(target, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (ended()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(target, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<std::string> ChildProcess::read_line(std::optional<int> limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms.value_or(0));
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            // Bytes after the newline stay for the next call: "a\nb" returns "a" and leaves "b".
            pending_.erase(0, nl + 1);
            return line;
        }
        if (limit_ms) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{stdout_fd_, POLLIN, 0};
            // Polls only for the time left, so output trickling in without a newline cannot extend
            // the limit. On timeout the partial line stays in pending_, and a later call can
            // complete it.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        }
        char buf[4096];
        const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
        // End of file and read errors both give nothing, and an unterminated last line is not
        // returned.
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// From the first call on, SIGPIPE is ignored in the whole process, and children started later
// inherit that through exec. A write to a closed pipe then fails with EPIPE and gives false.
bool ChildProcess::write_line(std::string_view line) {
    // A child that has gone must fail the write, not end the test process (the service
    // ignores SIGPIPE too).
    static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(stdin_fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A pipe may take only part of the text, so the loop goes on with the remainder.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// QV_ZELQ_TESTING_DIR has to be a string literal, since it is joined to "/" by literal
// concatenation.
std::string testing_script(std::string_view name) { return QV_ZELQ_TESTING_DIR "/" + std::string(name); }

// Binding to port 0 lets the kernel choose, and getsockname tells the choice. The socket is closed
// before returning, so nothing reserves the number and the caller should bind it soon.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        broken("free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

RefusingPort::RefusingPort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        v4_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (v4_ < 0 || ::bind(v4_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(v4_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            broken("refusing port");
        port_ = ntohs(addr.sin_port);
        v6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 addr6{};
        addr6.sin6_family = AF_INET6;
        addr6.sin6_addr = in6addr_loopback;
        addr6.sin6_port = htons(port_);
        const int only_v6 = 1;
        if (v6_ >= 0 && ::setsockopt(v6_, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6) == 0 &&
            ::bind(v6_, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0)
            return;
        // ::1 of that port is taken: try another port.
        if (v6_ >= 0) ::close(v6_);
        ::close(v4_);
        // Cleared so that no closed descriptor number is kept for the next attempt.
        v4_ = v6_ = -1;
    }
    broken("refusing port");
}

RefusingPort::~RefusingPort() {
    if (v6_ >= 0) ::close(v6_);
    if (v4_ >= 0) ::close(v4_);
}

// Makes up to 1000 tries with 10 ms between them, about 10 seconds when each is refused at once.
// The successful probe is a real connection, closed immediately, so the peer sees one client more
// than the test makes.
bool wait_until_listening(std::uint16_t port) {
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

MicrosocksPeer::MicrosocksPeer(std::optional<std::pair<std::string, std::string>> credentials) : port_(free_port()) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (credentials) {
        argv.insert(argv.end(), {"-u", credentials->first, "-P", credentials->second});
    }
    process_.emplace(argv);
    // A throw here still ends the child: process_ is already constructed, and its destructor runs.
    if (!wait_until_listening(port_)) broken("microsocks did not start");
}

TinyproxyPeer::TinyproxyPeer(std::optional<std::pair<std::string, std::string>> credentials) : port_(free_port()) {
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nAllow 127.0.0.1\n"
                       "DisableViaHeader Yes\nLogLevel Critical\n";
    // No ConnectPort line: CONNECT may reach any port.
    if (credentials) conf += "BasicAuth " + credentials->first + " " + credentials->second + "\n";
    const std::string file = write_file(dir_, "tinyproxy.conf", conf);
    // -d keeps tinyproxy in the foreground, so the pid held by process_ is the proxy itself and
    // signals reach it.
    process_.emplace(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", file});
    if (!wait_until_listening(port_)) broken("tinyproxy did not start");
}

StunnelPeer::StunnelPeer(std::uint16_t forward_port, const std::string& cert_file, const std::string& key_file)
    : port_(free_port()) {
    // stunnel ends TLS on its own port and passes the plain bytes to forward_port. Running in the
    // foreground keeps it the direct child, and the empty pid setting means no pid file.
    const std::string conf = "foreground = yes\npid =\ndebug = 0\n[https-proxy]\naccept = 127.0.0.1:" +
                             std::to_string(port_) + "\nconnect = 127.0.0.1:" + std::to_string(forward_port) +
                             "\ncert = " + cert_file + "\nkey = " + key_file + "\n";
    const std::string file = write_file(dir_, "stunnel.conf", conf);
    process_.emplace(std::vector<std::string>{"/usr/bin/stunnel4", file});
    if (!wait_until_listening(port_)) broken("stunnel did not start");
}

WebSocketPeer::WebSocketPeer(std::optional<std::pair<std::string, std::string>> cert_and_key) {
    std::vector<std::string> argv{"/usr/bin/python3", testing_script("websocket_peer.py")};
    if (cert_and_key) argv.insert(argv.end(), {"--cert", cert_and_key->first, "--key", cert_and_key->second});
    process_.emplace(argv, true);
    // Waits without a limit, but a script that exits early closes its output, which gives an empty
    // result and the throw below.
    auto line = process_->read_line();
    if (!line || !line->starts_with("ready ")) broken("websocket server did not start");
    // The script picks the port: "ready 8123" leaves "8123" after the six characters of the
    // prefix.
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(6)));
}

}  // namespace zelq_common::testing
