#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// The absolute figure printed beside a ratio, for the subject and the baseline alike: what a
// user asks of the path measured (MB/s, messages/s, us per connection), not only how it
// compares.
struct Figure {
    enum class Source : unsigned char { Automatic, Bytes, Items, Counter, Time };
    Source source = Source::Automatic;
    // Items: what one item is, plural ("messages"); Counter: the counter's name, printed as
    // its unit ("posts/s"); Time: what one iteration is ("connection").
    std::string what;

    // MB/s where both sides set bytes processed, else items/s where both set items, else the
    // time per iteration.
    static Figure automatic() { return {}; }
    // Decimal megabytes per second from SetBytesProcessed.
    static Figure bytes() { return {Source::Bytes, {}}; }
    // "<what>/s" from SetItemsProcessed.
    static Figure items(std::string what) { return {Source::Items, std::move(what)}; }
    // A user counter, its name as the unit (a rate by real time, as below).
    static Figure counter(std::string name) { return {Source::Counter, std::move(name)}; }
    // The median real time of one iteration, "<n> us per <what>" in a unit that fits.
    static Figure time(std::string what) { return {Source::Time, std::move(what)}; }
};

// One ratio line: how many times longer `subject` took than `baseline`, with `figure` of each.
struct Ratio {
    std::string subject;
    std::string baseline;
    Figure figure = Figure::automatic();
};

// The median of one benchmark over its repetitions: real seconds per iteration and counters.
struct Measured {
    double seconds = 0;
    std::map<std::string, double> counters;
};

// Console output as usual, plus the median real time per iteration and the median counters
// of every benchmark over its repetitions (the one run's without repetitions), by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[key(run)] = measured(run);
            else if (run.run_type == Run::RT_Iteration)
                single_[key(run)].push_back(measured(run));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<Measured> median(const std::string& name) const {
        if (auto it = medians_.find(name); it != medians_.end()) return it->second;
        auto it = single_.find(name);
        if (it == single_.end() || it->second.empty()) return std::nullopt;
        const auto& runs = it->second;
        auto middle = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        Measured out;
        std::vector<double> seconds;
        for (const auto& run : runs) seconds.push_back(run.seconds);
        out.seconds = middle(seconds);
        for (const auto& [counter, value] : runs.front().counters) {
            std::vector<double> values;
            for (const auto& run : runs)
                if (auto c = run.counters.find(counter); c != run.counters.end()) values.push_back(c->second);
            out.counters[counter] = middle(values);
        }
        return out;
    }

private:
    // "BM_Name/args", or "BM_Name" alone for a run without arguments.
    static std::string key(const Run& run) {
        const auto& name = run.run_name;
        return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
    }
    // Google Benchmark divides rates by CPU time unless the benchmark measures real or manual
    // time; the ratios compare real time, and so do the figures: a path that waits must not
    // look fast.
    static Measured measured(const Run& run) {
        Measured m;
        const double real = run.GetAdjustedRealTime(), cpu = run.GetAdjustedCPUTime();
        m.seconds = real / benchmark::GetTimeUnitMultiplier(run.time_unit);
        const bool per_cpu_second = run.run_name.time_type.empty();
        for (const auto& [name, counter] : run.counters) {
            double value = counter.value;
            if ((counter.flags & benchmark::Counter::kIsRate) != 0 && per_cpu_second && real > 0) value *= cpu / real;
            m.counters[name] = value;
        }
        return m;
    }

    std::map<std::string, Measured> medians_;
    std::map<std::string, std::vector<Measured>> single_;
};

// A figure's value and unit, "133 MB/s" or "4.21 us per frame"; nothing when the benchmark
// did not report what the figure needs.
inline std::optional<std::string> format_figure(const Figure& figure, const Measured& m) {
    auto counter = [&](const std::string& name) -> std::optional<double> {
        if (auto it = m.counters.find(name); it != m.counters.end() && it->second > 0) return it->second;
        return std::nullopt;
    };
    auto number = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
        return std::string(text);
    };
    switch (figure.source) {
        case Figure::Source::Bytes:
            if (auto v = counter("bytes_per_second")) return number(*v / 1e6) + " MB/s";
            return std::nullopt;
        case Figure::Source::Items:
            if (auto v = counter("items_per_second"))
                return number(*v) + " " + (figure.what.empty() ? std::string("items") : figure.what) + "/s";
            return std::nullopt;
        case Figure::Source::Counter:
            if (auto v = counter(figure.what)) return number(*v) + " " + figure.what;
            return std::nullopt;
        case Figure::Source::Time:
        case Figure::Source::Automatic: break;
    }
    if (m.seconds <= 0) return std::nullopt;
    // The first unit in which the time is below 1000: a time below `limit` seconds is given
    // in thousandths of `limit`.
    static constexpr std::pair<double, const char*> kUnits[] = {{1e-6, "ns"}, {1e-3, "us"}, {1.0, "ms"}};
    double value = m.seconds;
    const char* unit = "s";
    for (const auto& [limit, name] : kUnits) {
        if (m.seconds < limit) {
            value = m.seconds * 1e3 / limit;
            unit = name;
            break;
        }
    }
    return number(value) + " " + unit + " per " + (figure.what.empty() ? std::string("iteration") : figure.what);
}

// The figure that both sides of an automatic one report: bytes, else items, else time.
inline Figure resolve(const Figure& figure, const Measured& subject, const Measured& baseline) {
    if (figure.source != Figure::Source::Automatic) return figure;
    auto both = [&](const char* name) { return subject.counters.contains(name) && baseline.counters.contains(name); };
    if (both("bytes_per_second")) return Figure::bytes();
    if (both("items_per_second")) return Figure::items("items");
    return Figure::time("iteration");
}

// "ratio S / B = 0.55x", then "; <subject figure> against <baseline figure>" where both have one.
inline std::optional<std::string> ratio_line(const RatioReporter& reporter, const Ratio& ratio) {
    const auto s = reporter.median(ratio.subject);
    const auto b = reporter.median(ratio.baseline);
    if (!s || !b || b->seconds <= 0) return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, " = %.2fx", s->seconds / b->seconds);
    std::string line = "ratio " + ratio.subject + " / " + ratio.baseline + text;
    const Figure figure = resolve(ratio.figure, *s, *b);
    const auto sf = format_figure(figure, *s);
    const auto bf = format_figure(figure, *b);
    if (sf && bf) line += "; " + *sf + " against " + *bf;
    return line;
}

// Runs the registered benchmarks, then prints one line per ratio: how many times longer the
// subject took than its baseline, as the ratio of their medians, and the figure of each.
// Unless the command line says otherwise, every benchmark runs 5 repetitions, interleaved in
// random order with the others' so that a slow phase of a shared machine does not fall on one
// side only.
inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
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
    for (const auto& ratio : ratios)
        if (auto line = ratio_line(reporter, ratio)) std::printf("%s\n", line->c_str());
    return 0;
}

// Pairs of (subject, baseline) with the figure each benchmark's counters suggest. A template,
// so that a braced list of pairs goes to the overload above.
template <class Pair>
    requires std::is_same_v<Pair, std::pair<std::string, std::string>>
int run_with_ratios(int argc, char** argv, const std::vector<Pair>& pairs) {
    std::vector<Ratio> ratios;
    for (const auto& [subject, baseline] : pairs) ratios.push_back({subject, baseline});
    return run_with_ratios(argc, argv, ratios);
}

}  // namespace bench
