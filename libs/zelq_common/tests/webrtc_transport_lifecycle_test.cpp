// How long WebRTC peers live: the I/O runtime, the peer cache and its reuse rule, the
// hand-over to callers (abandoned connects, a second hand-out racing a release), the session
// callbacks on forced states, remote channels that are accepted, ignored or rejected, the
// congestion-control switch and the clean-up of a failed set-up.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/own_process.hpp"
#include "libs/zelq_common/testing/webrtc_fixture.hpp"
#include "libs/zelq_common/testing/webrtc_loopback.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// test coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelq_common::webrtc {
namespace {

namespace asio = boost::asio;
using data_channel::DataChannel;
using peer_connection::PeerConnection;
using peer_connection::PeerConnectionState;
using runtime::Task;
using testing::kWebrtcLimitMs;
using testing::LogCapture;

// Checks that name this target reject a record with the right text logged under another target.
constexpr std::string_view kTarget = "zelq_common::webrtc";

// Waits on real time for something the background tasks do; a guard, never a measurement.
template <class Predicate>
Task<bool> eventually(Predicate predicate) {
    // Up to 1500 rounds of 10 ms, so about 15 seconds of sleeping before it gives up, and then one
    // last look after the final sleep. The predicate is called without co_await, so a condition
    // that itself has to await something, such as the cache lock, needs a loop of its own.
    for (int i = 0; i < 1500; ++i) {
        if (predicate()) co_return true;
        co_await sleep(0.01f);
    }
    co_return predicate();
}

// Returns a snapshot of the keys. The permit lives in the coroutine frame until the copy is
// complete, so no entry can come or go during the walk. A caller that still holds the cache lock
// must not await this, because it would wait for itself.
Task<std::vector<std::string>> cached_keys() {
    auto permit = co_await SESSIONS->lock.acquire();
    std::vector<std::string> keys;
    for (const auto& [key, stream] : SESSIONS->entries) keys.push_back(key);
    co_return keys;
}

// The key is taken by value because the coroutine may suspend on the lock, and a reference to a
// caller's temporary could be dead by then. The result is a copy of the entry, but its shared
// pointers still point at the cached peer and its flags.
Task<std::optional<WebRtcStream>> cached(std::string key) {
    auto permit = co_await SESSIONS->lock.acquire();
    auto it = SESSIONS->entries.find(key);
    if (it == SESSIONS->entries.end()) co_return std::nullopt;
    co_return it->second;
}

// Reads each thread's name from Linux's /proc. The match is exact, and the kernel keeps at most 15
// characters of a thread name, so a longer name passed here would never be found. A thread that
// ends during the walk gives an empty line and is not counted.
std::size_t threads_named(std::string_view name) {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++count;
    }
    return count;
}

