/*
 * Lists the interfaces that have a link-layer address by walking the records of getifaddrs and
 * keeping those whose address family is the platform's link-layer one. An installed override
 * answers before the system is asked.
 */
#include "libs/platform/network_interfaces.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <memory>

#include "libs/platform/hook.hpp"

#if defined(__linux__)
#include <linux/if_packet.h>
#include <net/if_arp.h>
#elif defined(__APPLE__)
#include <net/if_dl.h>
#endif

namespace platform {

namespace {

Hook<InterfaceList()>& hook() {
    static Hook<InterfaceList()> instance;
    return instance;
}

std::vector<std::uint8_t> link_address_of(const sockaddr* addr) {
    if (addr == nullptr) return {};
#if defined(__linux__)
    if (addr->sa_family != AF_PACKET) return {};
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(addr);
    // The kernel's length can exceed the 8 bytes this structure holds, so a 20-byte hardware
    // address is cut to its first 8.
    const auto len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    return {ll->sll_addr, ll->sll_addr + len};
#elif defined(__APPLE__)
    if (addr->sa_family != AF_LINK) return {};
    const auto* dl = reinterpret_cast<const sockaddr_dl*>(addr);
    // The interface name comes before the address in the same buffer; LLADDR skips it.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(LLADDR(dl));
    return {bytes, bytes + dl->sdl_alen};
#else
    return {};
#endif
}

}  // namespace

InterfaceList network_interfaces() {
    if (auto fake = hook().get()) return fake();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // Frees the list on every way out; names and addresses are copied into the result before that.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::vector<NetworkInterface> out;
    for (auto* it = list; it != nullptr; it = it->ifa_next) {
        auto address = link_address_of(it->ifa_addr);
        // An interface with IPv4, IPv6 and link-layer records appears three times in the list but
        // yields one entry.
        if (address.empty()) continue;  // one entry per interface: its link-layer record
        out.push_back({it->ifa_name != nullptr ? it->ifa_name : "", std::move(address)});
    }
    return out;
}

void set_network_interfaces_query(std::function<InterfaceList()> query) { hook().set(std::move(query)); }

}  // namespace platform
