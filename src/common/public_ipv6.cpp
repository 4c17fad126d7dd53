/*
 * Finds this machine's public IPv6 address in two phases and keeps it in PUBLIC_IPV6, whose lock
 * guards both the address and the interval stamp. The local phase asks the system for its source
 * address; the discovery phase then runs one STUN query per server as coroutines on the same
 * executor. These report into a shared Race, which the waiting coroutine polls after every change
 * until there is an answer, a total failure or the time limit. A STUN answer replaces whatever the
 * local phase stored.
 */
#include "src/common/public_ipv6.hpp"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/resolver.hpp"
#include "libs/zelq_common/src/stun.hpp"
#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/src/timer.hpp"
#include "src/common/log_target.hpp"
#include "src/common/probe_environment.hpp"

namespace common {

namespace {

namespace asio = boost::asio;
namespace stun = zelq_common::stun;
namespace timer = zelq_common::timer;
using asio::ip::udp;
using zelq_common::Error;
using zelq_common::ErrorKind;
using zelq_common::fail;
using zelq_common::byte_stream::io_error;
using StunAnswer = std::pair<std::string, SocketAddress>;

constexpr std::string_view kStunScheme = "stun:";

std::string address_text(const SocketAddress& address) {
    return zelq_common::tcp::endpoint_text(zelq_common::tcp::Endpoint(address.address(), address.port()));
}

void store_address(const SocketAddress& found) {
    std::lock_guard guard(PUBLIC_IPV6->lock);
    PUBLIC_IPV6->address = SocketAddress(found.address(), 0);
}

SocketAddress without_port(const SocketAddress& address) { return SocketAddress(address.address(), 0); }

// The interval check and its stamp, in one critical section.
bool pass_interval_check(platform::MonotonicTime now) {
    // The lock covers both the check and the stamp, so two threads arriving together cannot both
    // pass.
    std::lock_guard guard(PUBLIC_IPV6->lock);
    if (PUBLIC_IPV6->last_probe && now - *PUBLIC_IPV6->last_probe < kIpv6ProbeInterval) return false;
    // Stamped before the probe does any work, so a run that fails uses up its interval too. After
    // a run at 0 s, a call at 59 s is refused and leaves the stamp alone, and one at 60 s passes.
    PUBLIC_IPV6->last_probe = now;
    return true;
}

// The source address the system picks towards `resolver`: a connected UDP socket fixes its
// peer without sending anything.
Result<SocketAddress> local_source_address(const asio::any_io_executor& executor, const std::string& resolver) {
    boost::system::error_code ec;
    // Only an IPv6 literal is accepted here; a host name ends in an error, as no lookup is made.
    const auto target = asio::ip::make_address_v6(resolver, ec);
    if (ec) return fail(io_error(ec));
    udp::socket socket(executor);
    socket.open(udp::v6(), ec);
    // Each step runs only if the one before it succeeded, so `ec` still holds the first failure
    // when it is checked below.
    if (!ec) socket.bind(SocketAddress(asio::ip::address_v6::any(), 0), ec);
    if (!ec) socket.connect(SocketAddress(target, kIpv6ResolverPort), ec);
    if (ec) return fail(io_error(ec));
    // Read after the connect, because until then the socket is bound to the unspecified address
    // and has no particular source to report.
    auto local = socket.local_endpoint(ec);
    if (ec) return fail(io_error(ec));
    return local;
}

// Joining matters because the private runtime is dropped when this task ends, and the spawned
// discovery phase runs on that runtime.
Task<void> probe_and_discover() {
    auto discovery = co_await probe_public_ipv6();
    if (discovery) co_await discovery->join();
}

// ---------------------------------------------------------------------------------------
// One STUN query

bool is_ipv4(const asio::ip::address& address) { return address.is_v4() || address.to_v6().is_v4_mapped(); }

// Rounds up, so a wait never ends before `at`: 1.2 ms left gives 2, and 0.4 ms gives 1 rather than
// a zero wait that would make the caller's loop spin. A moment already past gives 0, which keeps a
// negative difference out of the unsigned result.
std::uint64_t millis_until(platform::MonotonicTime now, platform::MonotonicTime at) {
    if (at <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now);
    return static_cast<std::uint64_t>(left.count());
}

// Takes the first IPv6 endpoint in the resolver's order and passes over IPv4 ones. A name with
// only IPv4 addresses therefore ends as NotFound.
Task<Result<SocketAddress>> first_ipv6_address(const std::string& server) {
    const auto parts = zelq_common::tcp::split_target(server);
    if (!parts) co_return fail(ErrorKind::InvalidInput, fmt::format("invalid STUN server address: {}", server));
    auto found = co_await zelq_common::resolver::resolve(parts->host, parts->port);
    if (!found) co_return fail(found.error());
    for (const auto& endpoint : *found) {
        if (endpoint.address().is_v6()) co_return SocketAddress(endpoint.address(), endpoint.port());
    }
    co_return fail(ErrorKind::NotFound, fmt::format("Failed to resolve STUN ipv6 server address: {}", server));
}

using ReceiveBuffer = std::array<std::uint8_t, kStunReceiveBuffer>;

// Errors come back as values through as_tuple instead of being thrown. `buffer` and `sender` are
// references into the caller's frame and must outlive the receive.
Task<Result<std::size_t>> receive_datagram(udp::socket& socket, ReceiveBuffer& buffer, SocketAddress& sender) {
    auto [ec, size] = co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(io_error(ec));
    co_return size;
}

// One Binding transaction: the request goes out at once and again every second until an
// answer of this transaction comes from the server, for at most kStunQueryTimeout.
Task<Result<SocketAddress>> binding_transaction(udp::socket& socket, const SocketAddress& server,
                                                timer::Timers& timers) {
    // One id and one encoded request serve all the retransmissions, so a late answer to an earlier
    // copy still matches.
    const auto id = stun::new_transaction_id();
    const auto request = stun::binding_request(id, kStunSoftware);
    const auto give_up = timers.clock().monotonic_now() + kStunQueryTimeout;
    auto next_send = timers.clock().monotonic_now();
    ReceiveBuffer buffer{};
    for (;;) {
        const auto now = timers.clock().monotonic_now();
        // Checked before sending, so nothing goes out once the time is up. With sends on schedule
        // at 0, 1, ... 9 s, the tenth is the last and the pass at 10 s gives up.
        if (now >= give_up) co_return fail(Error::timed_out("STUN Binding transaction timed out"));
        if (now >= next_send) {
            auto [ec, sent] = co_await socket.async_send_to(asio::buffer(request), server,
                                                            asio::as_tuple(asio::use_awaitable));
            if (ec) co_return fail(io_error(ec));
            // Advances from the planned time and not from `now`, so small delays do not add up
            // over the retransmissions.
            next_send += kStunRetransmitInterval;
            continue;
        }
        SocketAddress sender;
        auto receiving = receive_datagram(socket, buffer, sender);
        // Waits for whichever comes first, the next send or the end of the query. At 9.3 s into
        // the query both are due at 10 s, so the wait is 700 ms.
        auto received = co_await timer::timeout(timers, millis_until(now, std::min(next_send, give_up)),
                                                std::move(receiving));
        if (!received) {
            // A deadline here only means it is time to send again or to give up, which the top of
            // the loop decides. Other receive errors end the query.
            if (zelq_common::is_deadline(received.error())) continue;
            co_return fail(received.error());
        }
        // A datagram from another address or port is ignored without ending the query. Neither
        // `next_send` nor `give_up` moves, so stray traffic cannot prolong the wait.
        if (sender != server) continue;
        // Only the received bytes are decoded, since the rest of the buffer may hold an earlier
        // datagram. A malformed message from the server itself ends the query.
        auto answer = stun::decode(std::span<const std::uint8_t>(buffer.data(), *received));
        if (!answer) co_return fail(answer.error());
        if (answer->transaction_id != id) continue;
        if (answer->type != stun::kBindingSuccess)
            co_return fail(ErrorKind::InvalidData,
                           fmt::format("STUN server answered with message type 0x{:04x}", answer->type));
        auto reported = answer->reported();
        if (!reported) co_return fail(ErrorKind::InvalidData, "STUN response without a mapped address");
        co_return *reported;
    }
}

// ---------------------------------------------------------------------------------------
// The parallel wait of the discovery phase

// What the queries and the limit report, polled by the waiting task: results in list order
// first, then the failures, then the limit.
struct Race {
    // Both vectors get their full size here, one element per server, and an index means the same
    // server in each.
    explicit Race(std::size_t count) : outcomes(count), stops(count) {}