// The bytes are encoded as they are, without any check that they form JSON or even text, which
// lets the error cases below smuggle a malformed payload past the Base64 step.
std::string endpoint_with_json(std::string_view json) {
    return "webrtc://" + password_security::base64_encode(
                             std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

using WebrtcLifecycle = testing::WebrtcWorldTest;

// ---------------------------------------------------------------------------------------
// The I/O runtime

TEST(WebrtcIoRuntime, ARuntimeThatCannotBeBuiltFailsEveryConnectAndIsLoggedOnce) {
    // The runtime is built once in a process's life.
    if (testing::ran_in_own_process()) return;
    // Once the two workers exist, the limit set below can no longer make the build fail, so the
    // test has nothing to show.
    if (threads_named("webrtc-io") != 0) GTEST_SKIP() << "the runtime of this process is built already";
    // The child reports through its exit status: 10 or 11 when the limit or the user switch is
    // refused, 20 to 22 for the connect that gave the wrong result, 30 for a runtime that exists
    // after all, 31 for an unexpected error record and 32 for a wrong number of them. Running in a
    // child keeps the lowered limit and the changed user out of the test process.
    const int status = testing::run_in_child([] {
        // Another user with room for no further thread: the runtime's threads cannot start.
        rlimit one{1, 1};
        // The limit alone is not enough, since Linux does not hold a privileged user to it; it
        // starts to bite after the switch below.
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) return 10;
        // The group has to change first: after setuid has given up root, the process may no longer
        // be allowed to change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 11;
        auto& logs = testing::webrtc_logs();
        const int code = runtime::block_on([]() -> Task<int> {
            // Several attempts, so that a failure which is retried or logged again on each connect
            // shows up in the count below.
            for (int i = 0; i < 3; ++i) {
                auto stream = co_await WebRtcStream::connect("", 0, false);
                if (stream || stream.error().text() != "WebRTC I/O runtime unavailable") co_return 20 + i;
            }
            co_return 0;
        }());
        if (code != 0) return code;
        if (io_runtime() != nullptr) return 30;
        // Three connects and the direct io_runtime() call have all met the failure by now, yet one
        // error record is expected. Error records of any target are counted, so an unrelated error
        // fails the test as well.
        std::size_t errors = 0;
        for (const auto& r : logs.records()) {
            if (r.level != log::Level::Error) continue;
            ++errors;
            if (r.target != kTarget || !r.message.starts_with("failed to build the WebRTC I/O runtime: ")) return 31;
        }
        return errors == 1 ? 0 : 32;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebrtcLifecycle, TheRuntimeRunsOnTwoWebrtcIoThreads) {
    // Counted before anything else of the process ran on the runtime.
    if (testing::ran_in_own_process()) return;
    // Threads started later from a runtime thread (a resolver's, the stack's own) inherit
    // the name; before anything runs on it there are exactly the two workers.
    ASSERT_NE(io_runtime(), nullptr);
    // Two calls must give the same pointer, otherwise each caller would bring its own pair of
    // threads.
    EXPECT_EQ(io_runtime(), io_runtime());
    EXPECT_EQ(threads_named("webrtc-io"), 2u);
    runtime::block_on([]() -> Task<void> {
        auto name = []() -> Task<std::string> {
            // Sixteen bytes is the Linux limit for a thread name including its terminating zero.
            std::array<char, 16> buffer{};
            pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
            co_return std::string(buffer.data());
        };
        // The coroutine is spawned on the runtime's executor, so pthread_self() inside it is a
        // worker, while this coroutine waits on the thread that runs block_on.
        auto on_runtime = co_await asio::co_spawn(io_runtime()->executor(), name(), asio::use_awaitable);
        EXPECT_EQ(on_runtime, "webrtc-io");
        auto stream = co_await WebRtcStream::connect("", 0, false);
        CO_ASSERT_OK(stream);
    }());
}

// ---------------------------------------------------------------------------------------
// The peer cache

WebRtcStream bare_stream(StateWatch& watch, bool relay_only) {
    // Fills in just what the reuse rule and the state handler tests need. There is no peer
    // connection, so a stream made here cannot carry traffic; the two shared flags are allocated
    // because the tests write through them.
    WebRtcStream stream(watch.subscribe());
    stream.handoff_state = std::make_shared<HandoffState>();
    stream.disconnected = std::make_shared<std::atomic<bool>>(false);
    stream.relay_only = relay_only;
    return stream;
}

TEST(WebrtcPeerCache, TheReuseRule) {
    struct Case {
        const char* name;
        bool cached_relay;
        bool wanted_relay;
        bool abandoned;
        bool disconnected;
        ConnState state;
        bool usable;
    };
    // Each unusable row differs from some usable row in a single field, so a failure points at one
    // condition. For example, "disconnected" is the "connected" row with the flag set. The relay
    // choice has to match in both directions: a relay-only peer is not handed to a caller who did
    // not ask for one either.
    const std::vector<Case> cases{
        {"connecting", false, false, false, false, ConnState::connecting(), true},
        {"connected", false, false, false, false, ConnState::connected(), true},
        {"both relay-only", true, true, false, false, ConnState::connected(), true},
        {"relay-only wanted", false, true, false, false, ConnState::connected(), false},
        {"relay-only cached", true, false, false, false, ConnState::connected(), false},
        {"abandoned", false, false, true, false, ConnState::connecting(), false},
        {"disconnected", false, false, false, true, ConnState::connected(), false},
        {"failed", false, false, false, false, ConnState::closed("failed"), false},
        {"closed", false, false, false, false, ConnState::closed("closed"), false},
    };
    for (const auto& c : cases) {
        StateWatch watch(ConnState::connecting());
        auto stream = bare_stream(watch, c.cached_relay);
        // Sent after the stream has subscribed, so the rule has to look at the watch's current
        // state and not at the one seen on subscription.
        watch.send(c.state);
        stream.handoff_state->abandoned = c.abandoned;
        stream.disconnected->store(c.disconnected);
        EXPECT_EQ(usable(stream, c.wanted_relay), c.usable) << c.name;
    }
    // The role is part of the key because both ends of one connection go by the offerer's
    // fingerprint. Without the suffix, an offerer and an answerer in the same process would take
    // each other's place in the cache.
    EXPECT_EQ(session_key("sha-256 AB:CD", true), "sha-256 AB:CD:answer");
    EXPECT_EQ(session_key("sha-256 AB:CD", false), "sha-256 AB:CD:offer");
}

TEST_F(WebrtcLifecycle, AnEmptyEndpointOffersABootstrapChannelUnderItsOwnKey) {
    runtime::block_on([]() -> Task<void> {
        // Both spellings mean that there is no remote endpoint yet. The log line still tells them
        // apart, with 0 and 9 bytes.
        const std::vector<std::string> endpoints{"", "webrtc://"};
        for (const auto& endpoint : endpoints) {
            auto& logs = testing::webrtc_logs();
            // The 7 only has to be recognisable when it comes back as timeout_ms below.
            auto stream = co_await WebRtcStream::connect(endpoint, 7, false);
            CO_ASSERT_OK(stream);
            EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget,
                                      fmt::format("New webrtc stream (remote endpoint: {} bytes)", endpoint.size())));
            EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "Start webrtc with local key: " + stream->fingerprint));
            EXPECT_TRUE(stream->fingerprint.starts_with("sha-256 "));
            EXPECT_EQ(stream->data_channel->value->label(), "bootstrap");
            EXPECT_EQ(stream->state_rx.borrow(), ConnState::connecting());
            EXPECT_EQ(stream->timeout_ms, 7u);
            EXPECT_EQ(stream->max_frame_size->load(), kMaxMessageSize);
            // By the time connect returns, its hand-out has been taken: nothing is pending and the
            // peer counts as delivered, so no release is left that could close it as abandoned.
            EXPECT_EQ(stream->handoff_state->pending.load(), 0u);
            EXPECT_TRUE(stream->handoff_state->delivered.load());
            auto text = parse_endpoint(*stream->local_endpoint);
            CO_ASSERT_OK(text);
            // The raw string holds a literal backslash-r and backslash-n, because line ends inside
            // the SDP are escaped in the JSON. The keys come in alphabetical order: ice_policy,
            // sdp, type.
            EXPECT_TRUE(text->starts_with(R"({"ice_policy":"all","sdp":"v=0\r\n)")) << *text;
            EXPECT_TRUE(text->ends_with(R"(","type":"offer"})")) << *text;
            auto entry = co_await cached(stream->fingerprint + ":offer");
            CO_ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(entry->peer_connection, stream->peer_connection);

            // The local candidates, as JSON, until gathering ends.
            auto candidates = co_await testing::local_candidates(*stream);
            CO_ASSERT_OK(candidates);
            EXPECT_FALSE(candidates->empty());
            // Only IPv4 loopback host candidates match, so a candidate from a real network
            // interface fails the test. The two raw strings join into one pattern that must match
            // the whole text.
            const std::regex shape(
                R"(\{"candidate":"candidate:\S+ 1 udp \d+ 127\.0\.0\.1 \d+ typ host","sdpMid":"",)"
                R"("sdpMLineIndex":0,"usernameFragment":null\})");
            for (const auto& text : *candidates) EXPECT_TRUE(std::regex_match(text, shape)) << text;
        }
    }());
}

