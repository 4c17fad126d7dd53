// Whole messages per second over a loopback data channel from our WebRTC transport to an
// aiortc peer, against the same messages between two aiortc peers of one Python process.
// Every iteration is one batch of messages, timed from the first send to the peer's word
// that the last one arrived whole; both sides cut messages into the transport's chunks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio_report.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/testing/peers.hpp"
#include "libs/zelq_common/testing/webrtc_interop.hpp"
#include "libs/zelq_common/testing/webrtc_loopback.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace zelq_common;
using runtime::Task;

// Messages per batch: about 1 MiB of 1 KiB messages, 6 MiB of 64 KiB ones.
std::int64_t batch_for(std::int64_t size) { return size <= 1024 ? 1000 : 100; }

struct OursToAiortc {
    std::unique_ptr<testing::WebrtcLoopback> world;
    std::unique_ptr<testing::IndependentPeer> peer;
    std::optional<webrtc::WebRtcStream> stream;
};

OursToAiortc* ours_to_aiortc() {
    static OursToAiortc* session = [] {
        auto* s = new OursToAiortc();
        auto world = testing::WebrtcLoopback::start();
        if (!world) return s;
        s->world = std::move(*world);
        s->peer = std::make_unique<testing::IndependentPeer>(std::vector<std::string>{
            "/usr/bin/python3", testing::testing_script("webrtc_aiortc_peer.py"), "answer"});
        auto stream = runtime::block_on(testing::we_offer(*s->peer, false));
        if (stream && s->peer->expect("open")) s->stream = std::move(*stream);
        return s;
    }();
    return session->stream ? session : nullptr;
}

Task<Result<void>> send_batch(webrtc::WebRtcStream& stream, const std::vector<std::uint8_t>& message,
                              std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        if (auto sent = co_await stream.send_bytes(message); !sent) co_return sent;
    }
    co_return Result<void>{};
}

void BM_OursToAiortc(benchmark::State& state) {
    auto* session = ours_to_aiortc();
    if (session == nullptr) {
        state.SkipWithError("no session with aiortc");
        return;
    }
    const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x5a);
    const std::int64_t count = batch_for(state.range(0));
    for (auto _ : state) {
        session->peer->say("sink " + std::to_string(count));
        const auto started = std::chrono::steady_clock::now();
        auto sent = runtime::block_on(send_batch(*session->stream, message, count));
        if (!sent || !session->peer->expect("sunk")) {
            state.SkipWithError("the batch did not arrive");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetItemsProcessed(state.iterations() * count);
}

testing::IndependentPeer* aiortc_pair() {
    static testing::IndependentPeer* pair = [] {
        auto* p = new testing::IndependentPeer(std::vector<std::string>{
            "/usr/bin/python3", testing::testing_script("webrtc_aiortc_peer.py"), "pair"});
        return p->expect("open") ? p : nullptr;
    }();
    return pair;
}

void BM_AiortcToAiortc(benchmark::State& state) {
    auto* pair = aiortc_pair();
    if (pair == nullptr) {
        state.SkipWithError("the aiortc pair did not connect");
        return;
    }
    const std::int64_t count = batch_for(state.range(0));
    for (auto _ : state) {
        pair->say("batch " + std::to_string(state.range(0)) + " " + std::to_string(count));
        auto seconds = pair->expect("seconds");
        if (!seconds) {
            state.SkipWithError("the batch did not arrive");
            return;
        }
        state.SetIterationTime(std::stod(*seconds));
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_OursToAiortc)->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_AiortcToAiortc)->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(argc, argv,
                                  {{"BM_OursToAiortc/1024", "BM_AiortcToAiortc/1024"},
                                   {"BM_OursToAiortc/65536", "BM_AiortcToAiortc/65536"}});
}
