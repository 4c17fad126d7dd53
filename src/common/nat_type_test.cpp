/*
 * Finds out how the NAT in front of this machine maps ports and keeps the answer in the
 * configuration. nat_type_test_thread repeats run_nat_type_test, which sends the same request over
 * two connections from one local address to two server ports and compares the ports the server
 * saw. The answers are read through next_rendezvous_message and may also bring a new server list,
 * which is checked before it is stored. Clock, timers, sleeper and thread starter come from the
 * probe environment.
 */
#include "src/common/nat_type_test.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/socket_client.hpp"
#include "libs/zelq_common/src/timer.hpp"
#include "src/common/log_target.hpp"
#include "src/common/probe_environment.hpp"
#include "src/common/public_ipv6.hpp"
#include "src/ipc/client_queries.hpp"

namespace common {

std::atomic<bool> NAT_TEST_RUNNING{false};

namespace {

namespace config = zelq_common::config;
namespace rendezvous = zelq_common::rendezvous;
namespace socket_client = zelq_common::socket_client;
namespace timer = zelq_common::timer;
using rendezvous::NatType;
using zelq_common::stream::Stream;

void store_nat_type(NatType type) { config::set_nat_type(static_cast<std::int32_t>(type)); }

// Clears NAT_TEST_RUNNING on every way out of the thread.
struct RunningFlag {
    RunningFlag() = default;
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
    ~RunningFlag() { NAT_TEST_RUNNING.store(false); }
};

// A duration as "1.5s", "12.25ms", "3µs" or "80ns": the largest unit that is at least 1, the
// fraction without trailing zeros.
std::string elapsed_text(std::chrono::nanoseconds elapsed) {
    struct Unit {
        std::int64_t nanos;
        int digits;
        std::string_view name;
    };
    static constexpr std::array<Unit, 3> kUnits{{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}}};
    // A negative duration is shown as "0ns".
    const std::int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
    for (const auto& unit : kUnits) {
        if (ns < unit.nanos) continue;
        std::string text = std::to_string(ns / unit.nanos);
        // The zero padding keeps the fraction's place value: 1'005'000'000 ns leaves "005000000",
        // trimmed to "005" for "1.005s". Without it the result would read "1.5s".
        std::string fraction = fmt::format("{:0{}}", ns % unit.nanos, unit.digits);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) text += "." + fraction;
        return text + std::string(unit.name);
    }
    return fmt::format("{}ns", ns);
}

// The list rides on an unauthenticated connection: a bad entry keeps the whole list (and its
// serial) out of the configuration.
void apply_server_list(const rendezvous::ServerListUpdate& update, std::string_view target) {
    const auto& servers = update.rendezvous_servers();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (!is_plain_server_text(servers[i])) {
            ZLOG_WARN(kLogTarget,
                      "Ignored the server list of the nat response from {}: entry {} is not a plain host or "
                      "host:port text",
                      target, i + 1);
            return;
        }
    }
    // The comma that joins the entries is not among the characters is_plain_server_text admits, so
    // one entry cannot turn into two. Both writes wait until the loop has passed every entry.
    config::set_option("rendezvous-servers", fmt::format("{}", fmt::join(servers, ",")));
    config::set_serial(update.serial());
}

rendezvous::RendezvousEnvelope nat_probe_request() {
    rendezvous::NatProbeRequest request;
    request.set_serial(config::get_serial());
    rendezvous::RendezvousEnvelope envelope;
    envelope.set_nat_probe_request(std::move(request));
    return envelope;
}

// One connection of the test, from `local` when it is set (else it is set to this
// connection's address): the port the server saw, 0 for an answer without one, none for no
// answer. The connection is closed on return, so the next one can take over its address.
Task<Result<std::optional<std::int32_t>>> ask_for_port(const std::string& target,
                                                       std::optional<socket_client::Endpoint>& local,
                                                       const rendezvous::RendezvousEnvelope& request,
                                                       timer::Timers& timers) {
    // On the second call `local` is already set, which makes this connection leave from the same
    // address and port as the first; the comparison of ports depends on that.
    auto connecting = socket_client::connect_tcp_local(target, local, kNatTimeoutMs);
    auto connected = co_await timer::timeout(timers, kNatTimeoutMs, std::move(connecting));
    if (!connected) co_return zelq_common::fail(connected.error());
    Stream stream = std::move(*connected);
    if (!local) {
        local = stream.local_addr();
        config::set_option("local-ip-addr", local->address().to_string());
    }
    if (auto sent = co_await stream.send(request); !sent) co_return zelq_common::fail(sent.error());
    auto answer = co_await next_rendezvous_message(stream, std::nullopt);
    // Silence is kept apart from port 0: the caller stops asking after silence, but goes on to the
    // next target after an answer without a port.
    if (!answer) co_return std::nullopt;
    std::int32_t port = 0;
    if (const auto* response = answer->nat_probe_response()) {
        ZLOG_DEBUG(kLogTarget, "Got nat response from {}: port={}", target, response->port());
        port = response->port();
        if (response->has_server_list()) apply_server_list(response->server_list(), target);
    }
    co_return port;
}

}  // namespace

