// config::get_option for a stored and for an absent key, with 10 and with 1,000 options
// stored, against a find in a std::map of the same options that copies the value out as
// get_option does (the baseline); prints the ratios of the medians after the runs.

#include <cstdlib>
#include <map>
#include <string>

#include <fmt/format.h>

#include "bench/ratio_report.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/config.hpp"

namespace {

namespace config = zelq_common::config;

constexpr std::int64_t kCounts[] = {10, 1'000};

config::StringMap options_of(std::int64_t count) {
    config::StringMap options;
    for (std::int64_t i = 0; i < count; ++i) options.emplace(fmt::format("option-key-{:04}", i), "Y");
    return options;
}

// A stored key and an absent one, both in the middle of the key order.
std::string stored_key(std::int64_t count) { return fmt::format("option-key-{:04}", count / 2); }
std::string absent_key(std::int64_t count) { return fmt::format("option-key-{:04}x", count / 2); }

// The stored options hold `count` entries (the sizes run interleaved).
void store_options(std::int64_t count) {
    static std::int64_t stored = -1;
    if (stored == count) return;
    config::set_options(options_of(count));
    stored = count;
}

void lookup_in_map(benchmark::State& state, const std::string& key) {
    const auto options = options_of(state.range(0));
    for (auto _ : state) {
        auto it = options.find(key);
        std::string value = it == options.end() ? std::string() : it->second;
        benchmark::DoNotOptimize(value);
    }
}

void get_option(benchmark::State& state, const std::string& key) {
    store_options(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(config::get_option(key));
}

void BM_StdMapFindStored(benchmark::State& state) { lookup_in_map(state, stored_key(state.range(0))); }
void BM_StdMapFindAbsent(benchmark::State& state) { lookup_in_map(state, absent_key(state.range(0))); }
void BM_GetOptionStored(benchmark::State& state) { get_option(state, stored_key(state.range(0))); }
void BM_GetOptionAbsent(benchmark::State& state) { get_option(state, absent_key(state.range(0))); }

void sizes(benchmark::internal::Benchmark* b) {
    for (auto n : kCounts) b->Arg(n);
}

BENCHMARK(BM_StdMapFindStored)->Apply(sizes);
BENCHMARK(BM_StdMapFindAbsent)->Apply(sizes);
BENCHMARK(BM_GetOptionStored)->Apply(sizes);
BENCHMARK(BM_GetOptionAbsent)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    platform::testing::TempDir home;
    auto paths = platform::paths();
    paths.home = home.path();
    platform::set_paths(paths);
    // As the service starts: one default setting, no forced ones.
    config::DEFAULT_SETTINGS->insert("enable-lan-discovery", "N");

    const auto lookup = bench::Figure::time("lookup");
    std::vector<bench::Ratio> ratios;
    for (auto n : kCounts) {
        ratios.push_back({fmt::format("BM_GetOptionStored/{}", n), fmt::format("BM_StdMapFindStored/{}", n), lookup});
        ratios.push_back({fmt::format("BM_GetOptionAbsent/{}", n), fmt::format("BM_StdMapFindAbsent/{}", n), lookup});
    }
    return bench::run_with_ratios(argc, argv, ratios);
}
