// A `Stream` over a WebRTC data channel, opened through "webrtc://" endpoints: the same
// whole messages as the other variants, timed receives that lose nothing, the key rule of
// WebRTC (secured, never sealed), and a release that closes the peer in the background.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/socket_client.hpp"
#include "libs/zelq_common/src/stream.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/webrtc_fixture.hpp"
#include "libs/zelq_common/testing/webrtc_loopback.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// test coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelq_common::stream {
namespace {

namespace asio = boost::asio;
using runtime::Task;
using testing::kWebrtcLimitMs;
using webrtc::WebRtcStream;

WebRtcStream& rtc(Stream& stream) { return std::get<WebRtcStream>(stream.variant()); }

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

struct Pair {
    Stream offerer;
    Stream answerer;
};

// The signalling that the transport leaves to its callers: the answer back, the
// candidates across; done once both sides are connected.
Task<Result<Pair>> signal(Stream offerer, Stream answerer) {
    if (auto applied = co_await testing::apply_answer(rtc(offerer), rtc(answerer)); !applied)
        co_return fail(applied.error());
    if (auto moved = co_await testing::move_candidates(rtc(offerer), rtc(answerer)); !moved)
        co_return fail(moved.error());
    if (auto moved = co_await testing::move_candidates(rtc(answerer), rtc(offerer)); !moved)
        co_return fail(moved.error());
    for (Stream* stream : {&offerer, &answerer}) {
        auto wait = webrtc::wait_connected(rtc(*stream));
        if (auto connected = co_await timeout(kWebrtcLimitMs, std::move(wait)); !connected)
            co_return fail(connected.error());
    }
    co_return Pair{std::move(offerer), std::move(answerer)};
}

// Two streams as the rendezvous code opens them: "webrtc://" alone offers, the offer's
// endpoint answers.
Task<Result<Pair>> connected_through_endpoints() {
    auto offerer = co_await socket_client::connect_tcp(std::string_view("webrtc://"), 0);
    if (!offerer) co_return fail(offerer.error());
    if (!offerer->is_webrtc()) co_return fail(Error::other("the offer did not open WebRTC"));
    const std::string offer = *rtc(*offerer).local_endpoint;
    auto answerer = co_await socket_client::connect_tcp(std::string_view(offer), 0);
    if (!answerer) co_return fail(answerer.error());
    co_return co_await signal(std::move(*offerer), std::move(*answerer));
}

Task<Result<Pair>> connected_relay_only() {
    auto offerer = co_await WebRtcStream::connect("", 0, true);
    if (!offerer) co_return fail(offerer.error());
    auto answerer = co_await WebRtcStream::connect(*offerer->local_endpoint, 0, true);
    if (!answerer) co_return fail(answerer.error());
    co_return co_await signal(Stream(std::move(*offerer)), Stream(std::move(*answerer)));
}

Task<Result<std::optional<bytes_codec::BytesMut>>> receive(Stream& stream) {
    auto next = stream.next();
    co_return co_await timeout(kWebrtcLimitMs, std::move(next));
}

// A rendezvous message one way, a message of several chunks the other way.
Task<void> exchange(Pair& pair) {
    rendezvous::RendezvousEnvelope envelope;
    envelope.set_nat_probe_request({});
    const auto encoded = envelope.write_to_bytes();
    CO_ASSERT_OK(encoded);
    CO_ASSERT_OK(co_await pair.offerer.send(envelope));
    auto first = co_await receive(pair.answerer);
    CO_ASSERT_OK(first);
    CO_ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->to_vector(), *encoded);

    const auto large = pattern(150000, 3);
    CO_ASSERT_OK(co_await pair.answerer.send_bytes(large));
    auto second = co_await receive(pair.offerer);
    CO_ASSERT_OK(second);
    CO_ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->to_vector(), large);
}

using StreamOverWebrtc = testing::WebrtcWorldTest;

TEST_F(StreamOverWebrtc, StreamsOpenedFromEndpointsExchangeMessages) {
    // The endpoint decides, whatever the WebSocket option says.
    config::OVERRIDE_SETTINGS->insert("allow-websocket", "Y");
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await connected_through_endpoints();
        CO_ASSERT_OK(pair);
        EXPECT_TRUE(pair->answerer.is_webrtc());
        EXPECT_FALSE(rtc(pair->offerer).relay_only);
        EXPECT_EQ(pair->offerer.local_addr(), tcp::Endpoint());
        co_await exchange(*pair);
    }());
}

TEST_F(StreamOverWebrtc, RelayOnlyStreamsExchangeMessagesThroughTheTurnServer) {
    world->use_turn();
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await connected_relay_only();
        CO_ASSERT_OK(pair);
        for (Stream* stream : {&pair->offerer, &pair->answerer}) {
            auto selected = co_await rtc(*stream).peer_connection->selected_candidate_pair();
            CO_ASSERT_OK(selected);
            CO_ASSERT_TRUE(selected->has_value());
            EXPECT_EQ((*selected)->local.type, webrtc::ice::CandidateType::Relay);
        }
        co_await exchange(*pair);
    }());
}

