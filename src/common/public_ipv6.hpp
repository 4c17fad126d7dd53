#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace common {

using zelq_common::Result;
using zelq_common::runtime::Task;
using SocketAddress = boost::asio::ip::udp::endpoint;

// Between the starts of two probe runs.
inline constexpr std::chrono::seconds kIpv6ProbeInterval{60};
// The whole discovery phase.
inline constexpr std::uint64_t kIpv6DiscoveryLimitMs = 5'000;
// One STUN query, from its first request; longer than the discovery limit.
inline constexpr std::chrono::seconds kStunQueryTimeout{10};
inline constexpr std::chrono::seconds kStunRetransmitInterval{1};
inline constexpr std::size_t kStunReceiveBuffer = 256;
// The client name in the SOFTWARE attribute (20 ASCII characters).
inline constexpr std::string_view kStunSoftware = "Quorvane STUN client";
// The port of the resolver the local phase aims at.
inline constexpr std::uint16_t kIpv6ResolverPort = 53;

// The last public IPv6 address found (port 0) and when the last run passed the interval
// check. Nothing clears the address: a run that finds nothing keeps the earlier one.
struct PublicIpv6 {
    std::mutex lock;
    std::optional<SocketAddress> address;
    std::optional<platform::MonotonicTime> last_probe;
};

namespace detail {
PublicIpv6& public_ipv6();
}  // namespace detail

inline constexpr zelq_common::config::Lazy<PublicIpv6> PUBLIC_IPV6{&detail::public_ipv6};

// A spawned discovery phase.
class DiscoveryTask {
public:
    static DiscoveryTask spawn(boost::asio::any_io_executor executor, Task<void> task);
    // Waits for the task's end, however it ended.
    Task<void> join();

private:
    explicit DiscoveryTask(std::shared_ptr<zelq_common::runtime::Watch<bool>> done) : done_(std::move(done)) {}
    std::shared_ptr<zelq_common::runtime::Watch<bool>> done_;
};

// The probe thread: the interval check and the local phase, then the discovery phase to its
// end, on a private runtime.
void public_ipv6_thread();

// The interval check, then the local phase (the source address the system picks towards a
// public IPv6 resolver), then the spawned discovery phase; none when the interval check
// refused the run.
Task<std::optional<DiscoveryTask>> probe_public_ipv6();

// Asks every STUN server of the probe environment at once; the first answer wins and is
// stored with port 0, within kIpv6DiscoveryLimitMs.
Task<void> discover_public_ipv6();

// The address one STUN server ("host:port") reports for this machine over IPv6.
Task<Result<std::pair<std::string, SocketAddress>>> stun_ipv6_query(std::string server);

// A global unicast address (2000::/3): the only local source address that counts as public.
bool is_public_ipv6(const boost::asio::ip::address& address);

}  // namespace common
