// The WebRTC transport against WebRTC implementations that nobody here wrote: aiortc, and
// Chromium's in a headless browser. Each peer is a script of ours around that implementation
// (in the testing directory) that speaks the transport's signalling forms and framing over
// its standard input and output and echoes every whole message. Everything stays on
// 127.0.0.1, but for Chromium, which gathers no loopback candidates: it runs in a private
// network namespace of the test's own.

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "libs/platform/tool.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/peers.hpp"
#include "libs/zelq_common/testing/private_network.hpp"
#include "libs/zelq_common/testing/webrtc_chromium.hpp"
#include "libs/zelq_common/testing/webrtc_interop.hpp"
#include "libs/zelq_common/testing/webrtc_fixture.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// test coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelq_common::webrtc {
namespace {

using runtime::Task;
using testing::IndependentPeer;
using testing::they_offer;
using testing::we_offer;
using testing::kWebrtcLimitMs;
using testing::pattern;
using testing::testing_script;

Task<Result<std::optional<bytes_codec::BytesMut>>> receive(WebRtcStream& ours) {
    auto next = ours.next();
    co_return co_await timeout(kWebrtcLimitMs, std::move(next));
}

// Messages both ways: ours echoed whole (the peer reassembles our chunks, we reassemble its
// own), and one the peer sends of its own accord.
Task<void> exchange_messages(WebRtcStream& ours, IndependentPeer& peer) {
    for (std::size_t size : {0u, 1u, 60000u, 60001u, 150000u}) {
        auto message = pattern(size, static_cast<std::uint8_t>(size));
        CO_ASSERT_OK(co_await ours.send_bytes(message));
        auto echoed = co_await receive(ours);
        CO_ASSERT_OK(echoed);
        CO_ASSERT_TRUE(echoed->has_value());
        EXPECT_TRUE(std::equal((*echoed)->span().begin(), (*echoed)->span().end(), message.begin(), message.end()))
            << size << " bytes came back as " << (*echoed)->size();
    }
    peer.say("send 70000");
    auto theirs = co_await receive(ours);
    CO_ASSERT_OK(theirs);
    CO_ASSERT_TRUE(theirs->has_value());
    auto expected = pattern(70000, 0);
    EXPECT_TRUE(std::equal((*theirs)->span().begin(), (*theirs)->span().end(), expected.begin(), expected.end()));
}

enum class Offerer { Ours, Theirs };
enum class Closer { Ours, Theirs };

// The other side sees the end, whoever closes.
Task<void> close_and_watch(WebRtcStream& ours, IndependentPeer& peer, Closer closer) {
    if (closer == Closer::Theirs) {
        peer.say("close");
        auto end = co_await receive(ours);
        CO_ASSERT_OK(end);
        EXPECT_FALSE(end->has_value()) << "the channel did not end";
        co_return;
    }
    start_close(ours.peer_connection);
    auto closed = peer.expect("closed");
    EXPECT_TRUE(closed) << closed.error().text();
}

// One awaited call per statement: g++ 12 frees the temporaries of a co_await inside a
// conditional expression twice.
Task<Result<WebRtcStream>> open_session(IndependentPeer& peer, Offerer offerer, bool relay_only) {
    if (offerer == Offerer::Ours) co_return co_await we_offer(peer, relay_only);
    co_return co_await they_offer(peer, relay_only);
}

Task<void> run_session(IndependentPeer& peer, Offerer offerer, Closer closer) {
    auto ours = co_await open_session(peer, offerer, false);
    CO_ASSERT_OK(ours);
    auto open = peer.expect("open");
    CO_ASSERT_OK(open);
    co_await exchange_messages(*ours, peer);
    co_await close_and_watch(*ours, peer, closer);
}

using Case = std::tuple<Offerer, Closer>;

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(std::get<0>(info.param) == Offerer::Ours ? "WeOffer" : "TheyOffer") +
           (std::get<1>(info.param) == Closer::Ours ? "WeClose" : "TheyClose");
}

const auto kCases = ::testing::Combine(::testing::Values(Offerer::Ours, Offerer::Theirs),
                                       ::testing::Values(Closer::Ours, Closer::Theirs));

std::string role_of(Offerer offerer) { return offerer == Offerer::Ours ? "answer" : "offer"; }

class WebrtcAiortc : public testing::WebrtcWorldTest, public ::testing::WithParamInterface<Case> {};