TEST_F(WebrtcLifecycle, ASecondAnswerToOneOfferGetsTheCachedPeerWhileItIsUsable) {
    runtime::block_on([]() -> Task<void> {
        auto& logs = testing::webrtc_logs();
        auto offerer = co_await WebRtcStream::connect("", 0, false);
        CO_ASSERT_OK(offerer);
        const std::string offer = *offerer->local_endpoint;
        auto first = co_await WebRtcStream::connect(offer, 0, false);
        CO_ASSERT_OK(first);
        // The answering side takes its fingerprint from the offer, not from its own certificate;
        // this is what lets a second answer to the same offer find the cached peer.
        EXPECT_EQ(first->fingerprint, offerer->fingerprint);
        EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "Start webrtc with remote key: " + first->fingerprint));
        const std::string key = first->fingerprint + ":answer";

        auto second = co_await WebRtcStream::connect(offer, 0, false);
        CO_ASSERT_OK(second);
        EXPECT_EQ(logs.count(log::Level::Debug, kTarget, "Start webrtc with cached peer"), 1u);
        // The peer, the endpoint text and the hand-off state are compared as shared objects: the
        // second caller gets another handle on the same peer, so a flag set through one handle is
        // seen through the other.
        EXPECT_EQ(second->peer_connection, first->peer_connection);
        EXPECT_EQ(second->local_endpoint, first->local_endpoint);
        EXPECT_EQ(second->handoff_state, first->handoff_state);
        // The second hand-out raised and lowered the shared count, which must be back at zero.
        EXPECT_EQ(first->handoff_state->pending.load(), 0u);
        EXPECT_TRUE(first->handoff_state->delivered.load());

        // A different relay choice, and then a cached peer that is disconnected or
        // abandoned, each build a new peer that takes the entry's place.
        struct Step {
            bool relay_only;
            std::function<void(const WebRtcStream&)> spoil;
            const char* ignored;
        };
        // The order matters, since each step starts from the peer the step before it left in the
        // cache. Step one replaces a false entry with a true one, so step two, asking for false,
        // logs "relay_only true, wanted false" and puts a false entry back. In the last two steps
        // the relay choice matches, and the flag alone makes the peer unusable.
        const std::vector<Step> steps{
            {true, [](const WebRtcStream&) {}, "Ignoring cached webrtc peer (relay_only false, wanted true)"},
            {false, [](const WebRtcStream&) {}, "Ignoring cached webrtc peer (relay_only true, wanted false)"},
            {false, [](const WebRtcStream& s) { s.disconnected->store(true); },
             "Ignoring cached webrtc peer (relay_only false, wanted false)"},
            {false, [](const WebRtcStream& s) { s.handoff_state->abandoned.store(true); },
             "Ignoring cached webrtc peer (relay_only false, wanted false)"},
        };
        // This copy keeps the old peer alive while its successor is built, so the new one cannot
        // end up at the same address and the pointer comparison below means something.
        auto previous = *second;
        for (const auto& step : steps) {
            // The flags are shared with the cache entry, so setting them through this copy also
            // spoils the cached stream.
            step.spoil(previous);
            // The last two steps expect the same text; without clearing, the last could pass on
            // the record left by the one before it.
            logs.clear();
            auto next = co_await WebRtcStream::connect(offer, 0, step.relay_only);
            CO_ASSERT_OK(next);
            EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, step.ignored)) << step.ignored;
            EXPECT_NE(next->peer_connection, previous.peer_connection) << step.ignored;
            EXPECT_EQ(next->relay_only, step.relay_only);
            auto entry = co_await cached(key);
            CO_ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(entry->peer_connection, next->peer_connection) << step.ignored;
            previous = *next;
        }
    }());
}

