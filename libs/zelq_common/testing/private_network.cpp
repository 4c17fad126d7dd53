#include "libs/zelq_common/testing/private_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/platform/tool.hpp"

namespace zelq_common::testing {

namespace {

constexpr std::array<const char*, 4> kIpPaths = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
constexpr std::uint32_t kRangeStart = (198u << 24) | (18u << 16);
constexpr std::uint32_t kBlocks = 1u << 15;  // the /30 blocks of a /15
constexpr std::uint32_t kTries = 64;
// The name of the veth end inside: the namespace is ours alone.
constexpr const char* kInnerLink = "veth0";

std::string dotted(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

// Whether an interface of this namespace other than `except_link` has an IPv4 address in the
// /30 at `base`.
bool block_taken(std::uint32_t base, const std::string& except_link) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return true;
    bool taken = false;
    for (ifaddrs* i = list; i != nullptr && !taken; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || except_link == i->ifa_name) continue;
        taken = (ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) & ~3u) == base;
    }
    ::freeifaddrs(list);
    return taken;
}

// Network namespaces are per thread: work that must happen inside one runs on a thread of
// its own, which leaves the caller's where it was.
template <class T>
T on_own_thread(const std::function<T()>& job) {
    std::optional<T> result;
    std::thread([&] { result.emplace(job()); }).join();
    return std::move(*result);
}

Result<platform::UniqueFd> new_namespace() {
    return on_own_thread<Result<platform::UniqueFd>>([]() -> Result<platform::UniqueFd> {
        if (::unshare(CLONE_NEWNET) != 0) return fail(Error::from_errno(errno, "unshare a network namespace"));
        platform::UniqueFd fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!fd) return fail(Error::from_errno(errno, "open the new network namespace"));
        return fd;
    });
}

Result<void> run_ip(const std::string& ip, const std::vector<std::string>& args) {
    auto out = platform::run_tool(ip, args);
    if (!out) return fail(Error::not_found(out.error().text));
    if (!out->status.success())
        return fail(Error::not_found(fmt::format("\"ip {}\" ended with {}: {}", fmt::join(args, " "),
                                                 out->status.display(), out->standard_error)));
    return {};
}

Result<void> run_ip_inside(int namespace_fd, const std::string& ip, const std::vector<std::vector<std::string>>& commands) {
    return on_own_thread<Result<void>>([&]() -> Result<void> {
        if (::setns(namespace_fd, CLONE_NEWNET) != 0) return fail(Error::from_errno(errno, "enter the network namespace"));
        for (const auto& args : commands) {
            if (auto ran = run_ip(ip, args); !ran) return ran;
        }
        return {};
    });
}

}  // namespace

Result<std::unique_ptr<PrivateNetwork>> PrivateNetwork::create() {
    if (::geteuid() != 0) return fail(Error::not_found("a network namespace of the test's own needs root"));
    std::unique_ptr<PrivateNetwork> network(new PrivateNetwork());
    for (const char* path : kIpPaths) {
        if (::access(path, X_OK) == 0) {
            network->ip_ = path;
            break;
        }
    }
    if (network->ip_.empty()) return fail(Error::not_found("iproute2's ip is not installed"));
    auto fd = new_namespace();
    if (!fd) return fail(Error::not_found(fd.error().text()));
    network->namespace_ = std::move(*fd);

    // Blocks and link names start from ones the process id picks, so that concurrent runs
    // rarely meet; where they do, the one that sees the other's block or name moves on.
    const std::string& ip = network->ip_;
    const std::string inside = fmt::format("/proc/{}/fd/{}", ::getpid(), network->namespace_fd());
    const std::uint32_t start = static_cast<std::uint32_t>(::getpid()) * 2654435761u;
    for (std::uint32_t i = 0; i < kTries; ++i) {
        const std::uint32_t base = kRangeStart + ((start + i) % kBlocks) * 4;
        if (block_taken(base, "")) continue;
        const std::string link = fmt::format("qvn{}b{}", ::getpid(), i);
        auto made = run_ip(ip, {"link", "add", link, "type", "veth", "peer", "name", kInnerLink, "netns", inside});
        if (!made && made.error().text().find("File exists") != std::string::npos) continue;
        if (!made) return fail(made.error());
        network->link_ = link;
        network->ours_ = dotted(base + 1);
        network->theirs_ = dotted(base + 2);
        // What the namespace sends anywhere but to us ends here, even where this machine routes.
        std::ofstream(fmt::format("/proc/sys/net/ipv4/conf/{}/forwarding", link)) << "0\n";
        if (auto ran = run_ip(ip, {"addr", "add", network->ours_ + "/30", "dev", link}); !ran) return fail(ran.error());
        if (block_taken(base, link)) {
            (void)run_ip(ip, {"link", "del", link});
            network->link_.clear();
            continue;
        }
        if (auto ran = run_ip(ip, {"link", "set", link, "up"}); !ran) return fail(ran.error());
        auto configured = run_ip_inside(network->namespace_fd(), ip,
                                        {{"addr", "add", network->theirs_ + "/30", "dev", kInnerLink},
                                         {"link", "set", "lo", "up"},
                                         {"link", "set", kInnerLink, "up"},
                                         {"route", "add", "default", "via", network->ours_}});
        if (!configured) return fail(configured.error());
        return network;
    }
    return fail(Error::not_found("no free /30 left in 198.18.0.0/15"));
}

PrivateNetwork::~PrivateNetwork() {
    // The link would go with the namespace too, but only once the kernel gets round to it;
    // its address and name are free at once this way.
    if (!link_.empty()) (void)platform::run_tool(ip_, {"link", "del", link_});
}

}  // namespace zelq_common::testing
