// SyncConfig over the real "_service" socket, peer checks included: pushes (decode, store of
// both records, reply) against reads (an empty SyncConfig answered with both records).

#include <cstdint>
#include <memory>
#include <string>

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
    BenchService::get();
    bench::exit_leaving_the_server(bench::run_with_ratios(argc, argv, {{"BM_SyncConfigPush", "BM_SyncConfigRead"}}));
}