TEST_F(WebrtcLifecycle, AConnectItsCallerAbandonsClosesThePeerAsAbandoned) {
    // Counts every peer and cache entry of the process.
    if (testing::ran_in_own_process()) return;
    runtime::block_on([]() -> Task<void> {
        auto& logs = testing::webrtc_logs();
        // The cache stays locked until the caller has given up, so the set-up cannot finish
        // first however the threads are scheduled.
        auto held = SESSIONS->lock.try_acquire();
        // Nothing else has touched the cache in this process, so the lock must be free; if it were
        // not, the ordering the test relies on would not hold.
        CO_ASSERT_TRUE(held.has_value());
        auto connect = WebRtcStream::connect("", 0, false);
        // With a limit of zero the caller gives up while the set-up is still stuck behind the held
        // lock.
        auto abandoned = co_await timeout(0, std::move(connect));
        // Released only after the caller has gone, so the finished peer finds nobody to take it.
        held.reset();
        CO_ASSERT_TRUE(!abandoned);
        EXPECT_EQ(abandoned.error().text(), kDeadlineElapsed);
        // The set-up ran on; nobody took its peer, so it was closed and left the cache.
        auto removed = [&] { return logs.count_containing("WebRTC session removed key: ") > 0; };
        CO_ASSERT_TRUE(co_await eventually(removed));
        std::vector<std::string> lines;
        for (const auto& r : logs.records()) {
            if (r.message.starts_with("WebRTC session removed key: ")) lines.push_back(r.message);
        }
        // One connect made one entry, so exactly one removal may be logged; a second would mean
        // that another peer or key had been cached.
        CO_ASSERT_TRUE(lines.size() == 1u);
        EXPECT_TRUE(lines[0].ends_with(":offer")) << lines[0];
        EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "WebRTC session closing due to closed"));
        EXPECT_TRUE((co_await cached_keys()).empty());
        // Polled on its own because the log line and the empty cache do not show that the last
        // reference to the peer is gone; background tasks may hold one a little longer.
        auto none_live = [] { return peer_connection::live_peer_connections() == 0; };
        EXPECT_TRUE(co_await eventually(none_live));
    }());
}

TEST_F(WebrtcLifecycle, AHandOutDuringTheReleaseOfAnotherKeepsThePeer) {
    runtime::block_on([]() -> Task<void> {
        auto& logs = testing::webrtc_logs();
        auto offerer = co_await WebRtcStream::connect("", 0, false);
        CO_ASSERT_OK(offerer);
        const std::string offer = *offerer->local_endpoint;
        auto io = io_runtime()->executor();
        // Runs the set-up directly instead of through connect, which would take the peer at once.
        // The test thus holds the untaken hand-off itself and decides when it is released.
        auto first = co_await asio::co_spawn(io, setup_task(offer, 0, false), asio::use_awaitable);
        CO_ASSERT_OK(first);
        auto second = co_await asio::co_spawn(io, setup_task(offer, 0, false), asio::use_awaitable);
        CO_ASSERT_OK(second);
        EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "Start webrtc with cached peer"));
        // Taken to get a handle for inspecting the shared state, then wrapped again on the next
        // line so that this hand-out is once more untaken.
        WebRtcStream peer = *first->take();
        *first = SetupHandoff(peer);
        // One untaken hand-out sits in first and one in second, and both count on the same shared
        // state.
        EXPECT_EQ(peer.handoff_state->pending.load(), 2u);

        *first = SetupHandoff();  // released untaken, while the second hand-out is pending
        // Assigning an empty hand-off releases the old one, which lowers the count from 2 to 1.
        EXPECT_EQ(peer.handoff_state->pending.load(), 1u);
        // Called directly and awaited, so its decision has been made before the checks. With one
        // hand-out still pending it must neither mark nor close the peer, or the second caller
        // would receive a dead one.
        co_await asio::co_spawn(io, close_abandoned_peer(peer), asio::use_awaitable);
        EXPECT_FALSE(peer.handoff_state->abandoned.load());
        EXPECT_NE(peer.peer_connection->connection_state(), PeerConnectionState::Closed);

        *second = SetupHandoff();  // the last hand-out goes untaken
        // Waiting for a connection doubles as waiting for the close: no answer was ever applied to
        // the offerer, so the wait can only end with the closed state, reported as an error
        // carrying that state's reason.
        auto wait = wait_connected(peer);
        auto closed = co_await timeout(kWebrtcLimitMs, std::move(wait));
        CO_ASSERT_TRUE(!closed);
        EXPECT_EQ(closed.error().text(), "WebRTC connection closed: closed");
        EXPECT_TRUE(peer.handoff_state->abandoned.load());
        // The closed state takes the peer out of the cache.
        const std::string key = peer.fingerprint + ":answer";
        bool gone = false;
        // The same patience as eventually, written out because looking into the cache has to be
        // awaited.
        for (int i = 0; i < 1500 && !gone; ++i) {
            gone = !(co_await cached(key)).has_value();
            if (!gone) co_await sleep(0.01f);
        }
        EXPECT_TRUE(gone);
    }());
}

