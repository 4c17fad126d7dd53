// Two real WebRTC transports in one process over loopback: offer and answer endpoints,
// candidates moved across, the data channel opened, and whole messages in chunks: sizes at
// the chunk boundary, the layout on the channel, reassembly and its errors, concurrent sends,
// the send time limits, a wrong fingerprint and a TURN relay.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/webrtc_fixture.hpp"
#include "libs/zelq_common/testing/webrtc_loopback.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// test coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelq_common::webrtc {
namespace {

namespace asio = boost::asio;
using bytes_codec::BytesMut;
using runtime::Task;
using testing::kWebrtcLimitMs;
using testing::closed_reason;
using testing::pattern;
using testing::read_raw;
using testing::StreamPair;

using Chunks = std::vector<std::vector<std::uint8_t>>;

std::vector<std::uint8_t> bytes_of(const BytesMut& message) { return message.to_vector(); }

Task<Result<std::optional<BytesMut>>> receive(WebRtcStream& stream) {
    auto next = stream.next();
    co_return co_await timeout(kWebrtcLimitMs, std::move(next));
}

Task<Result<void>> write_raw(const WebRtcStream& stream, std::vector<std::uint8_t> chunk) {
    auto raw = co_await obtain_raw_channel(stream);
    if (!raw) co_return fail(raw.error());
    auto written = co_await (*raw)->write(chunk);
    if (!written) co_return fail(written.error());
    co_return Result<void>{};
}

using WebrtcTransport = testing::WebrtcWorldTest;

TEST_F(WebrtcTransport, WholeMessagesTravelBothWaysInChunks) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await testing::connect_pair();
        CO_ASSERT_OK(pair);
        const std::vector<std::size_t> sizes{0, 1, 59999, 60000, 60001, 120000, 120001, 200000};
        const std::vector<std::pair<WebRtcStream*, WebRtcStream*>> directions{{&pair->offerer, &pair->answerer},
                                                                              {&pair->answerer, &pair->offerer}};
        for (std::size_t size : sizes) {
            for (auto [from, to] : directions) {
                const auto before = to->bytes_received->load();
                auto message = pattern(size, static_cast<std::uint8_t>(size));
                CO_ASSERT_OK(co_await from->send_bytes(message));
                auto received = co_await receive(*to);
                CO_ASSERT_OK(received);
                CO_ASSERT_TRUE(received->has_value());
                EXPECT_EQ(bytes_of(**received), message) << size << " bytes";
                // Chunk headers count too.
                const std::size_t chunks = std::max<std::size_t>(1, (size + kMaxChunkPayload - 1) / kMaxChunkPayload);
                EXPECT_EQ(to->bytes_received->load() - before, size + chunks) << size << " bytes";
            }
        }
        EXPECT_TRUE(pair->answerer.read_state->value.reassembly.empty());
    }());
}

TEST_F(WebrtcTransport, MessagesAreCutAtSixtyThousandBytes) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await testing::connect_pair();
        CO_ASSERT_OK(pair);
        auto raw = co_await obtain_raw_channel(pair->answerer);
        CO_ASSERT_OK(raw);
        struct Case {
            std::size_t size;
            std::vector<std::pair<std::uint8_t, std::size_t>> chunks;  // header, payload length
        };
        const std::vector<Case> cases{
            {0, {{0, 0}}},
            {60000, {{0, 60000}}},
            {60001, {{1, 60000}, {0, 1}}},
            {120000, {{1, 60000}, {0, 60000}}},
        };
        for (const auto& c : cases) {
            auto message = pattern(c.size, 7);
            CO_ASSERT_OK(co_await pair->offerer.send_bytes(message));
            std::vector<std::uint8_t> joined;
            for (const auto& [header, length] : c.chunks) {
                auto chunk = co_await read_raw(**raw);
                CO_ASSERT_OK(chunk);
                CO_ASSERT_TRUE(!chunk->empty());
                EXPECT_EQ((*chunk)[0], header) << c.size;
                EXPECT_EQ(chunk->size() - 1, length) << c.size;
                joined.insert(joined.end(), chunk->begin() + 1, chunk->end());
            }
            EXPECT_EQ(joined, message) << c.size;
        }
    }());
}

