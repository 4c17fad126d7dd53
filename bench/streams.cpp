// Framed messages per second over loopback TCP, plain and sealed, directly and through
// microsocks, against a bare Asio socket writing the same bytes over the same route.
#include <array>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/ratio_report.hpp"
#include "libs/zelq_common/src/bytes_codec.hpp"
#include "libs/zelq_common/src/proxy.hpp"
#include "libs/zelq_common/src/stream.hpp"
#include "libs/zelq_common/testing/echo_peers.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "libs/zelq_common/testing/peers.hpp"

namespace {

namespace asio = boost::asio;
using namespace zelq_common;
using runtime::Task;
using Socket = asio::ip::tcp::socket;

// One sink that reads and drops everything, and one microsocks in front of the machine.
struct Peers {
    testing::LoopbackServer sink{testing::stay_silent};
    testing::MicrosocksPeer microsocks;
};

// The static is built on the first call, so every benchmark shares one sink and one microsocks.
// Both members start together, even when only a direct route is asked for.
Peers& peers() {
    static Peers instance;
    return instance;
}

std::string sink_address() { return "127.0.0.1:" + std::to_string(peers().sink.port()); }

// The stream under test, reached directly or through microsocks.
Task<Result<stream::Stream>> open_stream(bool through_socks) {
    if (!through_socks) {
        auto framed = co_await tcp::FramedStream::connect(peers().sink.endpoint(), std::nullopt, 2000);
        if (!framed) co_return std::unexpected(framed.error());
        co_return stream::Stream(std::move(*framed));
    }
    // The port comes from the running peer rather than a constant, so the URL can only be built at
    // run time.
    const std::string url = "socks5://127.0.0.1:" + std::to_string(peers().microsocks.port());
    auto tunnel = co_await proxy::connect_through({url, "", ""}, sink_address(), std::nullopt, 2000, false);
    if (!tunnel) co_return std::unexpected(tunnel.error());
    // The framing is put on once the tunnel stands, so a proxied stream sends through the same
    // FramedStream type as a direct one.
    co_return stream::Stream(tcp::FramedStream(std::move(tunnel->stream), tunnel->local_address));
}

// The bare baseline: a plain socket, with the SOCKS5 handshake written out by hand.
Task<std::optional<Socket>> open_socket(bool through_socks) {
    Socket socket(co_await asio::this_coro::executor);
    // Through the proxy, the TCP connection goes to microsocks, and the sink's port travels inside
    // the SOCKS5 request below.
    const auto at = through_socks ? asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), peers().microsocks.port())
                                  : peers().sink.endpoint();
    // as_tuple hands the error back as a value; plain use_awaitable would throw it out of the
    // coroutine.
    auto [ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    // Without this, Nagle's algorithm could hold back small writes and distort the 1024-byte
    // figures.
    socket.set_option(asio::ip::tcp::no_delay(true));
    if (through_socks) {
        const auto port = peers().sink.port();
        // Version 5, one method offered, method 0: no authentication.
        std::array<std::uint8_t, 3> greeting{5, 1, 0};
        std::array<std::uint8_t, 10> request{5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                             static_cast<std::uint8_t>(port & 0xFF)};
        std::array<std::uint8_t, 2> choice{};
        // A reply with an IPv4 address has ten bytes: four of header, four of address, two of
        // port.
        std::array<std::uint8_t, 10> reply{};
        co_await asio::async_write(socket, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
        co_await asio::async_read(socket, asio::buffer(choice), asio::as_tuple(asio::use_awaitable));
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        auto [rec, n] = co_await asio::async_read(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        // The second byte of the reply is its status, and zero means the tunnel is open.
        if (rec || reply[1] != 0) co_return std::nullopt;
    }
    co_return std::move(socket);
}

void framed(benchmark::State& state, bool sealed, bool through_socks) {
    const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x5A);
    // The lambda captures by reference and its coroutine reads those captures after each
    // suspension. That holds because the closure lives until the end of this full expression, and
    // so throughout block_on.
    runtime::block_on([&]() -> Task<void> {
        auto stream = co_await open_stream(through_socks);
        if (!stream) {
            state.SkipWithError(stream.error().text().c_str());
            co_return;
        }
        // The key is set before the timed loop, so key setup stays out of the figures. The sink
        // drops what it reads, so no peer has to unseal the messages.
        if (sealed) {
            auto key = testing::test_key(1);
            (void)stream->set_key(key.key, true, key.transcript);
        }
        for (auto _ : state) {
            if (!co_await stream->send_bytes(message)) {
                state.SkipWithError("send failed");
                // After SkipWithError the benchmark library leaves it to the code to quit the
                // loop.
                break;
            }
        }
    }());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Only payload is counted, without header or sealing overhead, so framed and bare runs compare
    // on equal terms: 1000 iterations of 1024 bytes give 1024000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void bare(benchmark::State& state, bool through_socks) {
    // The same bytes on the wire as a plain frame: header, then payload.
    const auto header = *bytes_codec::frame_header(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> frame(header.span().begin(), header.span().end());
    // resize fills only the added bytes, so the header copied above stays intact. The frame is
    // built once, and the loop just writes it again.
    frame.resize(frame.size() + static_cast<std::size_t>(state.range(0)), 0x5A);
    runtime::block_on([&]() -> Task<void> {
        auto socket = co_await open_socket(through_socks);
        if (!socket) {
            state.SkipWithError("no connection");
            co_return;
        }
        for (auto _ : state) {
            // async_write completes only when the whole frame is written or an error occurs, so an
            // iteration never counts part of a frame.
            auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                state.SkipWithError("write failed");
                break;
            }
        }
    }());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The flags are sealed, then through_socks. Renaming one of these functions also means changing
// the strings in main, which pair the results by name.
void BM_FramedPlain(benchmark::State& state) { framed(state, false, false); }
void BM_FramedSealed(benchmark::State& state) { framed(state, true, false); }
void BM_BareSocket(benchmark::State& state) { bare(state, false); }
void BM_Socks5FramedPlain(benchmark::State& state) { framed(state, false, true); }
void BM_Socks5FramedSealed(benchmark::State& state) { framed(state, true, true); }
void BM_Socks5BareSocket(benchmark::State& state) { bare(state, true); }

// Each Arg becomes state.range(0) and a suffix of the name, as in BM_FramedPlain/1024.
BENCHMARK(BM_FramedPlain)->Arg(1024)->Arg(65536);
BENCHMARK(BM_FramedSealed)->Arg(1024)->Arg(65536);
BENCHMARK(BM_BareSocket)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Socks5FramedPlain)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Socks5FramedSealed)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Socks5BareSocket)->Arg(1024)->Arg(65536);

}  // namespace

int main(int argc, char** argv) {
    // Small messages are counted, large ones measured in bytes.
    std::vector<bench::Ratio> ratios;
    for (const std::string size : {"1024", "65536"}) {
        const auto figure = size == "1024" ? bench::Figure::items("messages") : bench::Figure::bytes();
        ratios.push_back({"BM_FramedPlain/" + size, "BM_BareSocket/" + size, figure});
        // Sealed runs are set against the unsealed bare socket too, so their ratio holds the cost
        // of sealing as well as framing.
        ratios.push_back({"BM_FramedSealed/" + size, "BM_BareSocket/" + size, figure});
        // Proxied runs have a proxied baseline, which keeps the cost of the extra hop on both
        // sides of the ratio.
        ratios.push_back({"BM_Socks5FramedPlain/" + size, "BM_Socks5BareSocket/" + size, figure});
        ratios.push_back({"BM_Socks5FramedSealed/" + size, "BM_Socks5BareSocket/" + size, figure});
    }
    return bench::run_with_ratios(argc, argv, ratios);
}