TEST_P(WebrtcAiortc, SessionsCarryWholeMessagesAndEndOnEitherSide) {
    const auto [offerer, closer] = GetParam();
    IndependentPeer peer({"/usr/bin/python3", testing_script("webrtc_aiortc_peer.py"), role_of(offerer)});
    runtime::block_on(run_session(peer, offerer, closer));
}

INSTANTIATE_TEST_SUITE_P(Interop, WebrtcAiortc, kCases, case_name);

class WebrtcAiortcRelay : public testing::WebrtcWorldTest, public ::testing::WithParamInterface<Offerer> {};

// Our side takes relay candidates only, so everything goes through the TURN server.
TEST_P(WebrtcAiortcRelay, ARelayOnlySessionGoesThroughTheTurnServer) {
    const Offerer offerer = GetParam();
    world->use_turn();
    IndependentPeer peer({"/usr/bin/python3", testing_script("webrtc_aiortc_peer.py"), role_of(offerer), "--turn",
                          world->server().url(), "--user", std::string(testing::kTurnUser), "--password",
                          std::string(testing::kTurnPassword)});
    runtime::block_on([](IndependentPeer& peer, Offerer offerer) -> Task<void> {
        auto ours = co_await open_session(peer, offerer, true);
        CO_ASSERT_OK(ours);
        CO_ASSERT_OK(peer.expect("open"));
        auto pair = co_await ours->peer_connection->selected_candidate_pair();
        CO_ASSERT_OK(pair);
        CO_ASSERT_TRUE(pair->has_value());
        EXPECT_EQ((*pair)->local.type, ice::CandidateType::Relay) << (*pair)->local.marshal();
        co_await exchange_messages(*ours, peer);
        co_await close_and_watch(*ours, peer, Closer::Theirs);
    }(peer, offerer));
}

INSTANTIATE_TEST_SUITE_P(Interop, WebrtcAiortcRelay, ::testing::Values(Offerer::Ours, Offerer::Theirs),
                         [](const auto& info) { return info.param == Offerer::Ours ? "WeOffer" : "TheyOffer"; });

class WebrtcChromium : public testing::WebrtcWorldTest, public ::testing::WithParamInterface<Case> {};

TEST_P(WebrtcChromium, SessionsCarryWholeMessagesAndEndOnEitherSide) {
    const auto [offerer, closer] = GetParam();
    auto chromium = testing::ChromiumPeer::start(role_of(offerer));
    if (!chromium && chromium.error().kind() == ErrorKind::NotFound) GTEST_SKIP() << chromium.error().text();
    ASSERT_TRUE(chromium) << chromium.error().text();
    ASSERT_TRUE(world->move_to((*chromium)->network().our_address()));
    runtime::block_on(run_session((*chromium)->peer(), offerer, closer));
}

INSTANTIATE_TEST_SUITE_P(Interop, WebrtcChromium, kCases, case_name);

// Concurrent runs meet on a link name or a block now and then: a network made meanwhile moves
// past both, and takes its link with it when it goes.
TEST(PrivateNetwork, MovesPastTakenNamesAndBlocksAndLeavesNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
    const std::string ip = "/usr/sbin/ip";
    if (::access(ip.c_str(), X_OK) != 0) GTEST_SKIP() << "iproute2's ip is not installed";
    // The name this process tries first, held by a link of someone else's.
    const std::string taken = fmt::format("qvn{}b0", ::getpid());
    auto held = platform::run_tool(
        ip, {"link", "add", taken, "type", "veth", "peer", "name", fmt::format("qvn{}x", ::getpid())});
    ASSERT_TRUE(held && held->status.success()) << (held ? held->standard_error : held.error().text);
    struct Drop {
        std::string ip, link;
        ~Drop() { (void)platform::run_tool(ip, {"link", "del", link}); }
    } drop{ip, taken};

    std::vector<std::string> links;
    {
        auto first = testing::PrivateNetwork::create();
        ASSERT_TRUE(first) << first.error().text();
        auto second = testing::PrivateNetwork::create();
        ASSERT_TRUE(second) << second.error().text();
        EXPECT_NE((*first)->our_address(), (*second)->our_address());
        for (const auto* network : {first->get(), second->get()}) {
            EXPECT_NE(network->link(), taken);
            EXPECT_NE(::if_nametoindex(network->link().c_str()), 0u) << network->link();
            links.push_back(network->link());
        }
        EXPECT_NE(links[0], links[1]);
    }
    for (const auto& link : links) EXPECT_EQ(::if_nametoindex(link.c_str()), 0u) << link << " is left behind";
}

}  // namespace
}  // namespace zelq_common::webrtc