    // Must be called after the result fields are written, because the waiting task reads them as
    // soon as it wakes.
    void changed() { changes.send(++version); }

    std::vector<std::optional<Result<StunAnswer>>> outcomes;
    std::size_t failed = 0;
    // The failure that finished last, whatever its place in the list.
    std::optional<Error> last_error;
    bool limit_passed = false;
    std::uint64_t version = 0;
    zelq_common::runtime::Watch<std::uint64_t> changes{0};
    std::vector<asio::cancellation_signal> stops;
    asio::cancellation_signal stop_limit;
};

// Holding the Race by shared_ptr keeps it alive for a query that is still unwinding after
// first_answer has returned.
Task<void> run_query(std::shared_ptr<Race> race, std::size_t index, std::string server) {
    auto outcome = co_await stun_ipv6_query(std::move(server));
    if (!outcome) {
        ++race->failed;
        // Copied before the outcome is moved into its slot below.
        race->last_error = outcome.error();
    }
    race->outcomes[index] = std::move(outcome);
    race->changed();
}

Task<void> run_limit(std::shared_ptr<Race> race, timer::Timers& timers, platform::MonotonicTime deadline) {
    co_await timers.wait_until(deadline);
    race->limit_passed = true;
    race->changed();
}

struct DiscoveryOutcome {
    std::optional<StunAnswer> found;
    std::optional<Error> error;  // every query failed; neither: the limit passed
};

// Looks at the recorded state only, so it can be called at any moment. If servers 0 and 2 have
// both answered by then, server 0 wins. An answer also beats a limit that passed before the
// waiting task woke. With an empty server list the failure count matches at once (0 == 0), giving
// NotFound instead of a wait for the limit.
std::optional<DiscoveryOutcome> poll(const Race& race) {
    for (const auto& outcome : race.outcomes) {
        if (outcome && *outcome) return DiscoveryOutcome{**outcome, std::nullopt};
    }
    if (race.failed == race.outcomes.size()) {
        return DiscoveryOutcome{std::nullopt,
                                race.last_error.value_or(Error(ErrorKind::NotFound, "no STUN server to ask"))};
    }
    if (race.limit_passed) return DiscoveryOutcome{};
    return std::nullopt;
}

Task<DiscoveryOutcome> first_answer(const std::vector<std::string>& servers, timer::Timers& timers) {
    auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(servers.size());
    // Subscribed before anything is spawned, so that no report can come ahead of the subscription.
    auto changes = race->changes.subscribe();
    const auto deadline = zelq_common::deadline_after(timers.clock().monotonic_now(), kIpv6DiscoveryLimitMs);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // Each query gets its own cancellation slot, through which the losers are stopped once the
        // race is decided.
        asio::co_spawn(executor, run_query(race, i, servers[i]),
                       asio::bind_cancellation_slot(race->stops[i].slot(), asio::detached));
    }
    asio::co_spawn(executor, run_limit(race, timers, deadline),
                   asio::bind_cancellation_slot(race->stop_limit.slot(), asio::detached));
    std::optional<DiscoveryOutcome> outcome;
    while (!(outcome = poll(*race))) {
        // If the watch reports no further changes, the loop ends with an empty outcome, which the
        // caller treats like a passed limit.
        if (!co_await changes.changed()) break;
    }
    // The queries still running are dropped, and their sockets close.
    for (auto& stop : race->stops) stop.emit(asio::cancellation_type::terminal);
    // Without this the limit task would sleep on for the rest of the five seconds after an early
    // answer.
    race->stop_limit.emit(asio::cancellation_type::terminal);
    co_return outcome.value_or(DiscoveryOutcome{});
}

}  // namespace

