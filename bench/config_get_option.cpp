// config::get_option for a stored and for an absent key, against a plain std::map lookup of
// the same key (the baseline); prints the ratios after the runs.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/ratio_report.hpp"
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

    const int status = bench::run_with_ratios(argc, argv,
                                              {{"BM_GetOptionStored", "BM_StdMapLookup"},
                                               {"BM_GetOptionAbsent", "BM_StdMapLookup"}});
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