TEST_F(WebrtcLifecycle, SetUpErrorsComeBackUnchangedAndBuildNoPeer) {
    // Counts every peer and cache entry of the process.
    if (testing::ran_in_own_process()) return;
    runtime::block_on([]() -> Task<void> {
        struct Case {
            std::string endpoint;
            std::string error;
        };
        // The rows fail at successive stages: the prefix, the Base64 text (three characters, not
        // padded to four), the UTF-8 check (0xFF never occurs in UTF-8), the JSON fields and the
        // SDP. The last row lacks a fingerprint as well, yet reports the missing v=0, which shows
        // that the SDP is parsed before its fingerprint is looked up.
        const std::vector<Case> cases{
            {"webrtc:/e30=", "Invalid WebRTC endpoint format"},
            {"webrtc://e30", "Failed to decode Base64 SDP"},
            {endpoint_with_json("\xFF"), "Failed to convert decoded bytes to UTF-8"},
            {endpoint_with_json(R"({"type":"offer"})"), "missing field `sdp` at line 1 column 17"},
            {endpoint_with_json(R"({"type":"offer","sdp":"v=0\r\ns=-\r\n"})"), "SDP fingerprint attribute not found"},
            {endpoint_with_json(R"({"type":"offer","sdp":"s=-\r\n"})"), "SDP must begin with v=0"},
        };
        for (const auto& c : cases) {
            auto stream = co_await WebRtcStream::connect(c.endpoint, 0, false);
            CO_ASSERT_TRUE(!stream);
            EXPECT_EQ(stream.error().text(), c.error) << c.endpoint;
        }
        // Checked without waiting: these errors come before a peer is built, so there is none
        // whose closing could still be under way.
        EXPECT_EQ(peer_connection::live_peer_connections(), 0u);
        EXPECT_TRUE((co_await cached_keys()).empty());
    }());
}

TEST_F(WebrtcLifecycle, ASetUpThatFailsAfterItsPeerExistsClosesThatPeer) {
    // Counts every peer and cache entry of the process.
    if (testing::ran_in_own_process()) return;
    runtime::block_on([]() -> Task<void> {
        auto offerer = co_await WebRtcStream::connect("", 0, false);
        CO_ASSERT_OK(offerer);
        // An offer relabelled as an answer: the answering set-up cannot apply it.
        auto text = parse_endpoint(*offerer->local_endpoint);
        CO_ASSERT_OK(text);
        auto description = read_session_description(*text);
        CO_ASSERT_OK(description);
        // Only the type changes. The SDP keeps its fingerprint, so the set-up gets past the checks
        // of the previous test, builds its peer, and fails when it applies the description.
        description->sdp_type = peer_connection::SdpType::Answer;
        auto relabelled = encode_endpoint(*description, false);
        CO_ASSERT_OK(relabelled);
        auto stream = co_await WebRtcStream::connect(*relabelled, 0, false);
        CO_ASSERT_TRUE(!stream);
        EXPECT_EQ(stream.error().text(), "a remote answer needs a local offer");
        // The one peer left is the offerer's own. The failed one may take a moment to go, hence
        // the polling.
        auto one_live = [] { return peer_connection::live_peer_connections() == 1; };
        EXPECT_TRUE(co_await eventually(one_live));
        // The failed set-up must leave no ":answer" entry behind, since a later connect with the
        // same endpoint could find it.
        const std::vector<std::string> offer_key{offerer->fingerprint + ":offer"};
        EXPECT_EQ(co_await cached_keys(), offer_key);
    }());
}