TEST_F(WebrtcTransport, ChunksAreReassembledIntoOneMessage) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await testing::connect_pair();
        CO_ASSERT_OK(pair);
        const Chunks chunks{{0x01, 0x61, 0x62}, {0x01, 0x63, 0x64}, {0x00, 0x65}};
        for (const auto& chunk : chunks) CO_ASSERT_OK(co_await write_raw(pair->offerer, chunk));
        auto message = co_await receive(pair->answerer);
        CO_ASSERT_OK(message);
        CO_ASSERT_TRUE(message->has_value());
        EXPECT_EQ((*message)->view(), "abcde");
        EXPECT_TRUE(pair->answerer.read_state->value.reassembly.empty());
        // The frame limit counts the reassembled message: exactly at it is accepted.
        pair->answerer.max_frame_size->store(100);
        auto head = pattern(61, 1);
        head[0] = kFragMore;
        auto tail = pattern(41, 2);
        tail[0] = kFragEnd;
        CO_ASSERT_OK(co_await write_raw(pair->offerer, head));
        CO_ASSERT_OK(co_await write_raw(pair->offerer, tail));
        auto limit = co_await receive(pair->answerer);
        CO_ASSERT_OK(limit);
        CO_ASSERT_TRUE(limit->has_value());
        EXPECT_EQ((*limit)->size(), 100u);
    }());
}

struct BadChunks {
    std::string name;
    Chunks chunks;
    std::string error;
};

void PrintTo(const BadChunks& c, std::ostream* out) { *out << c.name; }

class WebrtcTransportBadChunks : public WebrtcTransport, public ::testing::WithParamInterface<BadChunks> {};

TEST_P(WebrtcTransportBadChunks, FailTheReceiveAndCloseThePeer) {
    runtime::block_on([](BadChunks c) -> Task<void> {
        auto pair = co_await testing::connect_pair();
        CO_ASSERT_OK(pair);
        pair->answerer.max_frame_size->store(100);
        for (const auto& chunk : c.chunks) CO_ASSERT_OK(co_await write_raw(pair->offerer, chunk));
        auto received = co_await receive(pair->answerer);
        CO_ASSERT_TRUE(!received);
        EXPECT_EQ(received.error().text(), c.error);
        EXPECT_EQ(received.error().kind(), ErrorKind::InvalidData);
        EXPECT_TRUE(pair->answerer.read_state->value.reassembly.empty());
        // Both ends see the peer connection go.
        auto reason = co_await closed_reason(pair->answerer);
        CO_ASSERT_OK(reason);
        EXPECT_EQ(*reason, "WebRTC connection closed: closed");
        auto other = co_await closed_reason(pair->offerer);
        CO_ASSERT_OK(other);
        EXPECT_EQ(*other, "WebRTC connection closed: closed");
        auto after = co_await receive(pair->answerer);
        CO_ASSERT_TRUE(!after);
        EXPECT_EQ(after.error().text(), "WebRTC connection closed: closed");
        EXPECT_EQ(after.error().kind(), ErrorKind::Other);
    }(GetParam()));
}

