// SyncConfig over the real "_service" socket, peer checks included: pushes (decode, store of
// both records, reply) against reads (an empty SyncConfig answered with both records). Before
// that, the memory of the service in a process of its own: idle, after a push of 100,000
// options, and 3 s after the records went back to small.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/ratio_report.hpp"
#include "bench/service_harness.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "src/ipc/data.hpp"

namespace {

namespace config = zelq_common::config;
using bench::BenchService;

ipc::ConfigPair realistic_records() {
    ipc::ConfigPair pair(config::get_config(), config::get_config2());
    pair.first.salt = "8mxq3kd7pa2wz5nr";
    pair.first.keys_confirmed = {{"rs-1.example.test", true}, {"rs-2.example.test", true}};
    pair.second.rendezvous_server = "rs-1.example.test:21116";
    pair.second.nat_type = 1;
    pair.second.serial = 4;
    pair.second.socks = config::Socks5Server{"socks5://127.0.0.1:1080", "user", "secret"};
    for (int i = 0; i < 24; ++i) pair.second.options["option-" + std::to_string(i)] = "value-" + std::to_string(i);
    return pair;
}

// One exchange outside a benchmark; false when it failed.
bool exchange_once(zelq_common::runtime::Runtime& runtime, ipc::IpcConnection& connection, const ipc::Data& request) {
    if (!runtime.block_on(connection.send(request))) return false;
    auto reply = runtime.block_on(connection.next_timeout(60'000));
    return reply && *reply;
}

void report_memory_after_large_records() {
    constexpr int kLargeOptions = 100'000;
    bench::ServiceProcess service;
    zelq_common::runtime::Runtime runtime;
    auto connection = service.connect(runtime);
    const ipc::Data read = ipc::data::SyncConfig{};
    if (!exchange_once(runtime, connection, read)) std::exit(1);
    const double idle = service.resident_mib();

    auto large = realistic_records();
    for (int i = 0; i < kLargeOptions; ++i)
        large.second.options["large-option-" + std::to_string(i)] = "value-of-option-" + std::to_string(i);
    if (!exchange_once(runtime, connection, ipc::data::SyncConfig{std::make_unique<ipc::ConfigPair>(std::move(large))}))
        std::exit(1);
    const double with_large = service.resident_mib();

    // The next reply comes only once the service is done with the push before it.
    if (!exchange_once(runtime, connection, ipc::data::SyncConfig{std::make_unique<ipc::ConfigPair>(realistic_records())}) ||
        !exchange_once(runtime, connection, read))
        std::exit(1);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double after = service.resident_mib();
    std::printf("memory of the service: %.1f MiB idle, %.1f MiB after a push of %d options, %.1f MiB 3 s after the "
                "records went back to small = %.2fx idle\n",
                idle, with_large, kLargeOptions, after, after / idle);
}

void exchange(benchmark::State& state, ipc::IpcConnection& connection, const ipc::Data& request) {
    auto& runtime = BenchService::get().runtime;
    if (!runtime.block_on(connection.send(request))) state.SkipWithError("send failed");
    auto reply = runtime.block_on(connection.next_timeout(5000));
    if (!reply || !*reply) state.SkipWithError("no reply");
}

void BM_SyncConfigPush(benchmark::State& state) {
    auto connection = BenchService::get().connect();
    auto records = realistic_records();
    std::uint64_t round = 0;
    for (auto _ : state) {
        // A changed value each time, so both records really are stored.
        records.first.salt = (round % 2 == 0) ? "8mxq3kd7pa2wz5nr" : "p4vt9ce6hw3ya7sk";
        records.second.options["bench-round"] = std::to_string(round++);
        exchange(state, connection, ipc::data::SyncConfig{std::make_unique<ipc::ConfigPair>(records)});
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SyncConfigRead(benchmark::State& state) {
    auto connection = BenchService::get().connect();
    const ipc::Data request = ipc::data::SyncConfig{};
    for (auto _ : state) exchange(state, connection, request);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SyncConfigPush)->UseRealTime();
BENCHMARK(BM_SyncConfigRead)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // First: the child is forked before this process has a thread.
    report_memory_after_large_records();
    BenchService::get();
    bench::exit_leaving_the_server(bench::run_with_ratios(
        argc, argv, {{"BM_SyncConfigPush", "BM_SyncConfigRead", bench::Figure::time("exchange")}}));
}