void retest_network_on_mode_change(bool was_direct) {
    // A settings change that leaves the state as it was starts no thread.
    if (ipc::direct_network_enabled() == was_direct) return;
    const auto environment = probe_environment();
    environment.start_thread(public_ipv6_thread, kProbeStackSize);
    environment.start_thread(nat_type_test_thread, kProbeStackSize);
}

void nat_type_test_thread() {
    // The exchange claims the flag in one step. A second thread leaves before RunningFlag exists,
    // so it cannot clear the flag of the thread at work.
    if (NAT_TEST_RUNNING.exchange(true)) return;
    RunningFlag running;
    // What the user-side process reports is stored on the way; the answer itself is not needed.
    if (!run_on_own_runtime(ipc::fetch_socks_ws_over_ipc())) return;
    // The environment copy is a temporary, so the sleeper it points to has to outlive this loop.
    platform::Sleeper& sleeper = *probe_environment().sleeper;
    std::chrono::seconds pause{0};
    for (;;) {
        // Read before every run: a proxy or WebSocket routing may have come in meanwhile.
        if (!ipc::direct_network_enabled()) {
            store_nat_type(NatType::SYMMETRIC);
            return;
        }
        auto outcome = run_on_own_runtime(run_nat_type_test());
        // An empty outer result means the run gave no outcome at all; the thread ends instead of
        // trying again.
        if (!outcome) return;
        if (!*outcome) {
            ZLOG_ERROR(kLogTarget, "test nat: {}", outcome->error().text());
        } else if (**outcome) {
            return;
        }
        // A type already in the configuration, for example from an earlier run, ends the loop even
        // when this run failed; 0 stands for not known yet.
        if (config::get_nat_type() != 0) return;
        pause = next_nat_pause(pause);
        sleeper.sleep_for(pause);
    }
}

Task<Result<bool>> run_nat_type_test() {
    timer::Timers& timers = *probe_environment().timers;
    ZLOG_INFO(kLogTarget, "Testing nat ...");
    const auto start = timers.clock().monotonic_now();
    const std::string first = config::get_rendezvous_server();
    // For a server on port 5000 the targets are ports 5000 and 4999.
    const std::array<std::string, 2> targets{first, socket_client::increase_port(first, -1)};
    // Built once, so both connections send the same serial even if the first answer stores a newer
    // one.
    const auto request = nat_probe_request();

    std::array<std::int32_t, 2> ports{0, 0};
    std::optional<socket_client::Endpoint> local;
    for (std::size_t attempt = 0; attempt < targets.size(); ++attempt) {
        auto answered = co_await ask_for_port(targets[attempt], local, request, timers);
        if (!answered) co_return zelq_common::fail(answered.error());
        // The unanswered port stays 0, which makes the check below report false without storing a
        // type.
        if (!*answered) break;
        ports[attempt] = **answered;
    }
    if (ports[0] <= 0 || ports[1] <= 0) co_return false;
    // A NAT that shows one local address under the same port to both targets is ASYMMETRIC, for
    // example 40001 and 40001; 40001 and 40002 give SYMMETRIC.
    const NatType type = ports[0] == ports[1] ? NatType::ASYMMETRIC : NatType::SYMMETRIC;
    store_nat_type(type);
    ZLOG_INFO(kLogTarget, "Tested nat type: {} in {}", rendezvous::to_string(type),
              elapsed_text(timers.clock().monotonic_now() - start));
    co_return true;
}

Task<std::optional<rendezvous::RendezvousEnvelope>> next_rendezvous_message(Stream& stream,
                                                                           std::optional<std::uint64_t> timeout_ms) {
    const std::uint64_t limit = timeout_ms.value_or(kNatTimeoutMs);
    timer::Timers& timers = *probe_environment().timers;
    // The limit applies to each read, so with the default of 18 seconds a key-exchange offer
    // followed by silence can take up to 36 seconds.
    for (int read = 0; read < 2; ++read) {
        auto receiving = stream.next();
        auto frame = co_await timer::timeout(timers, limit, std::move(receiving));
        // The outer result is empty on a timeout, the inner one at the end of the stream.
        if (!frame || !*frame) co_return std::nullopt;
        auto envelope = rendezvous::RendezvousEnvelope::parse_from_bytes((*frame)->span());
        if (!envelope) co_return std::nullopt;
        if (envelope->payload_case() == rendezvous::Payload::KeyExchangeMessage) continue;
        co_return std::move(*envelope);
    }
    co_return std::nullopt;
}

std::chrono::seconds next_nat_pause(std::chrono::seconds pause) {
    // Starting from 0 this gives 1, 3, 7, 15 and so on up to 255; the next value, 511, is cut to
    // 300 and stays there.
    const auto next = 2 * pause + std::chrono::seconds(1);
    return next < kMaxNatPause ? next : kMaxNatPause;
}

// Looks at length and characters only, not at how they are arranged. A space, comma, slash or "@"
// is refused, and so is any byte outside ASCII.
bool is_plain_server_text(std::string_view text) {
    if (text.empty() || text.size() > kMaxServerTextLength) return false;
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == ':' || c == '[' || c == ']';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace common
