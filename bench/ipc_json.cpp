// Decode plus encode of a corpus of realistic keyboard, mouse and file-system messages as
// whole Data frames, against Boost.JSON parsing the same bytes into its document and
// serialising it again: the whole corpus, and the corpus without its one 4,096-byte file
// block, whose number array is most of the corpus's bytes. Prints the ratios of the medians.

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench/ratio_report.hpp"
#include "src/ipc/data.hpp"

namespace {

// The messages of the corpus; the 4,096-byte WriteBlock is the one message whose content is
// mostly a long number array, so it is kept apart.
struct Corpus {
    std::vector<ipc::Data> ordinary;
    ipc::Data block;
};

Corpus corpus() {
    Corpus out;
    auto& messages = out.ordinary;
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
    file(fs::SendConfirm{{8, 1, 16, 2}});
    file(fs::CheckDigest{7, 1, 2400000, 1718000000, true, false});
    file(fs::ReadFile{"/Users/alice/Desktop/todo.md", 9, 0, false, 3, true});
    std::vector<std::uint8_t> block(4096);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    out.block = data::FS{FS{fs::WriteBlock{7, 0, Bytes(block), true}}};
    return out;
}

// The frames of the corpus, with or without the block (which stands where the file transfer
// would send it, after the NewWrite).
const std::vector<std::string>& texts(bool with_block) {
    static const auto make = [](bool block) {
        const Corpus messages = corpus();
        std::vector<std::string> out;
        for (const auto& m : messages.ordinary) {
            out.push_back(ipc::encode_data(m));
            if (block && std::holds_alternative<ipc::data::FS>(m) &&
                std::holds_alternative<ipc::fs::NewWrite>(std::get<ipc::data::FS>(m).value))
                out.push_back(ipc::encode_data(messages.block));
        }
        return out;
    };
    static const std::vector<std::string> whole = make(true), ordinary = make(false);
    return with_block ? whole : ordinary;
}

std::int64_t total_bytes(bool with_block) {
    std::int64_t total = 0;
    for (const auto& t : texts(with_block)) total += static_cast<std::int64_t>(t.size());
    return total;
}

void count(benchmark::State& state, bool with_block) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts(with_block).size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(with_block));
}

// As the IPC path does it: decode each frame, then encode a reply into a fresh buffer.
void BM_CorpusDecodeEncode(benchmark::State& state, bool with_block) {
    for (auto _ : state) {
        for (const auto& text : texts(with_block)) {
            auto message = ipc::decode_data(text);
            auto out = ipc::encode_data(*message);
            benchmark::DoNotOptimize(out.data());
        }
    }
    for (const auto& text : texts(with_block))
        if (ipc::encode_data(*ipc::decode_data(text)) != text) state.SkipWithError("a message did not round-trip");
    count(state, with_block);
}

void BM_CorpusBoostJson(benchmark::State& state, bool with_block) {
    for (auto _ : state) {
        for (const auto& text : texts(with_block)) {
            auto value = boost::json::parse(text);
            auto out = boost::json::serialize(value);
            benchmark::DoNotOptimize(out.data());
        }
    }
    count(state, with_block);
}

BENCHMARK_CAPTURE(BM_CorpusDecodeEncode, whole, true);
BENCHMARK_CAPTURE(BM_CorpusBoostJson, whole, true);
BENCHMARK_CAPTURE(BM_CorpusDecodeEncode, without_block, false);
BENCHMARK_CAPTURE(BM_CorpusBoostJson, without_block, false);

}  // namespace

int main(int argc, char** argv) {
    // The same malloc tuning as the frame benchmark: nothing goes to mmap and back per iteration.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    const std::int64_t whole = total_bytes(true), ordinary = total_bytes(false);
    std::printf("corpus: %zu messages, %lld bytes; without the 4,096-byte block: %zu messages, %lld bytes (the block "
                "is %.0f%% of the bytes)\n",
                texts(true).size(), static_cast<long long>(whole), texts(false).size(),
                static_cast<long long>(ordinary), 100.0 * static_cast<double>(whole - ordinary) / static_cast<double>(whole));
    const auto messages = bench::Figure::items("messages");
    return bench::run_with_ratios(argc, argv,
                                  {{"BM_CorpusDecodeEncode/whole", "BM_CorpusBoostJson/whole", messages},
                                   {"BM_CorpusDecodeEncode/without_block", "BM_CorpusBoostJson/without_block", messages}});
}