namespace detail {

PublicIpv6& public_ipv6() {
    // Allocated once and never destroyed, so a probe thread still running at process exit finds
    // the lock and the address intact.
    static auto* instance = new PublicIpv6();
    return *instance;
}

}  // namespace detail

DiscoveryTask DiscoveryTask::spawn(asio::any_io_executor executor, Task<void> task) {
    auto done = std::make_shared<zelq_common::runtime::Watch<bool>>(false);
    // The handler runs whether the task returned or threw, and it drops the exception. It shares
    // ownership of the watch, so the DiscoveryTask may be discarded before the task ends.
    asio::co_spawn(executor, std::move(task), [done](std::exception_ptr) { done->send(true); });
    return DiscoveryTask(std::move(done));
}

Task<void> DiscoveryTask::join() {
    auto done = done_->subscribe();
    // The current value is tested before waiting, so joining a task that has already ended returns
    // at once.
    while (!done.borrow()) {
        if (!co_await done.changed()) co_return;
    }
}

void public_ipv6_thread() { run_on_own_runtime(probe_and_discover()); }

Task<std::optional<DiscoveryTask>> probe_public_ipv6() {
    const auto environment = probe_environment();
    if (!pass_interval_check(environment.timers->clock().monotonic_now())) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    // The local phase is only a shortcut: an error is logged, a non-public source such as a
    // link-local address is passed over, and discovery starts in either case.
    if (auto local = local_source_address(executor, environment.ipv6_resolver); !local) {
        ZLOG_WARN(kLogTarget, "Failed to bind IPv6 socket: {}", local.error().text());
    } else if (is_public_ipv6(local->address())) {
        store_address(*local);
        ZLOG_DEBUG(kLogTarget, "Found public IPv6 address locally: {}", address_text(without_port(*local)));
    }
    // Spawned and not awaited, so the caller gets the handle while the queries are still running
    // and chooses whether to join.
    co_return DiscoveryTask::spawn(executor, discover_public_ipv6());
}