std::vector<std::uint8_t> chunk(std::uint8_t header, std::size_t payload) {
    auto bytes = pattern(payload + 1, 3);
    bytes[0] = header;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Framing, WebrtcTransportBadChunks,
    ::testing::Values(
        BadChunks{"HeaderTwo", Chunks{{0x02, 0x61}}, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
        BadChunks{"HeaderTwoMidMessage", Chunks{{0x01, 0x61}, {0xFF}},
                  "WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE"},
        BadChunks{"EmptyFragMore", Chunks{{0x01}}, "WebRTC FRAG_MORE fragment carries no payload"},
        BadChunks{"OverTheFrameLimit", Chunks{chunk(kFragMore, 60), chunk(kFragEnd, 41)},
                  "WebRTC reassembled message exceeded maximum frame size"},
        BadChunks{"OneChunkOverTheFrameLimit", Chunks{chunk(kFragEnd, 101)},
                  "WebRTC reassembled message exceeded maximum frame size"}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebrtcTransport, TwoConcurrentSendsArriveWholeOneAfterTheOther) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await testing::connect_pair();
        CO_ASSERT_OK(pair);
        auto send = [stream = pair->offerer](std::vector<std::uint8_t> message) -> Task<Result<void>> {
            auto sender = stream;
            co_return co_await sender.send_bytes(message);
        };
        auto take = [&pair]() -> Task<Result<std::vector<std::uint8_t>>> {
            auto message = co_await receive(pair->answerer);
            if (!message) co_return fail(message.error());
            if (!*message) co_return fail(Error::other("the stream ended"));
            co_return bytes_of(**message);
        };
        co_await testing::expect_concurrent_sends_arrive_whole(send, take);
    }());
}

TEST_F(WebrtcTransport, AReceiveThatStopsWaitingLosesNothing) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await testing::connect_pair();
        CO_ASSERT_OK(pair);
        // Half a message is in; the receive gives up waiting for the rest.
        const std::vector<std::uint8_t> first{0x01, 0x61};
        const std::vector<std::uint8_t> last{0x00, 0x62};
        CO_ASSERT_OK(co_await write_raw(pair->offerer, first));
        auto next = pair->answerer.next();
        auto abandoned = co_await timeout(50, std::move(next));
        CO_ASSERT_TRUE(!abandoned);
        EXPECT_EQ(abandoned.error().text(), kDeadlineElapsed);
        CO_ASSERT_OK(co_await write_raw(pair->offerer, last));
        auto message = co_await receive(pair->answerer);
        CO_ASSERT_OK(message);
        CO_ASSERT_TRUE(message->has_value());
        EXPECT_EQ((*message)->view(), "ab");
        EXPECT_EQ(pair->answerer.state_rx.borrow(), ConnState::connected());
    }());
}

TEST_F(WebrtcTransport, TheEndOfTheChannelEndsTheStreamAndClosesThePeer) {
    runtime::block_on([]() -> Task<void> {
        auto& logs = testing::webrtc_logs();
        auto pair = co_await testing::connect_pair();
        CO_ASSERT_OK(pair);
        auto raw = co_await obtain_raw_channel(pair->offerer);
        CO_ASSERT_OK(raw);
        CO_ASSERT_OK(co_await (*raw)->close());
        auto end = co_await receive(pair->answerer);
        CO_ASSERT_OK(end);
        EXPECT_FALSE(end->has_value());
        EXPECT_TRUE(logs.contains(log::Level::Debug, "zelq_common::webrtc",
                                  "WebRTC data channel ended (reset or empty message)"));
        auto reason = co_await closed_reason(pair->offerer);
        CO_ASSERT_OK(reason);
        EXPECT_EQ(*reason, "WebRTC connection closed: closed");
    }());
}

TEST_F(WebrtcTransport, SendTimeLimits) {
    runtime::block_on([]() -> Task<void> {
        // A peer that never connects: the wait for it is limited, or waits for the end.
        auto lonely = co_await WebRtcStream::connect("", 50, false);
        CO_ASSERT_OK(lonely);
        auto message = pattern(10, 1);
        auto refused = co_await lonely->send_bytes(message);
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error().text(), "WebRTC connect timeout");
        EXPECT_EQ(refused.error().kind(), ErrorKind::TimedOut);
        EXPECT_EQ(lonely->state_rx.borrow(), ConnState::connecting());

        WebRtcStream unlimited = *lonely;
        unlimited.timeout_ms = 0;
        auto executor = co_await asio::this_coro::executor;
        auto send = [](WebRtcStream stream) -> Task<Result<void>> {
            std::vector<std::uint8_t> bytes(10, 1);
            co_return co_await stream.send_bytes(bytes);
        };
        auto close = [](std::shared_ptr<peer_connection::PeerConnection> peer) -> Task<Result<void>> {
            co_return co_await peer->close();
        };
        auto [order, e1, sent, e2, closed] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, send(unlimited), asio::deferred),
                asio::co_spawn(executor, close(lonely->peer_connection), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        CO_ASSERT_TRUE(!e1 && !e2);
        CO_ASSERT_OK(closed);
        CO_ASSERT_TRUE(!sent);
        EXPECT_EQ(sent.error().text(), "WebRTC connection closed: closed");
    }());
}

