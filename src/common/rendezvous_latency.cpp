/*
 * Times a TCP connection to each configured rendezvous server, all at once, and reports the
 * results to the configuration. The calling thread is blocked until the slowest measurement has
 * ended, and only then are the collected latencies reset.
 */
#include "src/common/rendezvous_latency.hpp"

#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/socket_client.hpp"
#include "libs/zelq_common/src/timer.hpp"
#include "src/common/probe_environment.hpp"

namespace common {

namespace {

namespace asio = boost::asio;
namespace config = zelq_common::config;
namespace socket_client = zelq_common::socket_client;
using zelq_common::runtime::Task;

Task<void> measure_all_servers() {
    const auto servers = config::get_rendezvous_servers();
    if (servers.size() < kMinLatencyServers) co_return;
    auto executor = co_await asio::this_coro::executor;
    using Measurement = decltype(asio::co_spawn(executor, measure_server_latency(std::string()), asio::deferred));
    // Deferred operations do not start when they are created; the parallel group below launches
    // them together.
    std::vector<Measurement> measurements;
    for (const auto& server : servers) measurements.push_back(asio::co_spawn(executor, measure_server_latency(server), asio::deferred));
    // How each one ended does not matter; the bookkeeping already has what they measured.
    co_await asio::experimental::make_parallel_group(std::move(measurements))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Has to follow the wait for all: a measurement finishing after the reset would leave its
    // entry behind for the next round.
    config::reset_server_latencies();
}

}  // namespace

void measure_rendezvous_latency() { run_on_own_runtime(measure_all_servers()); }

Task<void> measure_server_latency(std::string server) {
    zelq_common::timer::Timers& timers = *probe_environment().timers;
    // Taken before the connect begins, so the figure covers all of connect_tcp and not just its
    // last step.
    const auto start = timers.clock().monotonic_now();
    const std::string target = socket_client::check_port(server, socket_client::kDefaultRendezvousPort);
    auto connecting = socket_client::connect_tcp(target, kLatencyTimeoutMs);
    auto connected = co_await zelq_common::timer::timeout(timers, kLatencyTimeoutMs, std::move(connecting));
    if (!connected) {
        // Recorded under the server's name as configured, not under `target`, which may have
        // gained a default port.
        config::update_server_latency(server, -1);
        co_return;
    }
    zelq_common::stream::drop_stream(std::move(*connected));
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(timers.clock().monotonic_now() - start);
    // A connection that took 35 ms is recorded as 35000.
    config::update_server_latency(server, elapsed.count());
}

}  // namespace common