TEST_F(StreamOverWebrtc, TimedReceivesGiveNoneOnSilenceAndLoseNoMessage) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await connected_through_endpoints();
        CO_ASSERT_OK(pair);
        auto silent = co_await pair->answerer.next_timeout(100);
        CO_ASSERT_OK(silent);
        EXPECT_FALSE(silent->has_value());

        // Receives that keep giving up while messages arrive (limits of 0 and 1 ms, so that
        // some give up just as their message completes): every message still comes out
        // once, in order, those of two chunks included.
        constexpr int kCount = 400;
        auto send_all = [](Stream& to) -> Task<void> {
            for (int i = 0; i < kCount; ++i) {
                auto message = pattern(i % 10 == 0 ? 60001 : 40, static_cast<std::uint8_t>(i));
                auto sent = co_await to.send_bytes(message);
                if (!sent) co_return;
            }
        };
        auto sender = send_all(pair->offerer);
        asio::co_spawn(co_await asio::this_coro::executor, std::move(sender), asio::detached);
        int received = 0;
        for (int polls = 0; received < kCount && polls < 200000; ++polls) {
            auto got = co_await pair->answerer.next_timeout(polls % 2);
            CO_ASSERT_OK(got);
            if (!got->has_value()) continue;
            const auto expected = pattern(received % 10 == 0 ? 60001 : 40, static_cast<std::uint8_t>(received));
            CO_ASSERT_TRUE((*got)->to_vector() == expected);
            ++received;
        }
        EXPECT_EQ(received, kCount);
    }());
}

TEST_F(StreamOverWebrtc, AKeyOnlyMarksTheStreamSecured) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await connected_through_endpoints();
        CO_ASSERT_OK(pair);
        struct Case {
            std::uint32_t version;
            std::string error;  // empty: accepted
        };
        const std::vector<Case> cases{
            {2, "unsupported key exchange version 2"},
            {1, "key exchange version 1 does not apply to WebRTC"},
            {0, ""},
        };
        for (const auto& c : cases) {
            tcp::SessionKey key;
            std::fill(key.span().begin(), key.span().end(), std::uint8_t{0x5A});
            tcp::KeyExchangeTranscript transcript;
            transcript.initiator_public_key.assign(32, 1);
            transcript.responder_public_key.assign(32, 2);
            transcript.announced_version = c.version;
            transcript.version = c.version;
            auto set = pair->offerer.set_key(std::move(key), true, transcript);
            EXPECT_EQ(rtc(pair->offerer).secured->load(), c.error.empty()) << c.version;
            if (c.error.empty()) {
                EXPECT_TRUE(set) << c.version;
            } else {
                CO_ASSERT_TRUE(!set);
                EXPECT_EQ(set.error().text(), c.error);
            }
        }
        // Secured, yet the chunk on the channel carries the message as it is.
        const std::vector<std::uint8_t> message{'p', 'l', 'a', 'i', 'n'};
        CO_ASSERT_OK(co_await pair->offerer.send_bytes(message));
        auto raw = co_await webrtc::obtain_raw_channel(rtc(pair->answerer));
        CO_ASSERT_OK(raw);
        auto buffer = std::make_shared<std::vector<std::uint8_t>>(webrtc::kReadWindow);
        auto read = (*raw)->read(*buffer);
        auto n = co_await timeout(kWebrtcLimitMs, std::move(read));
        CO_ASSERT_OK(n);
        buffer->resize(*n);
        EXPECT_EQ(*buffer, (std::vector<std::uint8_t>{0x00, 'p', 'l', 'a', 'i', 'n'}));
    }());
}

TEST_F(StreamOverWebrtc, DroppingAStreamClosesItsPeerInTheBackground) {
    runtime::block_on([]() -> Task<void> {
        auto pair = co_await connected_through_endpoints();
        CO_ASSERT_OK(pair);
        const WebRtcStream offerer = rtc(pair->offerer);
        const std::string offer_key = offerer.fingerprint + ":offer";
        // Moving a stream on closes nothing: only its release does.
        Stream moved = std::move(pair->offerer);
        EXPECT_EQ(offerer.state_rx.borrow(), webrtc::ConnState::connected());
        drop_stream(std::move(moved));

        // The peer closes, its key leaves the cache, and the other side sees the end.
        auto reason = co_await testing::closed_reason(offerer);
        CO_ASSERT_OK(reason);
        EXPECT_EQ(*reason, "WebRTC connection closed: closed");
        // The far side sees the channel end, or its own peer closed already.
        auto end = co_await receive(pair->answerer);
        if (end) {
            EXPECT_FALSE(end->has_value());
        } else {
            EXPECT_EQ(end.error().text(), "WebRTC connection closed: closed");
        }
        bool gone = false;
        for (int i = 0; i < 1500 && !gone; ++i) {
            {
                auto permit = co_await webrtc::SESSIONS->lock.acquire();
                gone = !webrtc::SESSIONS->entries.contains(offer_key);
            }
            if (!gone) co_await sleep(0.01f);
        }
        EXPECT_TRUE(gone);
    }());
}

}  // namespace
}  // namespace zelq_common::stream
