#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Console output as usual, plus the real time per iteration of every run, by name; with
// --benchmark_repetitions the median of the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            times_[key(run)].push_back(run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<double> median(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return std::nullopt;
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

    std::map<std::string, std::vector<double>> times_;
};

// Runs the registered benchmarks, then prints one line per (subject, baseline) pair: how many
// times longer the subject took than its baseline.
inline int run_with_ratios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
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
