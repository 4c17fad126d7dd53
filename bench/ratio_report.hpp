#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// "ratio S / B = 0.55x", then `how` (what the ratio is a figure of, where it is more than one
// run's), then "; <subject figure> against <baseline figure>" where both have one.
inline std::string ratio_line(const Ratio& ratio, const Measured& s, const Measured& b, std::string_view how = {}) {
    char text[64];
    std::snprintf(text, sizeof text, " = %.2fx", s.seconds / b.seconds);
    std::string line = "ratio " + ratio.subject + " / " + ratio.baseline + text + std::string(how);
    const Figure figure = resolve(ratio.figure, s, b);
    const auto sf = format_figure(figure, s);
    const auto bf = format_figure(figure, b);
    if (sf && bf) line += "; " + *sf + " against " + *bf;
    return line;
}

// Takes the flag `name`=<integer> out of the arguments; -1 when it is not there.
inline int take_int_flag(std::vector<char*>& args, std::string_view name) {
    for (auto it = args.begin() + 1; it != args.end(); ++it) {
        const std::string_view arg(*it);
        if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
            const int value = std::atoi(arg.data() + name.size() + 1);
            args.erase(it);
            return value;
        }
    }
    return -1;
}

// A child run of run_with_ratios_across_processes hands its medians to the parent through
// this descriptor: one line per benchmark, its name, real seconds per iteration, then its
// counters as name and value, separated by tabs.
inline constexpr std::string_view kResultsFdFlag = "--ratio_report_results_fd";

inline void send_medians(int fd, const RatioReporter& reporter, const std::vector<Ratio>& ratios) {
    std::string out;
    for (const auto& ratio : ratios) {
        for (const std::string* name : {&ratio.subject, &ratio.baseline}) {
            const auto m = reporter.median(*name);
            if (!m) continue;
            char number[40];
            std::snprintf(number, sizeof number, "%.17g", m->seconds);
            out += *name + "\t" + number;
            for (const auto& [counter, value] : m->counters) {
                std::snprintf(number, sizeof number, "%.17g", value);
                out += "\t" + counter + "\t" + number;
            }
            out += "\n";
        }
    }
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

// Runs the registered benchmarks, then prints one line per ratio: how many times longer the
// subject took than its baseline, as the ratio of their medians, and the figure of each.
// Unless the command line says otherwise, every benchmark runs 5 repetitions, interleaved in
// random order with the others' so that a slow phase of a shared machine does not fall on one
// side only.
inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    std::vector<char*> args(argv, argv + argc);
    const int results_fd = take_int_flag(args, kResultsFdFlag);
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
    for (const auto& ratio : ratios) {
        const auto s = reporter.median(ratio.subject);
        const auto b = reporter.median(ratio.baseline);
        if (s && b && b->seconds > 0) std::printf("%s\n", ratio_line(ratio, *s, *b).c_str());
    }
    std::fflush(stdout);
    if (results_fd >= 0) send_medians(results_fd, reporter, ratios);
    return 0;
}

// One child run of this executable with `args` and the results descriptor, in this process's
// environment without GLIBC_TUNABLES (the service never runs under one); its medians by name.
inline std::map<std::string, Measured> run_child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    // Only the write end reaches the child, under its own number.
    const int child_fd = ::fcntl(fds[1], F_DUPFD, 3);
    ::close(fds[1]);
    std::vector<std::string> owned = args;
    owned.push_back(std::string(kResultsFdFlag) + "=" + std::to_string(child_fd));
    std::vector<char*> child_argv;
    for (auto& a : owned) child_argv.push_back(a.data());
    child_argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("GLIBC_TUNABLES=")) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv.data(), env.data());
    ::close(child_fd);
    std::string text;
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "a benchmark process failed (status %d): its figures are left out\n", status);
            text.clear();
        }
    } else {
        std::fprintf(stderr, "could not start a benchmark process: %s\n", std::strerror(spawned));
    }
    ::close(fds[0]);
    std::map<std::string, Measured> medians;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::vector<std::string> cells;
        for (std::size_t cell = at; cell <= end;) {
            const std::size_t stop = std::min(text.find('\t', cell), end);
            cells.emplace_back(text.substr(cell, stop - cell));
            cell = stop + 1;
        }
        at = end + 1;
        if (cells.size() < 2) continue;
        Measured m;
        m.seconds = std::strtod(cells[1].c_str(), nullptr);
        for (std::size_t k = 2; k + 1 < cells.size(); k += 2) m.counters[cells[k]] = std::strtod(cells[k + 1].c_str(), nullptr);
        medians[cells[0]] = std::move(m);
    }
    return medians;
}

// For paths whose speed depends on where one process's heap happened to put their buffers:
// runs the benchmarks in `processes` fresh processes of this executable, one after another,
// each as run_with_ratios does (its own lines show), then prints per ratio the median of the
// processes' ratios with the lowest and the highest, the figures of the median process, and
// every process's ratio in order.
inline int run_with_ratios_across_processes(int argc, char** argv, const std::vector<Ratio>& ratios, int processes) {
    std::vector<char*> flags(argv, argv + argc);
    if (take_int_flag(flags, kResultsFdFlag) >= 0) return run_with_ratios(argc, argv, ratios);  // a child
    if (const int given = take_int_flag(flags, "--ratio_processes"); given > 0) processes = given;
    if (std::getenv("GLIBC_TUNABLES") != nullptr)
        std::printf("GLIBC_TUNABLES is not passed on: the benchmark processes run without it, as the service does\n");
    std::vector<std::string> args(flags.begin(), flags.end());
    std::vector<std::map<std::string, Measured>> runs;
    for (int i = 0; i < processes; ++i) {
        std::printf("process %d of %d\n", i + 1, processes);
        std::fflush(stdout);
        runs.push_back(run_child(args));
    }
    if (std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run.empty(); })) {
        std::fprintf(stderr, "no benchmark process gave figures\n");
        return 1;
    }
    for (const auto& ratio : ratios) {
        // (ratio, subject, baseline) of every process that measured both.
        std::vector<std::tuple<double, Measured, Measured>> each;
        for (const auto& run : runs) {
            auto s = run.find(ratio.subject), b = run.find(ratio.baseline);
            if (s == run.end() || b == run.end() || b->second.seconds <= 0) continue;
            each.emplace_back(s->second.seconds / b->second.seconds, s->second, b->second);
        }
        if (each.empty()) continue;
        std::sort(each.begin(), each.end(), [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });
        const auto& [middle, s, b] = each[each.size() / 2];
        char how[96];
        std::snprintf(how, sizeof how, ", median of %zu processes (%.2fx to %.2fx)", each.size(), std::get<0>(each.front()),
                      std::get<0>(each.back()));
        std::printf("%s\n", ratio_line(ratio, s, b, how).c_str());
        // A spread with two modes has no middle to speak of: every process's ratio, in order.
        std::string all = "  per process:";
        for (const auto& one : each) {
            char value[24];
            std::snprintf(value, sizeof value, " %.2fx", std::get<0>(one));
            all += value;
        }
        std::printf("%s\n", all.c_str());
    }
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
