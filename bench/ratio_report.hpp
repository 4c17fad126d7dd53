#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Console output as usual, plus the median real time per iteration of every benchmark over its
// repetitions (the one run's time without repetitions), by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[key(run)] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                single_[key(run)].push_back(run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<double> median(const std::string& name) const {
        if (auto it = medians_.find(name); it != medians_.end()) return it->second;
        auto it = single_.find(name);
        if (it == single_.end() || it->second.empty()) return std::nullopt;
        std::vector<double> sorted = it->second;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }

private:
    // "BM_Name/args", or "BM_Name" alone for a run without arguments.
    static std::string key(const Run& run) {
        const auto& name = run.run_name;
        return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
    }

    std::map<std::string, double> medians_;
    std::map<std::string, std::vector<double>> single_;
};

// Runs the registered benchmarks, then prints one line per (subject, baseline) pair: how many
// times longer the subject took than its baseline, as the ratio of their medians. Unless the
// command line says otherwise, every benchmark runs 5 repetitions, interleaved in random order
// with the others' so that a slow phase of a shared machine does not fall on one side only.
inline int run_with_ratios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<char*> args(argv, argv + argc);
    auto given = [&](std::string_view flag) {
        return std::any_of(args.begin() + 1, args.end(), [&](const char* a) { return std::string_view(a).starts_with(flag); });
    };
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    if (!given("--benchmark_repetitions")) args.push_back(repetitions);
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave);
    if (!given("--benchmark_display_aggregates_only")) args.push_back(aggregates);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& [subject, baseline] : pairs) {
        const auto s = reporter.median(subject);
        const auto b = reporter.median(baseline);
        if (!s || !b || *b <= 0) continue;
        std::printf("ratio %s / %s = %.2fx\n", subject.c_str(), baseline.c_str(), *s / *b);
    }
    return 0;
}

}  // namespace bench
