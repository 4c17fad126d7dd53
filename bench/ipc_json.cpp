// Decode plus encode of a corpus of realistic keyboard, mouse and file-system messages as
// whole Data frames, against Boost.JSON parsing the same bytes into its document and
// serialising it again. Prints the ratio of the medians at the end.

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench/ratio_report.hpp"
#include "src/ipc/data.hpp"

namespace {

std::vector<std::string> corpus() {
    std::vector<ipc::Data> messages;
    using namespace ipc;
    auto mouse = [&](DataMouse m) { messages.push_back(data::Mouse{std::move(m)}); };
    auto keyboard = [&](DataKeyboard k) { messages.push_back(data::Keyboard{std::move(k)}); };
    auto file = [&](FS f) { messages.push_back(data::FS{std::move(f)}); };
    for (int i = 0; i < 40; ++i) {
        mouse(data_mouse::MoveTo{640 + i * 7, 360 - i * 3});
        mouse(data_mouse::MoveRelative{i - 20, 20 - i});
    }
    for (int i = 0; i < 5; ++i) {
        mouse(data_mouse::Down{MouseButton::Left});
        mouse(data_mouse::Up{MouseButton::Left});
        mouse(data_mouse::ScrollY{-3});
    }
    const char32_t letters[] = {U'h', U'e', U'l', U'l', U'o', U'\u00e9'};
    for (char32_t c : letters) {
        keyboard(data_keyboard::KeyDown{Key::layout_of(c)});
        keyboard(data_keyboard::KeyUp{Key::layout_of(c)});
    }
    keyboard(data_keyboard::KeyDown{Key::named(KeyName::Shift)});
    keyboard(data_keyboard::KeyClick{Key::raw_code(36)});
    keyboard(data_keyboard::Sequence{"Hello, world! \u00e9\u20ac"});
    file(fs::ReadDir{"/Users/alice/Documents", false});
    file(fs::NewWrite{"/Users/alice/Downloads/incoming", 7, 0,
                      {{"report.pdf", 1048576}, {"photos/a.jpg", 2400000}, {"notes.txt", 512}},
                      true, 3449088, 3});
    std::vector<std::uint8_t> block(4096);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    file(fs::WriteBlock{7, 0, Bytes(block), true});
    file(fs::SendConfirm{{8, 1, 16, 2}});
    file(fs::CheckDigest{7, 1, 2400000, 1718000000, true, false});
    file(fs::ReadFile{"/Users/alice/Desktop/todo.md", 9, 0, false, 3, true});

    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(ipc::encode_data(m));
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

// As the IPC path does it: decode each frame, then encode a reply into a fresh buffer.
void BM_CorpusDecodeEncode(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& text : texts()) {
            auto message = ipc::decode_data(text);
            auto out = ipc::encode_data(*message);
            benchmark::DoNotOptimize(out.data());
        }
    }
    for (const auto& text : texts())
        if (ipc::encode_data(*ipc::decode_data(text)) != text) state.SkipWithError("a message did not round-trip");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts().size()));
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_CorpusDecodeEncode);

void BM_CorpusBoostJson(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& text : texts()) {
            auto value = boost::json::parse(text);
            auto out = boost::json::serialize(value);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts().size()));
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_CorpusBoostJson);

}  // namespace

int main(int argc, char** argv) {
    // The same malloc tuning as the frame benchmark: nothing goes to mmap and back per iteration.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    std::printf("corpus: %zu messages, %lld bytes\n", texts().size(), static_cast<long long>(total_bytes()));
    return bench::run_with_ratios(argc, argv, {{"BM_CorpusDecodeEncode", "BM_CorpusBoostJson", bench::Figure::items("messages")}});
}
