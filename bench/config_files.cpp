// Loading and storing the record files with many entries, against toml++ parsing and writing
// a file of the same size: Config2 with 1,000 / 10,000 / 100,000 options and Config with
// 10,000 "keys_confirmed" entries. Both sides read the same file; both write through the same
// atomic write (temporary file, flush, rename), so the ratios compare the TOML work. The
// ratios should stay flat as the record grows.

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "bench/ratio_report.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/testing/fake_machine_uid.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/toml_writer.hpp"

namespace {

namespace config = zelq_common::config;

config::Config2 options_record(std::int64_t count) {
    config::Config2 record;
    record.rendezvous_server = "rs-ny.example.com:21116";
    record.nat_type = 1;
    record.serial = 12;
    record.unlock_pin = "482913";
    record.socks = config::Socks5Server{"socks5://10.0.0.2:1080", "alice", "secret"};
    // The padding to six digits gives every key the same length and makes text order equal number
    // order: the last key of 100,000 ends in 099999.
    for (std::int64_t i = 0; i < count; ++i)
        record.options.emplace(fmt::format("option-key-{:06}", i), fmt::format("value of option {}", i));
    return record;
}

config::Config confirmed_record(std::int64_t count) {
    config::Config record;
    record.id = "1843925107";
    record.salt = "k2m4p6r8t9v3x5z7b2d4f6h8j2m4p6r8";
    record.key_confirmed = true;
    // Even entries are confirmed and odd ones are not, so the file holds both values in equal
    // shares.
    for (std::int64_t i = 0; i < count; ++i)
        record.keys_confirmed.emplace(fmt::format("rs-{:06}.example.test:21116", i), i % 2 == 0);
    return record;
}

// Makes the record file hold `count` entries (the benchmarks of the sizes run interleaved).
template <class R>
void prepare(const R& record, std::int64_t count, const char* suffix) {
    // One map exists per record type, since each instantiation of the template has its own static.
    // Within it the suffix tells which file was written.
    static std::map<std::string, std::int64_t> stored;
    // A suffix seen for the first time starts at 0, so a count of 0 would pass as already stored.
    // The sizes used here start at 1,000.
    auto& current = stored[suffix];
    // Skipping is valid because the store benchmarks write a record with the same count that they
    // passed here. Any new writer of these files has to go through this function, or the
    // remembered count no longer matches the file.
    if (current == count) return;
    record.store();
    current = count;
}

// The toml++ writer gets a file of its own, so it never replaces the record that the other
// benchmarks read. The path is computed once, at the first call, which has to come after main has
// set the home directory.
const std::string& baseline_path() {
    static const std::string path = config::file_path("_baseline");
    return path;
}

void tomlpp_parse(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        auto table = toml::parse_file(path);
        benchmark::DoNotOptimize(table);
    }
}

// toml++ formats the document it read from the record's file and writes it atomically.
void tomlpp_write(benchmark::State& state, const std::string& path) {
    // Parsed once before the loop, so only formatting and writing are timed.
    const auto table = toml::parse_file(path);
    for (auto _ : state) {
        std::ostringstream text;
        text << table;
        // view() hands over the stream's text without copying it into another string, which would
        // add to the baseline's time.
        if (!config::atomic_write(baseline_path(), text.view())) state.SkipWithError("write failed");
    }
}

void BM_Config2Load(benchmark::State& state) {
    // The record is built for every run, even when prepare then finds the file up to date, but
    // this happens before the timed loop.
    prepare(options_record(state.range(0)), state.range(0), "2");
    for (auto _ : state) benchmark::DoNotOptimize(config::Config2::load());
}

void BM_Config2Store(benchmark::State& state) {
    // Kept in a variable because the loop stores the same record that prepare may have written.
    const auto record = options_record(state.range(0));
    prepare(record, state.range(0), "2");
    for (auto _ : state) record.store();
}

