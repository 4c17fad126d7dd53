// Whole messages per second over a loopback data channel into an aiortc peer: sent by our
// WebRTC transport, against the same messages sent by a second aiortc peer. The receiver is
// the same in both, an aiortc process of its own; each sender has a process of its own too.
// Every iteration is one batch, timed from the first send to the receiver's word that the
// last message arrived whole; both senders cut messages into the transport's chunks.
//
// aiortc is Python: its receiver sets the pace of both, so the ratio says how our sender
// compares with aiortc's only as far as that receiver lets it show, and the absolute figures
// are aiortc's. The speed of our stack between two of its own peers is bench_webrtc_stream's.
#include <chrono>
#include <cstdint>
#include <cstdio>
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

std::unique_ptr<testing::IndependentPeer> aiortc(const std::string& role) {
    return std::make_unique<testing::IndependentPeer>(
        std::vector<std::string>{"/usr/bin/python3", testing::testing_script("webrtc_aiortc_peer.py"), role});
}

struct OursToAiortc {
    std::unique_ptr<testing::WebrtcLoopback> world;
    std::unique_ptr<testing::IndependentPeer> peer;
    std::optional<webrtc::WebRtcStream> stream;
};

// Made on first use; main ends it, so the peer process and the loopback world's temporary
// directory go with the run.
OursToAiortc* made_session = nullptr;

OursToAiortc* ours_to_aiortc() {
    static OursToAiortc* session = [] {
        auto* s = made_session = new OursToAiortc();
        auto world = testing::WebrtcLoopback::start();
        if (!world) return s;
        s->world = std::move(*world);
        s->peer = aiortc("answer");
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

// The seconds from `start` to the receiver's word that the batch arrived whole.
template <class Start>
std::optional<double> timed_batch(testing::IndependentPeer& receiver, std::int64_t count, Start start) {
    receiver.say("sink " + std::to_string(count));
    if (!receiver.expect("sinking")) return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    if (!start() || !receiver.expect("sunk")) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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
        auto seconds = timed_batch(*session->peer, count, [&] {
            return runtime::block_on(send_batch(*session->stream, message, count)).has_value();
        });
        if (!seconds) {
            state.SkipWithError("the batch did not arrive");
            return;
        }
        state.SetIterationTime(*seconds);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * state.range(0));
}

// Two aiortc processes: the offer sends, the answer receives, signalling relayed from here.
struct AiortcToAiortc {
    std::unique_ptr<testing::IndependentPeer> sender = aiortc("offer");
    std::unique_ptr<testing::IndependentPeer> receiver = aiortc("answer");
};

bool relay(testing::IndependentPeer& from, std::string_view kind, testing::IndependentPeer& to) {
    auto endpoint = from.expect(kind);
    if (!endpoint) return false;
    auto candidates = from.candidates();
    if (!candidates) return false;
    to.say(std::string(kind) + " " + *endpoint);
    for (const auto& candidate : *candidates) to.say("candidate " + candidate);
    to.say("end-of-candidates");
    return true;
}

AiortcToAiortc* aiortc_to_aiortc() {
    static AiortcToAiortc* pair = [] {
        auto* p = new AiortcToAiortc();
        const bool open = relay(*p->sender, "offer", *p->receiver) && relay(*p->receiver, "answer", *p->sender) &&
                          p->sender->expect("open") && p->receiver->expect("open");
        return open ? p : nullptr;
    }();
    return pair;
}

void BM_AiortcToAiortc(benchmark::State& state) {
    auto* pair = aiortc_to_aiortc();
    if (pair == nullptr) {
        state.SkipWithError("the aiortc peers did not connect");
        return;
    }
    const std::int64_t count = batch_for(state.range(0));
    const std::string burst = "burst " + std::to_string(state.range(0)) + " " + std::to_string(count);
    for (auto _ : state) {
        auto seconds = timed_batch(*pair->receiver, count, [&] {
            pair->sender->say(burst);
            return true;
        });
        if (!seconds) {
            state.SkipWithError("the batch did not arrive");
            return;
        }
        state.SetIterationTime(*seconds);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * state.range(0));
}

BENCHMARK(BM_OursToAiortc)->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_AiortcToAiortc)->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    const int status = bench::run_with_ratios(
        argc, argv,
        {{"BM_OursToAiortc/1024", "BM_AiortcToAiortc/1024", bench::Figure::items("messages")},
         {"BM_OursToAiortc/65536", "BM_AiortcToAiortc/65536", bench::Figure::bytes()}});
    if (made_session != nullptr) {
        made_session->stream.reset();
        made_session->peer.reset();
        made_session->world.reset();
    }
    std::printf(
        "note: both senders feed the same aiortc receiver, a Python process that sets the pace of both; "
        "the figures are aiortc's, and our stack's own speed is bench_webrtc_stream's\n");
    return status;
}