TEST_F(WebrtcTransport, ABusySendGateAndASlowWriteRunOutOfTime) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await testing::connect_pair(50);
        CO_ASSERT_OK(pair);
        auto& stream = pair->offerer;
        auto message = pattern(1000, 1);
        {
            auto held = stream.send_gate->try_acquire();
            CO_ASSERT_TRUE(held.has_value());
            auto waited = co_await stream.send_bytes(message);
            CO_ASSERT_TRUE(!waited);
            EXPECT_EQ(waited.error().text(), "WebRTC send gate timeout");
            EXPECT_EQ(waited.error().kind(), ErrorKind::TimedOut);
        }
        CO_ASSERT_OK(co_await stream.send_bytes(message));
        auto received = co_await receive(pair->answerer);
        CO_ASSERT_OK(received);

        // 64 MiB cannot go out within a millisecond; the broken-off message closes the peer.
        WebRtcStream hasty = stream;
        hasty.timeout_ms = 1;
        std::vector<std::uint8_t> large(64u << 20, 5);
        auto cut = co_await hasty.send_bytes(large);
        CO_ASSERT_TRUE(!cut);
        EXPECT_EQ(cut.error().text(), "WebRTC send timeout");
        EXPECT_EQ(cut.error().kind(), ErrorKind::TimedOut);
        auto reason = co_await closed_reason(stream);
        CO_ASSERT_OK(reason);
        EXPECT_EQ(*reason, "WebRTC connection closed: closed");
    }());
}

TEST_F(WebrtcTransport, AWriteRefusedBeforeTheFirstChunkKeepsThePeer) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await testing::connect_pair();
        CO_ASSERT_OK(pair);
        auto raw = co_await obtain_raw_channel(pair->offerer);
        CO_ASSERT_OK(raw);
        CO_ASSERT_OK(co_await (*raw)->close());
        const std::vector<std::size_t> sizes{10, 200000};
        for (std::size_t size : sizes) {
            auto refused = co_await pair->offerer.send_bytes(pattern(size, 1));
            EXPECT_FALSE(refused) << size;
        }
        EXPECT_EQ(pair->offerer.peer_connection->connection_state(), peer_connection::PeerConnectionState::Connected);
        // The gate is free again.
        EXPECT_TRUE(pair->offerer.send_gate->try_acquire().has_value());
    }());
}

TEST_F(WebrtcTransport, AMessageOverTheLimitIsRefusedUnsent) {
    // Address space only: the pages are never touched.
    const std::size_t size = kMaxMessageSize + 1;
    void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    runtime::block_on([](std::span<const std::uint8_t> huge) -> Task<void> {
        auto pair = co_await testing::connect_pair();
        CO_ASSERT_OK(pair);
        auto refused = co_await pair->offerer.send_bytes(huge);
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error().text(), "Overflow");
        EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
        auto message = pattern(10, 2);
        CO_ASSERT_OK(co_await pair->offerer.send_bytes(message));
        auto received = co_await receive(pair->answerer);
        CO_ASSERT_OK(received);
        CO_ASSERT_TRUE(received->has_value());
        EXPECT_EQ(bytes_of(**received), message);
    }(std::span(static_cast<const std::uint8_t*>(pages), size)));
    ::munmap(pages, size);
}