Task<void> discover_public_ipv6() {
    const auto environment = probe_environment();
    std::vector<std::string> servers;
    for (const auto& url : environment.stun_servers) {
        // "stun:host:3478" becomes "host:3478", the form stun_ipv6_query expects. Entries with
        // another scheme are skipped.
        if (url.starts_with(kStunScheme)) servers.push_back(url.substr(kStunScheme.size()));
    }
    const auto outcome = co_await first_answer(servers, *environment.timers);
    if (outcome.found) {
        const auto& [server, address] = *outcome.found;
        store_address(address);
        ZLOG_DEBUG(kLogTarget, "Found public IPv6 address via STUN server {}: {}", server,
                   address_text(without_port(address)));
    } else if (outcome.error) {
        ZLOG_ERROR(kLogTarget, "Failed to get public IPv6 address: {}", outcome.error->text());
    } else {
        ZLOG_WARN(kLogTarget, "No STUN server answered for IPv6 within {}ms", kIpv6DiscoveryLimitMs);
    }
}

Task<Result<StunAnswer>> stun_ipv6_query(std::string server) {
    // The environment copy is a temporary that dies on this line; the Timers object it points to
    // lives elsewhere and must outlast the query.
    timer::Timers& timers = *probe_environment().timers;
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // Opened before the name lookup, so a system without IPv6 sockets fails here with no DNS
    // traffic. The socket belongs to this coroutine's frame and closes with it, also on
    // cancellation.
    socket.open(udp::v6(), ec);
    if (!ec) socket.bind(SocketAddress(asio::ip::address_v6::any(), 0), ec);
    if (ec) co_return fail(io_error(ec));
    auto target = co_await first_ipv6_address(server);
    if (!target) co_return fail(target.error());
    auto reported = co_await binding_transaction(socket, *target, timers);
    if (!reported) co_return fail(reported.error());
    // IPv4-mapped addresses (::ffff:a.b.c.d) are refused as well, although their type is IPv6.
    if (is_ipv4(reported->address()))
        co_return fail(ErrorKind::InvalidData,
                       fmt::format("STUN server returned non-IPv6 address: {}", address_text(*reported)));
    co_return StunAnswer{std::move(server), *reported};
}

bool is_public_ipv6(const asio::ip::address& address) {
    // The mask keeps the top three bits, which must be 001: first bytes 0x20 to 0x3F pass, while
    // fe80:: and fd00:: both give 0xE0 and ::1 gives 0. The is_v6 test has to come first, because
    // to_v6 throws for an IPv4 address.
    return address.is_v6() && (address.to_v6().to_bytes()[0] & 0xE0) == 0x20;
}

}  // namespace common
