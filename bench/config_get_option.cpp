// config::get_option for a stored and for an absent key, against a plain std::map lookup of
// the same key (the baseline); prints the ratios after the runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/config.hpp"

namespace {

std::map<std::string, std::string> plain_options;

void fill(std::map<std::string, std::string>& into) {
    for (int i = 0; i < 40; ++i) into["option-key-" + std::to_string(i)] = "value-" + std::to_string(i);
    into["allow-websocket"] = "Y";
}

void BM_StdMapLookup(benchmark::State& state) {
    const std::string key = "allow-websocket";
    for (auto _ : state) {
        auto it = plain_options.find(key);
        std::string value = it == plain_options.end() ? std::string() : it->second;
        benchmark::DoNotOptimize(value);
    }
}

void BM_GetOptionStored(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zelq_common::config::get_option("allow-websocket"));
}

void BM_GetOptionAbsent(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zelq_common::config::get_option("no-such-option"));
}

BENCHMARK(BM_StdMapLookup);
BENCHMARK(BM_GetOptionStored);
BENCHMARK(BM_GetOptionAbsent);

class Collecting : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/qv-bench-XXXXXX";
    const char* home = ::mkdtemp(pattern);
    if (home == nullptr) return 1;
    auto paths = platform::paths();
    paths.home = home;
    platform::set_paths(paths);

    fill(plain_options);
    zelq_common::config::StringMap stored;
    for (const auto& [k, v] : plain_options) stored.emplace(k, v);
    zelq_common::config::set_options(stored);
    zelq_common::config::DEFAULT_SETTINGS->insert("enable-lan-discovery", "N");

    benchmark::Initialize(&argc, argv);
    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double baseline = reporter.times["BM_StdMapLookup"];
    if (baseline > 0) {
        std::printf("get_option stored key / std::map lookup: %.2f\n", reporter.times["BM_GetOptionStored"] / baseline);
        std::printf("get_option absent key / std::map lookup: %.2f\n", reporter.times["BM_GetOptionAbsent"] / baseline);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