// The offer's fingerprint changed in transit: the answerer's handshake pins the wrong
// certificate, both sides fail, and the failed peer leaves the cache.
TEST_F(WebrtcTransport, AWrongFingerprintFailsTheHandshake) {
    runtime::block_on([]() -> Task<void> {
        auto& logs = testing::webrtc_logs();
        auto offerer = co_await WebRtcStream::connect("", 0, false);
        CO_ASSERT_OK(offerer);
        auto text = parse_endpoint(*offerer->local_endpoint);
        CO_ASSERT_OK(text);
        auto offer = read_session_description(*text);
        CO_ASSERT_OK(offer);
        auto at = offer->sdp.find("a=fingerprint:sha-256 ");
        CO_ASSERT_TRUE(at != std::string::npos);
        at += 22;
        offer->sdp[at] = offer->sdp[at] == 'A' ? 'B' : 'A';
        auto tampered = encode_endpoint(*offer, false);
        CO_ASSERT_OK(tampered);
        auto answerer = co_await WebRtcStream::connect(*tampered, 0, false);
        CO_ASSERT_OK(answerer);
        const std::string key = answerer->fingerprint + ":answer";
        CO_ASSERT_OK(co_await testing::apply_answer(*offerer, *answerer));
        CO_ASSERT_OK(co_await testing::move_candidates(*offerer, *answerer));
        CO_ASSERT_OK(co_await testing::move_candidates(*answerer, *offerer));
        auto reason = co_await closed_reason(*answerer);
        CO_ASSERT_OK(reason);
        EXPECT_EQ(*reason, "WebRTC connection closed: failed");
        auto other = co_await closed_reason(*offerer);
        CO_ASSERT_OK(other);
        EXPECT_EQ(*other, "WebRTC connection closed: failed");
        for (int i = 0; i < 1000 && !logs.contains(log::Level::Debug, "zelq_common::webrtc",
                                                   "WebRTC session removed key: " + key);
             ++i)
            co_await sleep(0.01f);
        EXPECT_TRUE(logs.contains(log::Level::Debug, "zelq_common::webrtc", "WebRTC session removed key: " + key));
        auto permit = co_await SESSIONS->lock.acquire();
        EXPECT_FALSE(SESSIONS->entries.contains(key));
    }());
}

TEST_F(WebrtcTransport, RelayOnlyPeersTalkThroughTheTurnServer) {
    world->use_turn();
    runtime::block_on([]() -> Task<void> {
        auto offerer = co_await WebRtcStream::connect("", 0, true);
        CO_ASSERT_OK(offerer);
        auto text = parse_endpoint(*offerer->local_endpoint);
        CO_ASSERT_OK(text);
        EXPECT_TRUE(text->starts_with(R"({"sdp":)")) << *text;
        auto answerer = co_await WebRtcStream::connect(*offerer->local_endpoint, 0, true);
        CO_ASSERT_OK(answerer);
        CO_ASSERT_OK(co_await testing::apply_answer(*offerer, *answerer));
        auto sent = co_await testing::move_candidates(*offerer, *answerer);
        CO_ASSERT_OK(sent);
        auto returned = co_await testing::move_candidates(*answerer, *offerer);
        CO_ASSERT_OK(returned);
        const std::vector<const std::vector<std::string>*> both{&*sent, &*returned};
        for (const auto* texts : both) {
            EXPECT_FALSE(texts->empty());
            for (const auto& t : *texts) EXPECT_NE(t.find(" typ relay raddr 0.0.0.0 rport 0\""), std::string::npos) << t;
        }
        CO_ASSERT_OK(co_await timeout(kWebrtcLimitMs, wait_connected(*answerer)));
        const std::vector<WebRtcStream*> streams{&*offerer, &*answerer};
        for (auto* stream : streams) {
            auto selected = co_await stream->peer_connection->selected_candidate_pair();
            CO_ASSERT_OK(selected);
            CO_ASSERT_TRUE(selected->has_value());
            EXPECT_EQ((*selected)->local.type, ice::CandidateType::Relay);
            EXPECT_EQ((*selected)->remote.type, ice::CandidateType::Relay);
        }
        auto message = pattern(150000, 9);
        CO_ASSERT_OK(co_await offerer->send_bytes(message));
        auto received = co_await receive(*answerer);
        CO_ASSERT_OK(received);
        CO_ASSERT_TRUE(received->has_value());
        EXPECT_EQ(bytes_of(**received), message);
    }());
}

}  // namespace
}  // namespace zelq_common::webrtc
