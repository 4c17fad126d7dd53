// Whole messages per second between two streams of one process: over a loopback WebRTC data
// channel, against the same messages over a loopback TCP FramedStream. A sender task keeps a
// few messages in flight; every iteration is one message received whole.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/ratio_report.hpp"
#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/stream.hpp"
#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/testing/webrtc_loopback.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace zelq_common;
using runtime::Task;

constexpr std::uint64_t kInFlight = 8;

struct Pair {
    stream::Stream sender;
    stream::Stream receiver;
};

Task<Result<Pair>> tcp_pair() {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    // The connection completes in the listen backlog; the accept takes it afterwards.
    auto sender = co_await tcp::FramedStream::connect(acceptor.local_endpoint(), std::nullopt, 2000);
    if (!sender) co_return fail(sender.error());
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, socket] = co_await acceptor.async_accept(token);
    if (ec) co_return fail(Error::other(ec.message()));
    const auto local = socket.local_endpoint();
    tcp::FramedStream receiver(byte_stream::ByteStream::wrap(std::move(socket)), local);
    co_return Pair{stream::Stream(std::move(*sender)), stream::Stream(std::move(receiver))};
}

// The loopback world of the WebRTC tests: loopback candidates, a STUN server on loopback.
testing::WebrtcLoopback* webrtc_world() {
    static auto world = testing::WebrtcLoopback::start();
    return world ? world->get() : nullptr;
}

Task<Result<Pair>> webrtc_pair() {
    if (webrtc_world() == nullptr) co_return fail(Error::other("no loopback TURN server"));
    auto pair = co_await testing::connect_pair();
    if (!pair) co_return fail(pair.error());
    co_return Pair{stream::Stream(std::move(pair->offerer)), stream::Stream(std::move(pair->answerer))};
}

// What the sender and the receiver share; the timer wakes a sender that is kInFlight ahead.
struct Flow {
    explicit Flow(asio::any_io_executor executor) : wake(executor) {}
    asio::steady_timer wake;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    bool stop = false;
    bool done = false;
};

Task<void> wait_for_wake(const std::shared_ptr<Flow>& flow) {
    flow->wake.expires_at(asio::steady_timer::time_point::max());
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await flow->wake.async_wait(token);
    (void)ec;  // woken by a cancel
}

Task<void> send_until_stopped(std::shared_ptr<Flow> flow, stream::Stream* to,
                              std::shared_ptr<const std::vector<std::uint8_t>> message) {
    while (!flow->stop) {
        if (flow->sent - flow->received >= kInFlight) {
            co_await wait_for_wake(flow);
            continue;
        }
        auto sent = co_await to->send_bytes(*message);
        if (!sent) break;
        ++flow->sent;
    }
    flow->done = true;
    flow->wake.cancel();
}

Task<bool> receive_one(std::shared_ptr<Flow> flow, stream::Stream* from) {
    auto got = co_await from->next();
    if (!got || !*got) co_return false;
    ++flow->received;
    flow->wake.cancel();
    co_return true;
}

void messages(benchmark::State& state, bool webrtc) {
    const auto message = std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(state.range(0)), 0x5A);
    runtime::block_on([&]() -> Task<void> {
        Result<Pair> pair = fail(Error::other("not opened"));
        if (webrtc) {
            pair = co_await webrtc_pair();
        } else {
            pair = co_await tcp_pair();
        }
        if (!pair) {
            state.SkipWithError(pair.error().text().c_str());
            co_return;
        }
        auto executor = co_await asio::this_coro::executor;
        auto flow = std::make_shared<Flow>(executor);
        auto sender = send_until_stopped(flow, &pair->sender, message);
        asio::co_spawn(executor, std::move(sender), asio::detached);
        for (auto _ : state) {
            const bool received = co_await receive_one(flow, &pair->receiver);
            if (!received) {
                state.SkipWithError("receive failed");
                break;
            }
        }
        // What is still in flight is received before the streams go.
        flow->stop = true;
        while (!flow->done || flow->received < flow->sent) {
            if (flow->received < flow->sent) {
                const bool received = co_await receive_one(flow, &pair->receiver);
                if (!received) break;
            } else {
                co_await wait_for_wake(flow);
            }
        }
    }());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_WebrtcStream(benchmark::State& state) { messages(state, true); }
void BM_TcpFramedStream(benchmark::State& state) { messages(state, false); }

BENCHMARK(BM_WebrtcStream)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_TcpFramedStream)->Arg(1024)->Arg(65536)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string size : {"1024", "65536"})
        pairs.push_back({"BM_WebrtcStream/" + size, "BM_TcpFramedStream/" + size});
    return bench::run_with_ratios(argc, argv, pairs);
}
