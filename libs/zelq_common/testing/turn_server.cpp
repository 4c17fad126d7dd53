/*
 * Runs a real turnserver process for a test, from writing its configuration to removing its files.
 * The two start functions differ only in the settings they pass to launch, which makes a temporary
 * directory, picks a UDP port, writes the configuration, starts the process and returns once it
 * answers over STUN. The TurnServer object takes hold of the directory and the process as soon as
 * each exists, so a step that fails simply returns and the destructor ends and removes what was
 * made.
 */
#include "libs/zelq_common/testing/turn_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "libs/platform/paths.hpp"

namespace zelq_common::testing {

namespace {

constexpr const char* kTurnServer = "/usr/bin/turnserver";
constexpr auto kStartLimit = std::chrono::seconds(10);

// A descriptor closed on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A colon is enough to tell the two apart because `host` carries no port; whether the text is a
// real address is left to inet_pton.
bool is_ipv6(const std::string& host) { return host.find(':') != std::string::npos; }

// `host` (an IPv4 or IPv6 address, no brackets) with `port`; none when it is neither.
std::optional<sockaddr_storage> socket_address(const std::string& host, std::uint16_t port, socklen_t* length) {
    // Large enough for either family. `length` gets the size of the one actually filled in, which
    // bind and sendto need, and is written only on success.
    sockaddr_storage storage{};
    if (is_ipv6(host)) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
        a->sin6_port = htons(port);
        *length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
        a->sin_port = htons(port);
        *length = sizeof(sockaddr_in);
    }
    return storage;
}

std::uint16_t port_of(const sockaddr_storage& storage) {
    return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port)
                                         : ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

// Binds port 0 on `host` so that the kernel picks a free port, then reads it back. The socket
// closes on return, which leaves the port for the server to bind. This also fails early when
// `host` is not an address of this machine.
Result<std::uint16_t> free_udp_port(const std::string& host) {
    socklen_t length = 0;
    auto a = socket_address(host, 0, &length);
    if (!a) return fail(Error::invalid_input("not an IP address: " + host));
    Fd s{::socket(a->ss_family, SOCK_DGRAM, 0)};
    if (s.fd < 0) return fail(Error::from_errno(errno, "socket"));
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&*a), length) != 0) return fail(Error::from_errno(errno, "bind"));
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&*a), &length);
    return port_of(*a);
}

// The server is ready once it answers a STUN binding request.
bool answers_binding_request(const std::string& host, std::uint16_t port,
                             std::chrono::steady_clock::time_point deadline) {
    socklen_t length = 0;
    auto server = socket_address(host, port, &length);
    if (!server) return false;
    Fd s{::socket(server->ss_family, SOCK_DGRAM, 0)};
    if (s.fd < 0) return false;
    // A bare 20-byte header: binding request, length 0, the magic cookie, then a 12-byte
    // transaction id filled below with 56, 63 and so on up to 133. Resends repeat the same id.
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
    // A datagram sent before the server has bound its port is lost, so the request goes out again
    // after each wait of up to 100 ms. A failed send is simply retried the same way.
    while (std::chrono::steady_clock::now() < deadline) {
        ::sendto(s.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&*server), length);
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            std::array<std::uint8_t, 512> response{};
            // 0x0101 is a binding success, and 20 bytes is the smallest complete STUN message.
            if (::recv(s.fd, response.data(), response.size(), 0) >= 20 && response[0] == 0x01 && response[1] == 0x01)
                return true;
        }
    }
    return false;
}

}  // namespace

Result<std::unique_ptr<TurnServer>> TurnServer::start(std::string username, std::string password, std::string host) {
    // `host` serves as both the listening and the relay address. The values go in as plain text,
    // so none may contain a newline, which would begin another setting. The text is built before
    // `host` is moved from.
    auto settings = fmt::format("listening-ip={0}\nrelay-ip={0}\nlt-cred-mech\nuser={1}:{2}\n"
                                "realm=quorvane.test\nallow-loopback-peers\n",
                                host, username, password);
    return launch(std::move(host), settings);
}

Result<std::unique_ptr<TurnServer>> TurnServer::start_stun_ipv6() {
    return launch("::1", "listening-ip=::1\nstun-only\n");
}

Result<std::unique_ptr<TurnServer>> TurnServer::launch(std::string host, const std::string& settings) {
    std::unique_ptr<TurnServer> server(new TurnServer());
    server->host_ = std::move(host);
    std::string pattern = platform::paths().tmp + "/qv-turn-XXXXXX";
    // mkdtemp writes the real name over the X's in `pattern`. directory_ is set only afterwards,
    // so after a failure the destructor finds it empty and removes nothing.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno, "mkdtemp"));
    server->directory_ = pattern;
    auto port = free_udp_port(server->host_);
    if (!port) return fail(port.error());
    server->port_ = *port;

    const std::string config = server->directory_ + "/turnserver.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child reads it. The pid file and user database sit in this directory to keep concurrent
    // servers apart, and `settings` must end in a newline.
    std::ofstream(config) << fmt::format(
        "{}listening-port={}\nno-tls\nno-dtls\nno-tcp\nno-cli\nrelay-threads=1\n"
        "pidfile={}/turnserver.pid\nuserdb={}/turndb\nlog-file=stdout\nsimple-log\n",
        settings, server->port_, server->directory_, server->directory_);
    const std::string log = server->directory_ + "/turnserver.log";

    const pid_t parent = ::getpid();
    server->pid_ = ::fork();
    if (server->pid_ < 0) return fail(Error::from_errno(errno, "fork"));
    if (server->pid_ == 0) {
        // A test that dies without unwinding must not leave its server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. One that died between fork
        // and prctl shows as a changed parent id, so the child exits by itself.
        if (::getppid() != parent) ::_exit(127);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // If the log cannot be opened, the server still runs and writes to the inherited output.
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execl(kTurnServer, "turnserver", "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (!answers_binding_request(server->host_, server->port_, std::chrono::steady_clock::now() + kStartLimit))
        return fail(Error::timed_out(fmt::format("the TURN server did not start; see {}", log)));
    return server;
}

TurnServer::~TurnServer() {
    // A failed fork leaves -1 here, and kill would take that as every process it may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        // 0 means the child still runs; its pid, once reaped, or an error ends the loop. After 3
        // seconds SIGKILL follows, and the blocking wait then reaps it.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Done after the process has ended, so it no longer writes here. The error_code form reports a
    // failed removal without throwing out of the destructor.
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::string TurnServer::url() const { return fmt::format("turn:{}", address()); }

std::string TurnServer::address() const {
    return is_ipv6(host_) ? fmt::format("[{}]:{}", host_, port_) : fmt::format("{}:{}", host_, port_);
}

}  // namespace zelq_common::testing