void BM_TomlppParseConfig2(benchmark::State& state) {
    // Uses the same suffix and count as BM_Config2Load, so whichever of the two runs first writes
    // the file and the other reuses it.
    prepare(options_record(state.range(0)), state.range(0), "2");
    tomlpp_parse(state, config::file_path("2"));
}

void BM_TomlppWriteConfig2(benchmark::State& state) {
    prepare(options_record(state.range(0)), state.range(0), "2");
    tomlpp_write(state, config::file_path("2"));
}

void BM_ConfigLoad(benchmark::State& state) {
    // The empty suffix selects the Config file. It has its own entry in prepare and does not
    // disturb the count kept for "2".
    prepare(confirmed_record(state.range(0)), state.range(0), "");
    for (auto _ : state) benchmark::DoNotOptimize(config::Config::load());
}

void BM_ConfigStore(benchmark::State& state) {
    const auto record = confirmed_record(state.range(0));
    prepare(record, state.range(0), "");
    for (auto _ : state) record.store();
}

void BM_TomlppParseConfig(benchmark::State& state) {
    prepare(confirmed_record(state.range(0)), state.range(0), "");
    tomlpp_parse(state, config::file_path(""));
}

void BM_TomlppWriteConfig(benchmark::State& state) {
    prepare(confirmed_record(state.range(0)), state.range(0), "");
    tomlpp_write(state, config::file_path(""));
}

// Both the registrations and the ratio names in main are built from these constants, so a size
// added here is run and compared without further changes.
constexpr std::int64_t kOptionCounts[] = {1'000, 10'000, 100'000};
constexpr std::int64_t kConfirmedCount = 10'000;

// Apply calls this with the benchmark being registered. Each Arg adds one run, named for example
// BM_Config2Load/1000.
void option_sizes(benchmark::internal::Benchmark* b) {
    for (auto n : kOptionCounts) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

// The benchmarks of one size run together, so the ratios of a size share the machine's state.
BENCHMARK(BM_Config2Load)->Apply(option_sizes);
BENCHMARK(BM_TomlppParseConfig2)->Apply(option_sizes);
BENCHMARK(BM_Config2Store)->Apply(option_sizes);
BENCHMARK(BM_TomlppWriteConfig2)->Apply(option_sizes);
BENCHMARK(BM_ConfigLoad)->Arg(kConfirmedCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TomlppParseConfig)->Arg(kConfirmedCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigStore)->Arg(kConfirmedCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TomlppWriteConfig)->Arg(kConfirmedCount)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Declared first and so destroyed last: the directory has to exist for as long as benchmarks
    // read and write the record files.
    platform::testing::TempDir home;
    platform::testing::FakeMachineUid machine_uid{{std::string("5C4F8A2E-0B1D-4E6F-9A7C-3D2E1F0A9B8C")}};
    // Starts from the current paths and replaces only the home, which keeps the other entries. It
    // has to happen before any benchmark asks for a file path.
    auto paths = platform::paths();
    paths.home = home.path();
    platform::set_paths(paths);

    const auto load = bench::Figure::time("load");
    const auto store = bench::Figure::time("store");
    std::vector<bench::Ratio> ratios;
    // Two ratios per size make six, and the two for Config below bring the total to eight. The
    // names must match the registered ones exactly, argument included.
    for (auto n : kOptionCounts) {
        ratios.push_back({fmt::format("BM_Config2Load/{}", n), fmt::format("BM_TomlppParseConfig2/{}", n), load});
        ratios.push_back({fmt::format("BM_Config2Store/{}", n), fmt::format("BM_TomlppWriteConfig2/{}", n), store});
    }
    ratios.push_back({fmt::format("BM_ConfigLoad/{}", kConfirmedCount),
                      fmt::format("BM_TomlppParseConfig/{}", kConfirmedCount), load});
    ratios.push_back({fmt::format("BM_ConfigStore/{}", kConfirmedCount),
                      fmt::format("BM_TomlppWriteConfig/{}", kConfirmedCount), store});
    return bench::run_with_ratios(argc, argv, ratios);
}
