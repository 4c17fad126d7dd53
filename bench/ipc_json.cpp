// Decode and encode throughput of realistic keyboard, mouse and file-system messages, against
// Boost.JSON parsing the same bytes into its document tree. Prints the ratios at the end.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "src/ipc/data_types.hpp"
#include "src/ipc/fs.hpp"

namespace {

namespace jm = zelq_common::json::mapping;

// The messages travel inside the `Data` envelope: {"t":"Mouse","c":{...}}.
namespace envelope {
struct Keyboard {
    ipc::DataKeyboard value;
    static constexpr auto json = jm::newtype_variant("Keyboard", &Keyboard::value);
    bool operator==(const Keyboard&) const = default;
};
struct Mouse {
    ipc::DataMouse value;
    static constexpr auto json = jm::newtype_variant("Mouse", &Mouse::value);
    bool operator==(const Mouse&) const = default;
};
struct FS {
    ipc::FS value;
    static constexpr auto json = jm::newtype_variant("FS", &FS::value);
    bool operator==(const FS&) const = default;
};
}  // namespace envelope

struct Message : std::variant<envelope::Keyboard, envelope::Mouse, envelope::FS> {
    using variant::variant;
    static constexpr std::string_view json_tagged = "Data";
};

std::vector<std::string> corpus() {
    std::vector<Message> messages;
    using namespace ipc;
    for (int i = 0; i < 40; ++i) {
        messages.push_back(envelope::Mouse{data_mouse::MoveTo{640 + i * 7, 360 - i * 3}});
        messages.push_back(envelope::Mouse{data_mouse::MoveRelative{i - 20, 20 - i}});
    }
    for (int i = 0; i < 5; ++i) {
        messages.push_back(envelope::Mouse{data_mouse::Down{MouseButton::Left}});
        messages.push_back(envelope::Mouse{data_mouse::Up{MouseButton::Left}});
        messages.push_back(envelope::Mouse{data_mouse::ScrollY{-3}});
    }
    const char32_t letters[] = {U'h', U'e', U'l', U'l', U'o', U'\u00e9'};
    for (char32_t c : letters) {
        messages.push_back(envelope::Keyboard{data_keyboard::KeyDown{Key::layout_of(c)}});
        messages.push_back(envelope::Keyboard{data_keyboard::KeyUp{Key::layout_of(c)}});
    }
    messages.push_back(envelope::Keyboard{data_keyboard::KeyDown{Key::named(KeyName::Shift)}});
    messages.push_back(envelope::Keyboard{data_keyboard::KeyClick{Key::raw_code(36)}});
    messages.push_back(envelope::Keyboard{data_keyboard::Sequence{"Hello, world! \u00e9\u20ac"}});
    messages.push_back(envelope::FS{fs::ReadDir{"/Users/alice/Documents", false}});
    messages.push_back(envelope::FS{fs::NewWrite{"/Users/alice/Downloads/incoming", 7, 0,
                                                 {{"report.pdf", 1048576}, {"photos/a.jpg", 2400000}, {"notes.txt", 512}},
                                                 true, 3449088, 3}});
    std::vector<std::uint8_t> block(4096);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    messages.push_back(envelope::FS{fs::WriteBlock{7, 0, Bytes(block), true}});
    messages.push_back(envelope::FS{fs::SendConfirm{{8, 1, 16, 2}}});
    messages.push_back(envelope::FS{fs::CheckDigest{7, 1, 2400000, 1718000000, true, false}});
    messages.push_back(envelope::FS{fs::ReadFile{"/Users/alice/Desktop/todo.md", 9, 0, false, 3, true}});

    std::vector<std::string> texts;
    for (const Message& m : messages) texts.push_back(jm::encode(m));
    return texts;
}

const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = corpus();
    return all;
}

std::int64_t total_bytes() {
    std::int64_t total = 0;
    for (const auto& t : texts()) total += static_cast<std::int64_t>(t.size());
    return total;
}

void BM_Decode(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& text : texts()) {
            auto message = jm::decode<Message>(text);
            benchmark::DoNotOptimize(message);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
    std::vector<Message> messages;
    for (const auto& text : texts()) messages.push_back(*jm::decode<Message>(text));
    std::string out;
    for (auto _ : state) {
        for (const Message& m : messages) {
            out.clear();
            jm::encode_into(out, m);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_Encode);

void BM_BoostJsonParse(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& text : texts()) {
            auto value = boost::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_BoostJsonParse);

// Keeps each benchmark's throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double rate(const std::string& name) const {
        const auto it = rates_.find(name);
        return it == rates_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double baseline = reporter.rate("BM_BoostJsonParse");
    if (baseline > 0) {
        std::printf("corpus: %zu messages, %lld bytes\n", texts().size(), static_cast<long long>(total_bytes()));
        std::printf("decode vs Boost.JSON parse: %.2fx\n", reporter.rate("BM_Decode") / baseline);
        std::printf("encode vs Boost.JSON parse: %.2fx\n", reporter.rate("BM_Encode") / baseline);
    }
    benchmark::Shutdown();
    return 0;
}
