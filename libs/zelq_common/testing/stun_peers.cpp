/*
 * Builds STUN messages byte by byte and runs a UDP peer on [::1] that answers through a test's
 * script. A success reply grows from the inside out: the address value is encoded, framed as an
 * attribute, then put behind a header. The transaction id ties a reply to its request, so a script
 * takes it from the request and passes it to the builders. The peer's thread shares the socket,
 * the script and two atomics with its owner until the destructor joins it.
 */
#include "libs/zelq_common/testing/stun_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace zelq_common::testing {

namespace {

// High byte first, as STUN's 16-bit fields are sent: 0x2112 becomes 0x21, 0x12.
void put16(StunBytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// STUN's fixed magic cookie: part of each header and the first four bytes of the XOR mask.
constexpr std::array<std::uint8_t, 4> kCookie{0x21, 0x12, 0xA4, 0x42};

// Binds port 0, so the kernel picks a free one, which getsockname then reports. On failure the
// descriptor is empty and `port` is untouched; `port` may be null.
platform::UniqueFd bound_ipv6_loopback_socket(std::uint16_t* port) {
    platform::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return platform::UniqueFd();
    socklen_t length = sizeof at;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length);
    if (port != nullptr) *port = ntohs(at.sin6_port);
    return fd;
}

}  // namespace

StunBytes stun_attribute(std::uint16_t type, std::span<const std::uint8_t> value) {
    StunBytes out;
    put16(out, type);
    // The length leaves out the padding: a 5-byte value is announced as 5 but takes 12 bytes with
    // its header and three zeros.
    put16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) out.push_back(0);
    return out;
}

StunBytes stun_address_value(const stun::Address& address, const stun::TransactionId& id, bool xored) {
    // An all-zero mask leaves values as they are, so one path serves both forms. When xored, port
    // 1080 (0x0438) becomes 0x252A, and an IPv4 address meets only the cookie, while an IPv6 one
    // also meets the id.
    std::array<std::uint8_t, 16> mask{};
    if (xored) {
        std::copy(kCookie.begin(), kCookie.end(), mask.begin());
        std::copy(id.begin(), id.end(), mask.begin() + 4);
    }
    StunBytes out{0x00, static_cast<std::uint8_t>(address.address().is_v4() ? 0x01 : 0x02)};
    put16(out, static_cast<std::uint16_t>(address.port() ^ ((mask[0] << 8) | mask[1])));
    if (address.address().is_v4()) {
        const auto bytes = address.address().to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) out.push_back(static_cast<std::uint8_t>(bytes[i] ^ mask[i]));
    } else {
        const auto bytes = address.address().to_v6().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) out.push_back(static_cast<std::uint8_t>(bytes[i] ^ mask[i]));
    }
    return out;
}

StunBytes stun_message(std::uint16_t type, const stun::TransactionId& id, std::span<const std::uint8_t> attributes) {
    StunBytes out;
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(attributes.size()));
    out.insert(out.end(), kCookie.begin(), kCookie.end());
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

StunBytes stun_success(const stun::TransactionId& id, const stun::Address& address) {
    const auto attribute = stun_attribute(stun::kXorMappedAddress, stun_address_value(address, id, true));
    return stun_message(stun::kBindingSuccess, id, attribute);
}

stun::TransactionId stun_transaction_id(std::span<const std::uint8_t> request) {
    stun::TransactionId id{};
    if (request.size() >= 20) std::copy_n(request.begin() + 8, id.size(), id.begin());
    return id;
}

bool ipv6_loopback_available() { return static_cast<bool>(bound_ipv6_loopback_socket(nullptr)); }

ScriptedUdpPeer::ScriptedUdpPeer(Script script) : script_(std::move(script)) {
    fd_ = bound_ipv6_loopback_socket(&port_);
    // Throwing here leaves no thread behind, since it starts only after the bind.
    if (!fd_) throw std::runtime_error("cannot bind a UDP socket on [::1]");
    thread_ = std::thread([this] { serve(); });
}

ScriptedUdpPeer::~ScriptedUdpPeer() {
    // The thread sees this within about 20 ms unless the script is still running, and must be
    // joined before the members it uses go.
    stop_ = true;
    thread_.join();
}

std::string ScriptedUdpPeer::server() const { return fmt::format("[::1]:{}", port_); }

void ScriptedUdpPeer::serve() {
    std::array<std::uint8_t, 2048> buffer{};
    while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        sockaddr_in6 from{};
        socklen_t length = sizeof from;
        const auto size = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (size < 0) continue;
        // Counted before the script runs, so a client holding a reply finds its request in
        // requests().
        ++requests_;
        // The script runs on this thread, so state it shares with the test needs its own locking.
        // Its span points into `buffer` and holds only during the call; an empty result sends
        // nothing, like a lost reply.
        for (const auto& reply : script_(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(size))))
            ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

}  // namespace zelq_common::testing
