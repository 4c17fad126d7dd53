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

Result<sockaddr_in> socket_address(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        return fail(Error::invalid_input("not an IPv4 address: " + address));
    a.sin_port = htons(port);
    return a;
}

Result<std::uint16_t> free_udp_port(const std::string& address) {
    Fd s{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (s.fd < 0) return fail(Error::from_errno(errno, "socket"));
    auto a = socket_address(address, 0);
    if (!a) return fail(a.error());
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&*a), sizeof *a) != 0) return fail(Error::from_errno(errno, "bind"));
    socklen_t length = sizeof *a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&*a), &length);
    return ntohs(a->sin_port);
}

// The server is ready once it answers a STUN binding request.
bool answers_binding_request(sockaddr_in server, std::chrono::steady_clock::time_point deadline) {
    Fd s{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (s.fd < 0) return false;
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
    while (std::chrono::steady_clock::now() < deadline) {
        ::sendto(s.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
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

Result<std::unique_ptr<TurnServer>> TurnServer::start(std::string username, std::string password,
                                                     std::string address) {
    std::unique_ptr<TurnServer> server(new TurnServer());
    server->address_ = std::move(address);
    std::string pattern = platform::paths().tmp + "/qv-turn-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno, "mkdtemp"));
    server->directory_ = pattern;
    auto port = free_udp_port(server->address_);
    if (!port) return fail(port.error());
    server->port_ = *port;

    const std::string config = server->directory_ + "/turnserver.conf";
    std::ofstream(config) << fmt::format(
        "listening-ip={0}\nrelay-ip={0}\nlistening-port={1}\nlt-cred-mech\nuser={2}:{3}\n"
        "realm=quorvane.test\nallow-loopback-peers\nno-tls\nno-dtls\nno-tcp\nno-cli\nrelay-threads=1\n"
        "pidfile={4}/turnserver.pid\nuserdb={4}/turndb\nlog-file=stdout\nsimple-log\n",
        server->address_, server->port_, username, password, server->directory_);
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
    if (!answers_binding_request(*socket_address(server->address_, server->port_),
                                 std::chrono::steady_clock::now() + kStartLimit))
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

std::string TurnServer::url() const { return fmt::format("turn:{}:{}", address_, port_); }

}  // namespace zelq_common::testing
