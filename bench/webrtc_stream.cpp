// Whole messages per second between two streams of one process: over a loopback WebRTC data
// channel, against the same messages over a loopback TCP FramedStream. A sender task keeps a
// few messages in flight; every iteration is one message received whole.
//
// Both WebRTC peers live in this process, so one stack thread does the work of both ends.
// Between two of our stacks on one host, datagrams carry whole DTLS records; the "path"
// variant keeps to the 1200-byte datagrams that a path between two hosts gets. "cores" is
// the CPU time of every thread of the process per second of the timed loop: whether the
// stream computes or waits.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/ratio_report.hpp"
#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/lib.hpp"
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

// An endpoint's description without the stack's announcement of large datagrams: a side that
// does not see it keeps to the 1200-byte datagrams of a path between two hosts.
Result<webrtc::peer_connection::RtcSessionDescription> without_large_datagrams(const std::string& endpoint) {
    auto json = webrtc::parse_endpoint(endpoint);
    if (!json) return fail(json.error());
    auto description = webrtc::read_session_description(*json);
    if (!description) return fail(description.error());
    std::string kept;
    std::string_view rest = description->sdp;
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const auto line = rest.substr(0, end);
        if (!line.starts_with("a=x-max-datagram-size:")) kept.append(line).append("\r\n");
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
    description->sdp = std::move(kept);
    return description;
}

Task<Result<void>> both_connected(const webrtc::WebRtcStream& a, const webrtc::WebRtcStream& b) {
    if (auto first = co_await webrtc::wait_connected(a); !first) co_return first;
    co_return co_await webrtc::wait_connected(b);
}

// The signalling of testing::connect_pair, with each description edited on its way.
Task<Result<Pair>> webrtc_path_pair() {
    if (webrtc_world() == nullptr) co_return fail(Error::other("no loopback TURN server"));
    auto offerer = co_await webrtc::WebRtcStream::connect("", 0, false);
    if (!offerer) co_return fail(offerer.error());
    auto offer = without_large_datagrams(*offerer->local_endpoint);
    if (!offer) co_return fail(offer.error());
    auto offer_endpoint = webrtc::encode_endpoint(*offer, false);
    if (!offer_endpoint) co_return fail(offer_endpoint.error());
    auto answerer = co_await webrtc::WebRtcStream::connect(*offer_endpoint, 0, false);
    if (!answerer) co_return fail(answerer.error());
    auto answer = without_large_datagrams(*answerer->local_endpoint);
    if (!answer) co_return fail(answer.error());
    if (auto set = co_await offerer->peer_connection->set_remote_description(*answer); !set) co_return fail(set.error());
    if (auto moved = co_await testing::move_candidates(*offerer, *answerer); !moved) co_return fail(moved.error());
    if (auto moved = co_await testing::move_candidates(*answerer, *offerer); !moved) co_return fail(moved.error());
    auto both = both_connected(*offerer, *answerer);
    if (auto connected = co_await timeout(testing::kWebrtcLimitMs, std::move(both)); !connected)
        co_return fail(connected.error());
    co_return Pair{stream::Stream(std::move(*offerer)), stream::Stream(std::move(*answerer))};
}

// CPU seconds of every thread of this process so far.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

enum class Transport { Tcp, Webrtc, WebrtcPath };

void messages(benchmark::State& state, Transport transport) {
    const auto message = std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(state.range(0)), 0x5A);
    double cores = 0;
    runtime::block_on([&]() -> Task<void> {
        Result<Pair> pair = fail(Error::other("not opened"));
        switch (transport) {
            case Transport::Tcp: pair = co_await tcp_pair(); break;
            case Transport::Webrtc: pair = co_await webrtc_pair(); break;
            case Transport::WebrtcPath: pair = co_await webrtc_path_pair(); break;
        }
        if (!pair) {
            state.SkipWithError(pair.error().text().c_str());
            co_return;
        }
        auto executor = co_await asio::this_coro::executor;
        auto flow = std::make_shared<Flow>(executor);
        auto sender = send_until_stopped(flow, &pair->sender, message);
        asio::co_spawn(executor, std::move(sender), asio::detached);
        const double cpu_before = process_cpu_seconds();
        const auto started = std::chrono::steady_clock::now();
        for (auto _ : state) {
            const bool received = co_await receive_one(flow, &pair->receiver);
            if (!received) {
                state.SkipWithError("receive failed");
                break;
            }
        }
        const std::chrono::duration<double> real = std::chrono::steady_clock::now() - started;
        if (real.count() > 0) cores = (process_cpu_seconds() - cpu_before) / real.count();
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
    state.counters["cores"] = cores;
}

void BM_WebrtcStream(benchmark::State& state) { messages(state, Transport::Webrtc); }
void BM_WebrtcStreamPath(benchmark::State& state) { messages(state, Transport::WebrtcPath); }
void BM_TcpFramedStream(benchmark::State& state) { messages(state, Transport::Tcp); }

BENCHMARK(BM_WebrtcStream)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_WebrtcStreamPath)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_TcpFramedStream)->Arg(1024)->Arg(65536)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<bench::Ratio> ratios;
    for (const std::string webrtc : {"BM_WebrtcStream", "BM_WebrtcStreamPath"}) {
        ratios.push_back({webrtc + "/1024", "BM_TcpFramedStream/1024", bench::Figure::items("messages")});
        for (const std::string size : {"1024", "65536"})
            ratios.push_back({webrtc + "/" + size, "BM_TcpFramedStream/" + size, bench::Figure::bytes()});
    }
    return bench::run_with_ratios(argc, argv, ratios);
}
