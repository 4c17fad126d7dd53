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

// The loopback address of the family with `port`.
sockaddr_storage loopback(bool ipv6, std::uint16_t port, socklen_t* length) {
    sockaddr_storage storage{};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        *length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        *length = sizeof(sockaddr_in);
    }
    return storage;
}

std::uint16_t port_of(const sockaddr_storage& storage) {
    return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port)
                                         : ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

Result<std::uint16_t> free_udp_port(bool ipv6) {
    Fd s{::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)};
    if (s.fd < 0) return fail(Error::from_errno(errno, "socket"));
    socklen_t length = 0;
    auto a = loopback(ipv6, 0, &length);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), length) != 0) return fail(Error::from_errno(errno, "bind"));
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &length);
    return port_of(a);
}

// The server is ready once it answers a STUN binding request.
bool answers_binding_request(bool ipv6, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
    Fd s{::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)};
    if (s.fd < 0) return false;
    socklen_t length = 0;
    auto server = loopback(ipv6, port, &length);
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
    while (std::chrono::steady_clock::now() < deadline) {
        ::sendto(s.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), length);
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            std::array<std::uint8_t, 512> response{};
            if (::recv(s.fd, response.data(), response.size(), 0) >= 20 && response[0] == 0x01 && response[1] == 0x01)
                return true;
        }
    }
    return false;
}

}  // namespace

Result<std::unique_ptr<TurnServer>> TurnServer::start(std::string username, std::string password) {
    return launch(false, fmt::format("listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlt-cred-mech\nuser={}:{}\n"
                                     "realm=quorvane.test\nallow-loopback-peers\n",
                                     username, password));
}

Result<std::unique_ptr<TurnServer>> TurnServer::start_stun_ipv6() {
    return launch(true, "listening-ip=::1\nstun-only\n");
}

Result<std::unique_ptr<TurnServer>> TurnServer::launch(bool ipv6, const std::string& settings) {
    std::unique_ptr<TurnServer> server(new TurnServer());
    server->ipv6_ = ipv6;
    std::string pattern = platform::paths().tmp + "/qv-turn-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno, "mkdtemp"));
    server->directory_ = pattern;
    auto port = free_udp_port(ipv6);
    if (!port) return fail(port.error());
    server->port_ = *port;

    const std::string config = server->directory_ + "/turnserver.conf";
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
        if (::getppid() != parent) ::_exit(127);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::execl(kTurnServer, "turnserver", "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (!answers_binding_request(ipv6, server->port_, std::chrono::steady_clock::now() + kStartLimit))
        return fail(Error::timed_out(fmt::format("the TURN server did not start; see {}", log)));
    return server;
}

TurnServer::~TurnServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::string TurnServer::url() const { return fmt::format("turn:127.0.0.1:{}", port_); }

std::string TurnServer::address() const { return fmt::format("{}:{}", ipv6_ ? "[::1]" : "127.0.0.1", port_); }

}  // namespace zelq_common::testing