TEST_F(WebrtcLifecycle, OnlyAnUpperCaseYKeepsCongestionControl) {
    runtime::block_on([]() -> Task<void> {
        // The flag in each pair is whether congestion control ends up disabled. Nothing is trimmed
        // or folded: "y" and "Y " with a trailing blank both disable it, and so does an empty
        // value.
        const std::vector<std::pair<std::string, bool>> cases{
            {"Y", false}, {"y", true}, {"yes", true}, {"", true}, {"N", true}, {"Y ", true}};
        for (const auto& [value, disabled] : cases) {
            config::OVERRIDE_SETTINGS->insert("allow-webrtc-congestion-control", value);
            // Set to the opposite of what is expected, so that connect has to write the switch
            // itself. For "Y", which expects false, it starts as true; a value left over from the
            // previous case can therefore not pass.
            sctp::set_congestion_control_disabled(!disabled);
            auto stream = co_await WebRtcStream::connect("", 0, false);
            CO_ASSERT_OK(stream);
            EXPECT_EQ(sctp::congestion_control_disabled(), disabled) << "\"" << value << "\"";
        }
    }());
}

TEST(WebrtcSetUp, AnEndpointOverTheUdpBudgetIsWarnedAbout) {
    auto& logs = testing::webrtc_logs();
    // The budget itself is still allowed: 1024 bytes log nothing, and the warning starts at 1025.
    warn_on_large_endpoint(1024);
    EXPECT_TRUE(logs.records().empty());
    warn_on_large_endpoint(1025);
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget,
                              "WebRTC endpoint is 1025 bytes, over the 1024 byte UDP budget; a peer reached over UDP "
                              "may never receive it"));
    EXPECT_EQ(logs.records().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// The session callbacks

TEST(WebrtcCallbacks, TheCandidateHandlerQueuesJsonUntilGatheringEnds) {
    runtime::block_on([]() -> Task<void> {
        auto [sender, receiver] = CandidateQueue::make();
        auto sink = std::make_shared<CandidateSink>();
        // The sender moves into the sink, which then holds the queue's only sending end; dropping
        // it is what tells the receiver that no more will come.
        sink->sender = std::move(sender);
        // Only four fields are set. The component 1, the udp and the host type in the expected
        // text come from the candidate's defaults.
        ice::Candidate host;
        host.foundation = "7";
        host.priority = 100;
        host.address = "127.0.0.1";
        host.port = 4000;
        ice::Candidate nowhere = host;
        nowhere.address.clear();  // no JSON form: dropped with a warning
        {
            auto& logs = testing::webrtc_logs();
            co_await on_ice_candidate(sink, host);
            co_await on_ice_candidate(sink, nowhere);
            EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget,
                                      "failed to convert local ICE candidate to JSON: ICE candidate has no address"));
        }
        // An empty candidate is the stack's sign that gathering has ended. The handler passes this
        // on as the end of the queue, behind whatever is already waiting in it.
        co_await on_ice_candidate(sink, std::nullopt);
        co_await on_ice_candidate(sink, host);  // after the end of gathering: dropped
        auto text = co_await receiver.next();
        CO_ASSERT_OK(text);
        EXPECT_EQ(*text, std::optional<std::string>(R"({"candidate":"candidate:7 1 udp 100 127.0.0.1 4000 typ host",)"
                                                    R"("sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"));
        // The end comes straight after the first text, which proves that neither the candidate
        // without an address nor the late one was queued.
        auto end = co_await receiver.next();
        CO_ASSERT_OK(end);
        EXPECT_EQ(*end, std::nullopt);
    }());
}

// A peer that stays quiet: the filter refuses every address and no ICE servers are configured, so
// it finds no route to anywhere, and the states seen by the test below are the ones it reports by
// hand.
Task<Result<std::shared_ptr<PeerConnection>>> plain_peer() {
    api::SettingEngine engine;
    engine.set_ip_filter([](const auto&) { return false; });
    api::Api api(std::move(engine));
    peer_connection::Configuration nothing;
    co_return co_await api.new_peer_connection(nothing);
}

// The stack is made to report each state by hand; the handler's work is checked against the
// cache, the watch, the flag and the candidate queue.
TEST(WebrtcCallbacks, TheStateHandlerOnForcedStates) {
    // Counts every entry of the process's peer cache.
    if (testing::ran_in_own_process()) return;
    runtime::block_on([]() -> Task<void> {
        auto& logs = testing::webrtc_logs();
        auto peer = co_await plain_peer();
        CO_ASSERT_OK(peer);
        auto [sender, receiver] = CandidateQueue::make();
        {
            // The scope ends the local reference, which leaves the sink owned by the peer's ICE
            // handler alone. Replacing that handler then destroys the sender, and this is how the
            // test notices the replacement.
            auto sink = std::make_shared<CandidateSink>();
            sink->sender = std::move(sender);
            (*peer)->on_ice_candidate([sink](std::optional<ice::Candidate> c) { return on_ice_candidate(sink, c); });
        }
        auto watch = std::make_shared<StateWatch>(ConnState::connecting());
        auto slot = std::make_shared<ChannelSlot>();
        slot->value = DataChannel::placeholder();
        auto flag = std::make_shared<std::atomic<bool>>(false);
        const PeerStateContext context{slot, watch, *peer, flag};

        // This stream shares both the watch and the peer with the context, so it stands for the
        // session whose state changes. The other stream has a watch of its own and no peer, and
        // must be left alone.
        auto mine = bare_stream(*watch, false);
        mine.peer_connection = *peer;
        StateWatch other_watch(ConnState::connecting());
        auto others = bare_stream(other_watch, false);
        {
            auto permit = co_await SESSIONS->lock.acquire();
            // The same peer is stored under two keys to show that the clean-up goes by the peer
            // and not by one known key: both entries have to go, while "cc:answer" stays.
            SESSIONS->entries.insert_or_assign("aa:offer", mine);
            SESSIONS->entries.insert_or_assign("bb:answer", mine);
            SESSIONS->entries.insert_or_assign("cc:answer", others);
        }

        // Disconnected is treated as possibly temporary. It raises the flag, which stops the cache
        // from handing the peer out, but the entry stays. Connecting does not lower the flag
        // again; Connected does.
        co_await on_peer_connection_state(context, PeerConnectionState::Disconnected);
        EXPECT_TRUE(flag->load());
        co_await on_peer_connection_state(context, PeerConnectionState::Connecting);
        EXPECT_TRUE(flag->load());
        co_await on_peer_connection_state(context, PeerConnectionState::Connected);
        EXPECT_FALSE(flag->load());
        // A connected peer connection does not yet make the stream connected, so the handler
        // leaves the watch as it was.
        EXPECT_EQ(watch->get(), ConnState::connecting());
        EXPECT_EQ((co_await cached_keys()).size(), 3u);

        // Failed is final, unlike Disconnected: the watch is closed with the state's name as its
        // reason, and the peer's entries leave the cache.
        co_await on_peer_connection_state(context, PeerConnectionState::Failed);
        EXPECT_EQ(watch->get(), ConnState::closed("failed"));
        const std::vector<std::string> left{"cc:answer"};
        EXPECT_EQ(co_await cached_keys(), left);
        // Each line must appear exactly once, including one removal line for each of the two keys.
        const std::vector<std::string> lines{"WebRTC session peer connection state: failed",
                                             "WebRTC session closing due to failed", "WebRTC session stream closed",
                                             "WebRTC session removed key: aa:offer",
                                             "WebRTC session removed key: bb:answer"};
        for (const auto& line : lines)
            EXPECT_EQ(logs.count(log::Level::Debug, kTarget, line), 1u) << line;
        // The ICE handler was replaced: the queue's sending end is gone.
        auto end = co_await timeout(kWebrtcLimitMs, receiver.next());
        CO_ASSERT_OK(end);
        EXPECT_EQ(*end, std::nullopt);

        // A later end repeats harmlessly.
        co_await on_peer_connection_state(context, PeerConnectionState::Closed);
        // The later state overwrites the reason, from "failed" to "closed", while the cache stays
        // as the first end left it.
        EXPECT_EQ(watch->get(), ConnState::closed("closed"));
        EXPECT_EQ(co_await cached_keys(), left);
    }());
}

// The remote side opens an unordered channel first and a reliable one second, and later one
// reliable channel more: only the first reliable one reaches the stream, the others are
// closed as soon as they open.
TEST_F(WebrtcLifecycle, RemoteChannelsThatAreNotTheFirstReliableOneAreClosed) {
    runtime::block_on([]() -> Task<void> {
        auto& logs = testing::webrtc_logs();
        api::SettingEngine engine;
        // Lets the test take the raw channel later and write frames to it by hand.
        engine.detach_data_channels();
        engine.set_include_loopback_candidate(true);
        // Keeps the traffic on IPv4 loopback, so the result does not depend on the machine's other
        // interfaces.
        engine.set_ip_filter([](const auto& a) { return a.is_v4() && a.is_loopback(); });
        api::Api api(std::move(engine));
        peer_connection::Configuration configuration;
        configuration.ice_servers = ice_servers(config::get_option("ice-servers"));
        auto remote = co_await api.new_peer_connection(configuration);
        CO_ASSERT_OK(remote);
        auto [sender, receiver] = CandidateQueue::make();
        {
            auto sink = std::make_shared<CandidateSink>();
            sink->sender = std::move(sender);
            (*remote)->on_ice_candidate([sink](std::optional<ice::Candidate> c) { return on_ice_candidate(sink, c); });
        }
        data_channel::DataChannelInit lossy;
        // Being unordered would be enough for a rejection; with zero retransmits the channel is
        // not reliable either.
        lossy.ordered = false;
        lossy.max_retransmits = 0;
        // Both channels are created before the offer, because an offer made without any data
        // channel would have no data section to negotiate. The lossy one comes first, so an
        // answerer that simply took the first channel would be caught.
        auto unreliable = co_await (*remote)->create_data_channel("lossy", lossy);
        CO_ASSERT_OK(unreliable);
        auto reliable = co_await (*remote)->create_data_channel("reliable");
        CO_ASSERT_OK(reliable);
        auto offer = co_await (*remote)->create_offer();
        CO_ASSERT_OK(offer);
        CO_ASSERT_OK(co_await (*remote)->set_local_description(*offer));
        auto endpoint = encode_endpoint(*offer, false);
        CO_ASSERT_OK(endpoint);

        auto answerer = co_await WebRtcStream::connect(*endpoint, 0, false);
        CO_ASSERT_OK(answerer);
        auto text = parse_endpoint(*answerer->local_endpoint);
        CO_ASSERT_OK(text);
        auto answer = read_session_description(*text);
        CO_ASSERT_OK(answer);
        CO_ASSERT_OK(co_await (*remote)->set_remote_description(*answer));
        // Passes the remote's candidates to the answerer until the queue ends. The answerer
        // already holds the remote description from the offer in its endpoint, so it can accept
        // them. The loop below does the same in the other direction, after the answer has been
        // applied.
        for (;;) {
            auto next = co_await timeout(kWebrtcLimitMs, receiver.next());
            CO_ASSERT_OK(next);
            if (!*next) break;
            auto init = testing::candidate_from_json(**next);
            CO_ASSERT_OK(init);
            CO_ASSERT_OK(co_await answerer->peer_connection->add_ice_candidate(*init));
        }
        auto returned = co_await testing::local_candidates(*answerer);
        CO_ASSERT_OK(returned);
        for (const auto& t : *returned) {
            auto init = testing::candidate_from_json(t);
            CO_ASSERT_OK(init);
            CO_ASSERT_OK(co_await (*remote)->add_ice_candidate(*init));
        }
        CO_ASSERT_OK(co_await timeout(kWebrtcLimitMs, wait_connected(*answerer)));
        EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget,
                                  "Rejecting WebRTC data channel lossy: not ordered and fully reliable"));
        EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "Remote data channel reliable ready"));
        // The stream's slot must hold the second channel, although the lossy one was offered
        // first.
        EXPECT_EQ(answerer->data_channel->value->label(), "reliable");

        // True once the channel has left Connecting, which a closed channel has done too; the
        // detach and the write below are what show that it is really open.
        auto open = [](std::shared_ptr<DataChannel> c) {
            return [c] { return c->ready_state() != data_channel::DataChannelState::Connecting; };
        };
        auto reliable_open = open(*reliable);
        CO_ASSERT_TRUE(co_await eventually(reliable_open));
        auto raw = (*reliable)->detach();
        CO_ASSERT_OK(raw);
        // A frame is one header byte followed by the payload. With kFragEnd this single frame is
        // the whole message, so three bytes are written and next() returns the two after the
        // header.
        std::vector<std::uint8_t> hello{kFragEnd, 'h', 'i'};
        CO_ASSERT_OK(co_await (*raw)->write(hello));
        auto message = co_await timeout(kWebrtcLimitMs, answerer->next());
        CO_ASSERT_OK(message);
        CO_ASSERT_TRUE(message->has_value());
        EXPECT_EQ((*message)->view(), "hi");

        // The rejected channel was closed by the answering side: it ends here.
        auto ended = [](std::shared_ptr<DataChannel> c) {
            // Closing already counts, since the channel needs an answer from the other side before
            // it is fully closed.
            return [c] {
                auto state = c->ready_state();
                return state == data_channel::DataChannelState::Closing || state == data_channel::DataChannelState::Closed;
            };
        };
        auto unreliable_ended = ended(*unreliable);
        EXPECT_TRUE(co_await eventually(unreliable_ended));

        // Created with default options, so it is ordered and reliable like the accepted one; it is
        // turned away only because the stream already has its channel.
        auto extra = co_await (*remote)->create_data_channel("extra");
        CO_ASSERT_OK(extra);
        auto extra_ended = ended(*extra);
        EXPECT_TRUE(co_await eventually(extra_ended));
        // Read after the channel has ended, by which time the answering side must have dealt with
        // it.
        EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "Ignoring extra WebRTC data channel extra"));
        EXPECT_EQ(answerer->data_channel->value->label(), "reliable");
        // Turning away the extra channel must not close the one in use.
        EXPECT_FALSE((*reliable)->ready_state() == data_channel::DataChannelState::Closed);
    }());
}

}  // namespace
}  // namespace zelq_common::webrtc
