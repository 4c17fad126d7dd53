// SyncConfig over the real "_service" socket, peer checks included: pushes (decode, store of
// both records, reply) against reads (an empty SyncConfig answered with both records).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/ratio_report.hpp"
#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/ipc/server.hpp"

namespace {

namespace config = zelq_common::config;
using zelq_common::runtime::Runtime;

// A service on a thread of its own, with every root in a fresh temporary directory.
class BenchService {
public:
    BenchService() {
        char pattern[] = "/tmp/bench_service_XXXXXX";
        root_ = ::mkdtemp(pattern);
        auto paths = platform::paths();
        paths.home = root_ + "/home";
        paths.tmp = root_ + "/tmp";
        paths.dev_console = root_ + "/console";
        platform::set_paths(paths);
        std::filesystem::create_directories(paths.tmp);
        std::thread([this] {
            auto error = ipc::serve_ipc("_service", ipc::connection_tasks(ipc::service_dispatcher()));
            std::fprintf(stderr, "the service did not start: %s\n", error.text().c_str());
            failed_ = true;
        }).detach();
    }
    void remove_root() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A connection as one of the product's own processes (this very executable).
    ipc::IpcConnection connect() {
        for (;;) {
            auto connection = runtime.block_on([]() -> zelq_common::runtime::Task<std::optional<ipc::IpcConnection>> {
                auto connected = co_await ipc::connect(1000, "_service");
                if (!connected) co_return std::nullopt;
                co_return std::move(*connected);
            }());
            if (connection) return std::move(*connection);
            if (failed_) std::exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Runtime runtime;

private:
    std::string root_;
    std::atomic<bool> failed_{false};
};

BenchService& service() {
    static auto* instance = new BenchService();
    return *instance;
}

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
    auto& runtime = service().runtime;
    if (!runtime.block_on(connection.send(request))) state.SkipWithError("send failed");
    auto reply = runtime.block_on(connection.next_timeout(5000));
    if (!reply || !*reply) state.SkipWithError("no reply");
}

void BM_SyncConfigPush(benchmark::State& state) {
    auto connection = service().connect();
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
    auto connection = service().connect();
    const ipc::Data request = ipc::data::SyncConfig{};
    for (auto _ : state) exchange(state, connection, request);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SyncConfigPush)->UseRealTime();
BENCHMARK(BM_SyncConfigRead)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    service();
    const int status = bench::run_with_ratios(argc, argv, {{"BM_SyncConfigPush", "BM_SyncConfigRead"}});
    service().remove_root();
    std::fflush(nullptr);
    // The server thread still runs: leave without tearing down what it uses.
    std::_Exit(status);
}
