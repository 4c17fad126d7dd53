// Two real peers of the data-channel stack in one process, over loopback: offer and answer
// as text, candidates moved across separately, a data channel, whole messages, the
// fingerprint pin, a TURN relay, close and release.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/webrtc_stack/src/engine.hpp"
#include "libs/webrtc_stack/src/sctp.hpp"
#include "libs/webrtc_stack/webrtc_stack.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/turn_server.hpp"
#include "libs/zelq_common/testing/webrtc_fixture.hpp"
#include "libs/zelq_common/testing/webrtc_loopback.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// test coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace webrtc_stack {
namespace {

using data_channel::DataChannel;
using data_channel::RawChannel;
using peer_connection::Configuration;
using peer_connection::PeerConnectionState;
using peer_connection::RtcSessionDescription;
using runtime::Task;
using zelq_common::sleep;
using zelq_common::timeout;
using zelq_common::testing::pattern;
using zelq_common::testing::read_raw;

// A guard against a hanging test, never a measured time.
constexpr std::uint64_t kLimitMs = 10000;
// The largest message these peers take, so a read into a buffer of this size can hold whatever
// arrives. A smaller buffer makes the read fail, as AMessageLargerThanTheReadBufferStaysQueued
// shows.
constexpr std::size_t kReadBuffer = 262144;

bool ipv4_loopback(const boost::asio::ip::address& address) { return address.is_v4() && address.is_loopback(); }

// This machine has other interfaces too; the tests talk over 127.0.0.1 only.
api::Api loopback_api() {
    // The settings work together: open_raw takes the raw channel through detach(), loopback
    // addresses have to be let in as candidates, and the filter then drops whatever other
    // interfaces would add.
    api::SettingEngine engine;
    engine.detach_data_channels();
    engine.set_include_loopback_candidate(true);
    engine.set_ip_filter(ipv4_loopback);
    return api::Api(std::move(engine));
}

// What the handlers of one peer saw; shared with them, so it outlives the connection.
struct Seen {
    // Guards the fields below it. `changed` is notified and waited on outside the lock. Use
    // update() to write and read() to look, rather than touching the fields directly.
    std::mutex lock;
    // A history, appended to and never trimmed, so a test can still find a state that the
    // connection has already left, or prove that one was never reported.
    std::vector<PeerConnectionState> states;
    std::vector<ice::Candidate> candidates;
    // Set when the candidate handler gets an empty optional, which marks the end of gathering;
    // from then on `candidates` is complete.
    bool gathered = false;
    std::vector<std::shared_ptr<DataChannel>> channels;  // the local one, then remote ones
    bool opened = false;  // the first channel
    engine::Notifier changed;

    // Applies a change under the lock, then notifies after the inner scope has released it, so a
    // woken waiter can take the lock straight away. The mutex is not recursive: `change` must not
    // call update(), read() or channel() on the same Seen.
    template <class F>
    void update(F change) {
        {
            std::lock_guard guard(lock);
            change(*this);
        }
        changed.notify();
    }
    // The plain `auto` return type makes this hand back a copy, never a reference into the guarded
    // fields. A callback must not return a pointer or iterator into them either, since the lock is
    // gone by the time the caller uses it.
    template <class F>
    auto read(F look) {
        std::lock_guard guard(lock);
        return look(*this);
    }
    // The first channel, or null while none is known. On the offerer that is the one it created
    // itself, on the answerer the first one the peer opened.
    std::shared_ptr<DataChannel> channel() {
        return read([](Seen& s) { return s.channels.empty() ? nullptr : s.channels.front(); });
    }
};

// Takes the shared pointer by value so that the coroutine keeps Seen alive however long it is
// suspended.
template <class Predicate>
Task<Result<void>> until(std::shared_ptr<Seen> seen, Predicate predicate) {
    for (;;) {
        // The version is read before the predicate is checked. An update that lands between the
        // check and the wait is then already newer than this version, so the wait cannot sleep
        // through it. Swapping the two lines would open that gap.
        const auto version = seen->changed.version();
        if (seen->read(predicate)) co_return Result<void>{};
        auto changed = co_await seen->changed.changed_since(version);
        if (!changed) co_return fail(changed.error());
    }
}

// Waits until `predicate` holds for what the peer saw.
template <class Predicate>
Task<Result<void>> eventually(const std::shared_ptr<Seen>& seen, Predicate predicate) {
    // Bounds until() by kLimitMs: a predicate that never holds ends in an error after 10 seconds
    // instead of hanging the test run.
    auto wait = until(seen, std::move(predicate));
    co_return co_await timeout(kLimitMs, std::move(wait));
}

// Looks through the whole history, so it answers whether the state was ever reported, not whether
// it is the current one. Tests that need the current state ask connection_state().
bool has_state(const std::vector<PeerConnectionState>& states, PeerConnectionState wanted) {
    return std::find(states.begin(), states.end(), wanted) != states.end();
}

// Captures `wanted` by value because the returned predicate outlives this call; eventually() moves
// it into a coroutine.
auto saw_state(PeerConnectionState wanted) {
    return [wanted](Seen& s) { return has_state(s.states, wanted); };
}

// Copies of a Peer share the same connection, Seen and raw channel. `raw` stays null until
// open_raw has succeeded, so tests that stop at negotiate() must not use it.
struct Peer {
    std::shared_ptr<peer_connection::PeerConnection> pc;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<RawChannel> raw;
};

void watch_open(const std::shared_ptr<DataChannel>& channel, const std::shared_ptr<Seen>& seen) {
    // The channel is recorded before its open handler is set, so whoever sees `opened` also gets a
    // non-null pointer from Seen::channel().
    seen->update([&](Seen& s) { s.channels.push_back(channel); });
    // Only the first channel drives `opened`. With "bootstrap" the size is 1 and the handler is
    // set; a later "second" makes it 2 and returns here, which leaves that channel's open handler
    // free for the test to set.
    if (seen->read([](Seen& s) { return s.channels.size(); }) > 1) return;
    // Seen holds the channel and the channel holds this handler. A strong pointer here would close
    // that circle and neither would ever be freed, so the handler keeps a weak one and does
    // nothing once Seen is gone.
    channel->on_open([weak = std::weak_ptr<Seen>(seen)]() -> Task<void> {
        if (auto s = weak.lock()) s->update([](Seen& s) { s.opened = true; });
        co_return;
    });
}

// Creates a connection and hooks all three handlers to its Seen before any description is set, so
// no state, candidate or channel can be reported before somebody records it.
Task<Result<Peer>> make_peer(const api::Api& api, Configuration configuration) {
    Peer peer;
    auto pc = co_await api.new_peer_connection(std::move(configuration));
    if (!pc) co_return fail(pc.error());
    peer.pc = *pc;
    auto seen = peer.seen;
    peer.pc->on_peer_connection_state_change([seen](PeerConnectionState state) -> Task<void> {
        seen->update([&](Seen& s) { s.states.push_back(state); });
        co_return;
    });
    // Candidates are only collected here, not sent on; move_candidates carries them across later.
    // An empty optional is the stack's sign that there are no more.
    peer.pc->on_ice_candidate([seen](std::optional<ice::Candidate> candidate) -> Task<void> {
        seen->update([&](Seen& s) {
            if (candidate) {
                s.candidates.push_back(*candidate);
            } else {
                s.gathered = true;
            }
        });
        co_return;
    });
    // Reports channels opened by the other side only. The offerer's own channel never comes
    // through here, which is why negotiate() passes it to watch_open itself.
    peer.pc->on_data_channel([seen](std::shared_ptr<DataChannel> channel) -> Task<void> {
        watch_open(channel, seen);
        co_return;
    });
    co_return peer;
}

using SdpEdit = std::function<std::string(std::string)>;

// Moves every candidate `from` gathered (its line edited when asked), then the end of its
// candidates, to `to`.
Task<Result<void>> move_candidates(Peer& from, Peer& to, const SdpEdit& edit) {
    // Waits for the whole list rather than passing candidates on one by one. The local description
    // of `from` has to be set already, since that is what starts gathering, and the remote
    // description of `to` as well, or add_ice_candidate refuses.
    auto gathered = [](Seen& s) { return s.gathered; };
    if (auto done = co_await eventually(from.seen, gathered); !done) co_return fail(done.error().context("gathering"));
    // Takes a copy, so the lock is not held across the awaits in the loop.
    auto candidates = from.seen->read([](Seen& s) { return s.candidates; });
    for (const auto& candidate : candidates) {
        auto json = candidate.to_json();
        if (!json) co_return fail(json.error());
        // An empty std::function counts as false, which is how callers ask for unedited
        // candidates.
        if (edit) json->candidate = edit(json->candidate);
        if (auto added = co_await to.pc->add_ice_candidate(*json); !added) co_return fail(added.error());
    }
    // A default-constructed candidate, with an empty candidate line, tells the receiver that no
    // more will follow.
    ice::CandidateInit end_of_candidates;  // named: see connect_pair
    co_return co_await to.pc->add_ice_candidate(end_of_candidates);
}

struct Pair {
    Peer offerer;
    Peer answerer;
};

// Offer, answer and candidates, as two processes would exchange them over signalling.
Task<Result<Pair>> negotiate(const api::Api& api, Configuration offerer_config, Configuration answerer_config,
                             SdpEdit edit_offer, SdpEdit edit_answer, SdpEdit edit_answerer_candidates = {}) {
    // Returns once both sides have their descriptions and candidates; it does not wait for the
    // connection. Tests that expect the handshake to fail can therefore use it directly, while
    // connect_pair goes on until the channels are open.
    auto offerer = co_await make_peer(api, std::move(offerer_config));
    if (!offerer) co_return fail(offerer.error());
    auto answerer = co_await make_peer(api, std::move(answerer_config));
    if (!answerer) co_return fail(answerer.error());
    Pair pair{std::move(*offerer), std::move(*answerer)};

    // The channel is created before the offer, so that the offer has a data section to negotiate.
    // Without one there would be nothing for the two sides to connect.
    auto channel = co_await pair.offerer.pc->create_data_channel("bootstrap");
    if (!channel) co_return fail(channel.error());
    watch_open(*channel, pair.offerer.seen);

    auto offer = co_await pair.offerer.pc->create_offer();
    if (!offer) co_return fail(offer.error());
    if (auto set = co_await pair.offerer.pc->set_local_description(*offer); !set) co_return fail(set.error());
    // The edit is made on a copy after the original became the local description. The offerer
    // keeps its true description and only the answerer is misled, so `edit_offer` changes what the
    // answerer believes about the offerer.
    RtcSessionDescription sent = *offer;
    if (edit_offer) sent.sdp = edit_offer(sent.sdp);
    if (auto set = co_await pair.answerer.pc->set_remote_description(sent); !set) co_return fail(set.error());
    auto answer = co_await pair.answerer.pc->create_answer();
    if (!answer) co_return fail(answer.error());
    if (auto set = co_await pair.answerer.pc->set_local_description(*answer); !set) co_return fail(set.error());
    // The mirror image of the offer: `edit_answer` changes only what the offerer believes about
    // the answerer. The datagram and message size tests rely on this one-sidedness.
    RtcSessionDescription returned = *answer;
    if (edit_answer) returned.sdp = edit_answer(returned.sdp);
    if (auto set = co_await pair.offerer.pc->set_remote_description(returned); !set) co_return fail(set.error());

    // Both remote descriptions are in place by now, which add_ice_candidate requires. Neither
    // side's list is edited except, on request, the answerer's.
    SdpEdit unchanged;
    if (auto moved = co_await move_candidates(pair.offerer, pair.answerer, unchanged); !moved)
        co_return fail(moved.error());
    if (auto moved = co_await move_candidates(pair.answerer, pair.offerer, edit_answerer_candidates); !moved)
        co_return fail(moved.error());
    co_return pair;
}

// Waits for the peer's first channel to open, then swaps it for its raw form, which reads and
// writes whole messages. Needs a channel registered through watch_open; otherwise the wait runs
// into its time limit.
Task<Result<void>> open_raw(Peer& peer) {
    auto opened = [](Seen& s) { return s.opened; };
    if (auto open = co_await eventually(peer.seen, opened); !open) co_return fail(open.error().context("channel open"));
    auto raw = peer.seen->channel()->detach();
    if (!raw) co_return fail(raw.error());
    peer.raw = *raw;
    co_return Result<void>{};
}

// Arguments of awaited calls are named values throughout: g++ 12 corrupts a braced aggregate
// temporary ("{}") passed inside a co_await expression.
Task<Result<Pair>> connect_pair(const api::Api& api, Configuration offerer, Configuration answerer,
                                SdpEdit edit_answer) {
    // A default SdpEdit is empty, which negotiate() treats as "leave the offer alone".
    SdpEdit unchanged;
    auto pair = co_await negotiate(api, std::move(offerer), std::move(answerer), unchanged, std::move(edit_answer));
    if (!pair) co_return fail(pair.error());
    // Both ends have to be open before a test gets the pair, as the answerer only learns of the
    // channel from the offerer and may lag behind it.
    if (auto r = co_await open_raw(pair->offerer); !r) co_return fail(r.error());
    if (auto r = co_await open_raw(pair->answerer); !r) co_return fail(r.error());
    co_return std::move(*pair);
}

// Not a coroutine itself: it passes on the task of the full version. That task keeps a reference
// to `api`, so the Api must live until the task has been awaited.
Task<Result<Pair>> connect_pair(const api::Api& api, Configuration offerer, Configuration answerer) {
    SdpEdit unchanged;
    return connect_pair(api, std::move(offerer), std::move(answerer), std::move(unchanged));
}

Task<Result<Pair>> connect_pair(const api::Api& api) {
    Configuration plain;
    return connect_pair(api, plain, plain);
}

// Counts the entries of Linux's /proc/self/fd. Listing the directory takes a descriptor of its
// own, which shows up in every count and so cancels out when two counts are compared.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Waits on real time for the background release of the stack's resources.
Task<bool> released(std::size_t descriptors) {
    // Release happens in the background, so this polls: 500 rounds of 10 ms give it about five
    // seconds. Both conditions must hold in the same round, and passing the largest size_t as
    // `descriptors` leaves only the count of live connections to wait for.
    for (int i = 0; i < 500; ++i) {
        if (peer_connection::live_peer_connections() == 0 && open_descriptors() <= descriptors) co_return true;
        co_await sleep(0.01f);
    }
    co_return false;
}

// The parameter says whether SCTP congestion control is disabled.
class WebrtcStackMessages : public ::testing::TestWithParam<bool> {};

TEST_P(WebrtcStackMessages, WholeMessagesTravelBothWays) {
    // Set explicitly for either value, and before the pair exists, so its associations start out
    // under the chosen setting.
    sctp::set_congestion_control_disabled(GetParam());
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api);
        CO_ASSERT_OK(pair);
        EXPECT_EQ(pair->offerer.seen->channel()->label(), "bootstrap");
        EXPECT_EQ(pair->answerer.seen->channel()->label(), "bootstrap");
        EXPECT_TRUE(pair->answerer.seen->channel()->ordered());
        EXPECT_EQ(pair->offerer.pc->connection_state(), PeerConnectionState::Connected);
        // The address filter held: nothing but 127.0.0.1 was offered.
        for (const auto& c : pair->offerer.seen->read([](Seen& s) { return s.candidates; }))
            EXPECT_EQ(c.address, "127.0.0.1");

        // Size 0 checks that an empty message is delivered as one. A closed channel also reads as
        // empty, so the larger sizes after it prove that the channel was still alive. 262144 is
        // the most a peer accepts.
        for (std::size_t size : {0u, 1u, 60000u, 60001u, 120000u, 262144u}) {
            for (auto [from, to] : {std::pair{&pair->offerer, &pair->answerer}, std::pair{&pair->answerer, &pair->offerer}}) {
                // The second argument is the size modulo 256, for example 96 for 60000 and 97 for
                // 60001, so messages of neighbouring sizes differ in content too.
                auto message = pattern(size, static_cast<std::uint8_t>(size));
                auto written = co_await from->raw->write(message);
                CO_ASSERT_OK(written);
                EXPECT_EQ(*written, size);
                auto received = co_await read_raw(*to->raw);
                CO_ASSERT_OK(received);
                EXPECT_EQ(*received, message) << size << " bytes";
            }
        }
    }());
}

// The parameter means "disabled", so `false` carries the name "Enabled".
INSTANTIATE_TEST_SUITE_P(CongestionControl, WebrtcStackMessages, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disabled" : "Enabled"; });

TEST(WebrtcStackPeers, ConcurrentLargeSendsArriveWhole) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api);
        CO_ASSERT_OK(pair);
        auto raw = pair->offerer.raw;
        // The message is a by-value parameter and lives in the coroutine's frame, but the captured
        // `raw` lives in the lambda object. `send` must therefore outlive every task it has
        // started, which it does as a local of the awaiting test.
        auto send = [raw](std::vector<std::uint8_t> message) -> Task<Result<std::size_t>> {
            co_return co_await raw->write(message);
        };
        auto receive = [&pair] { return read_raw(*pair->answerer.raw); };
        co_await zelq_common::testing::expect_concurrent_sends_arrive_whole(send, receive);
    }());
}

// Written back to back without waiting for the reader: the stack hands them on in batches
// whose messages share packets, and each still arrives whole, in order.
TEST(WebrtcStackPeers, ABurstOfSmallMessagesArrivesWholeAndInOrder) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api);
        CO_ASSERT_OK(pair);
        constexpr std::size_t kCount = 600;
        // Index 0 gives the empty message, 1 gives 37 bytes, 67 gives 2479, and 68 wraps round to
        // 16. As 37 and 2500 share no factor, all 600 sizes differ, so two messages delivered in
        // the wrong order cannot pass for each other.
        auto size_of = [](std::size_t i) { return (i * 37) % 2500; };  // empty ones too
        for (std::size_t i = 0; i < kCount; ++i)
            CO_ASSERT_OK(co_await pair->offerer.raw->write(pattern(size_of(i), static_cast<std::uint8_t>(i))));
        // Reading starts only after the last write has returned, so all the messages not yet read
        // are held by the two stacks in the meantime. The content byte repeats after 256 messages;
        // the size still tells those apart.
        for (std::size_t i = 0; i < kCount; ++i) {
            auto received = co_await read_raw(*pair->answerer.raw);
            CO_ASSERT_OK(received);
            CO_ASSERT_TRUE(*received == pattern(size_of(i), static_cast<std::uint8_t>(i)));
        }
    }());
}

TEST(WebrtcStackPeers, AMessageLargerThanTheReadBufferStaysQueued) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api);
        CO_ASSERT_OK(pair);
        auto message = pattern(70000, 3);
        CO_ASSERT_OK(co_await pair->offerer.raw->write(message));
        // 4464 bytes too small for the message of 70000. The read has to fail without taking the
        // message off the queue or cutting it short, and the next read must then get it whole.
        std::vector<std::uint8_t> small(65536);
        auto short_read = co_await timeout(kLimitMs, pair->answerer.raw->read(small));
        CO_ASSERT_TRUE(!short_read);
        // The exact text matters: a read that had merely timed out would also be an error.
        EXPECT_EQ(short_read.error().text(), "a message of 70000 bytes does not fit the read buffer of 65536 bytes");
        auto whole = co_await read_raw(*pair->answerer.raw);
        CO_ASSERT_OK(whole);
        EXPECT_EQ(*whole, message);
        // One byte over the limit the answerer announced. The sender knows that limit and refuses
        // the write itself, so nothing reaches the peer.
        std::vector<std::uint8_t> over_limit(262145);
        auto too_big = co_await pair->offerer.raw->write(over_limit);
        CO_ASSERT_TRUE(!too_big);
        EXPECT_EQ(too_big.error().kind(), ErrorKind::InvalidInput);
    }());
}

TEST(WebrtcStackPeers, AWrongFingerprintFailsTheHandshakeOnBothSides) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        auto tamper = [](std::string sdp) {
            // The searched text is 22 characters long, so `at` is the first hex digit of the
            // fingerprint. Swapping A for B, and anything else for A, always yields a different
            // digit that is still valid hex. The line must be present in the SDP.
            auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
            sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
            return sdp;
        };
        Configuration plain;
        SdpEdit edit = tamper;
        SdpEdit unchanged;
        // Stops at negotiate() because the channel will never open. The altered digit is
        // well-formed, so the descriptions are accepted and the mismatch comes out only in the
        // DTLS handshake, when the offerer shows its certificate.
        auto pair = co_await negotiate(api, plain, plain, edit, unchanged);
        CO_ASSERT_OK(pair);
        auto failed = saw_state(PeerConnectionState::Failed);
        CO_ASSERT_OK(co_await eventually(pair->answerer.seen, failed));
        CO_ASSERT_OK(co_await eventually(pair->offerer.seen, failed));
        auto connected = saw_state(PeerConnectionState::Connected);
        // Checked against the recorded history: neither side may have been Connected even for a
        // moment before it failed.
        EXPECT_FALSE(pair->offerer.seen->read(connected));
        EXPECT_FALSE(pair->answerer.seen->read(connected));
        // The offerer always has its own local channel, so the open flag is what counts there. The
        // answerer would get a channel only from the peer, so for it a null pointer is the proof.
        EXPECT_FALSE(pair->offerer.seen->read([](Seen& s) { return s.opened; }));
        EXPECT_EQ(pair->answerer.seen->channel(), nullptr);
    }());
}

// ClosePeer closes the connection properly, CloseChannel ends only the raw channel, and DropPeer
// just lets go of the connection pointer. ending_name uses the value as an array index, so a
// change of order here needs the same change there.
enum class Ending { ClosePeer, CloseChannel, DropPeer };
enum class Side { Offerer, Answerer };

class WebrtcStackClose : public ::testing::TestWithParam<std::tuple<Ending, Side>> {};

TEST_P(WebrtcStackClose, TheOtherSideSeesTheEnd) {
    const auto [ending, side] = GetParam();
    runtime::block_on([](Ending ending, Side side) -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api);
        CO_ASSERT_OK(pair);
        Peer& closing = side == Side::Offerer ? pair->offerer : pair->answerer;
        Peer& other = side == Side::Offerer ? pair->answerer : pair->offerer;
        switch (ending) {
            case Ending::ClosePeer: CO_ASSERT_OK(co_await closing.pc->close()); break;
            case Ending::CloseChannel: CO_ASSERT_OK(co_await closing.raw->close()); break;
            // Only the connection pointer goes; `closing.raw` and `closing.seen` are still held.
            // The connection has to end all the same, so a raw channel that a user keeps must not
            // hold it open.
            case Ending::DropPeer: closing.pc.reset(); break;
        }
        // An empty result is how a read reports the end of the channel. It has to come as a
        // success, not as an error.
        auto end = co_await read_raw(*other.raw);
        CO_ASSERT_OK(end);
        EXPECT_TRUE(end->empty());
        auto refused = co_await other.raw->write(pattern(10, 1));
        EXPECT_FALSE(refused);
        if (ending == Ending::CloseChannel) {
            // Only the channel ended; the connection stays.
            EXPECT_EQ(other.pc->connection_state(), PeerConnectionState::Connected);
            EXPECT_EQ(closing.pc->connection_state(), PeerConnectionState::Connected);
        } else {
            // The end must reach the other side as an orderly Closed. Failed would mean that it
            // had found out by losing contact.
            CO_ASSERT_OK(co_await eventually(other.seen, saw_state(PeerConnectionState::Closed)));
            EXPECT_FALSE(other.seen->read(saw_state(PeerConnectionState::Failed)));
        }
        // After close() has returned, the closing side's own state is checked without waiting, and
        // the raw channel it still holds must refuse writes.
        if (ending == Ending::ClosePeer) {
            EXPECT_EQ(closing.pc->connection_state(), PeerConnectionState::Closed);
            auto again = co_await closing.raw->write(pattern(10, 1));
            EXPECT_FALSE(again);
        }
    }(ending, side));
}

std::string ending_name(const ::testing::TestParamInfo<std::tuple<Ending, Side>>& info) {
    // In the order of the Ending enumerators, since the enum value is the index. The side is
    // appended, giving names such as "DropPeerByAnswerer".
    constexpr std::array<const char*, 3> kEndings{"ClosePeer", "CloseChannel", "DropPeer"};
    return std::string(kEndings[static_cast<std::size_t>(std::get<0>(info.param))]) +
           (std::get<1>(info.param) == Side::Offerer ? "ByOfferer" : "ByAnswerer");
}

// Three endings times two sides make six tests.
INSTANTIATE_TEST_SUITE_P(Endings, WebrtcStackClose,
                         ::testing::Combine(::testing::Values(Ending::ClosePeer, Ending::CloseChannel, Ending::DropPeer),
                                            ::testing::Values(Side::Offerer, Side::Answerer)),
                         ending_name);

TEST(WebrtcStackPeers, DroppedPeersReleaseEverything) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        {
            // The stack's own thread and its wake-up descriptors stay for the process; a whole
            // exchange first, so that they all exist before the count is taken.
            auto warm = co_await connect_pair(api);
            CO_ASSERT_OK(warm);
            CO_ASSERT_OK(co_await warm->offerer.raw->write(pattern(10, 1)));
            CO_ASSERT_OK(co_await read_raw(*warm->answerer.raw));
        }
        // ~0 is the largest size_t, so the descriptor condition is always met and this waits just
        // for the warm-up peers to go. Only then is the baseline taken, or their descriptors could
        // be counted in it.
        CO_ASSERT_TRUE(co_await released(~std::size_t{0}));
        const auto descriptors = open_descriptors();
        {
            auto pair = co_await connect_pair(api);
            CO_ASSERT_OK(pair);
            CO_ASSERT_OK(co_await pair->offerer.raw->write(pattern(1000, 9)));
            CO_ASSERT_OK(co_await read_raw(*pair->answerer.raw));
            // Shows that a live pair does raise both numbers. Without these two checks the final
            // one could pass even if the counters never moved.
            EXPECT_GT(peer_connection::live_peer_connections(), 0u);
            EXPECT_GT(open_descriptors(), descriptors);
        }
        EXPECT_TRUE(co_await released(descriptors))
            << peer_connection::live_peer_connections() << " live, " << open_descriptors() << " descriptors";
    }());
}

TEST(WebrtcStackPeers, AnAddressFilterThatKeepsNothingGathersNothing) {
    runtime::block_on([]() -> Task<void> {
        api::SettingEngine engine;
        // Loopback is let in here, so the empty result comes from the filter and not from this
        // setting.
        engine.set_include_loopback_candidate(true);
        engine.set_ip_filter([](const auto&) { return false; });
        api::Api api(std::move(engine));
        Configuration plain;
        auto peer = co_await make_peer(api, plain);
        CO_ASSERT_OK(peer);
        auto offer = co_await peer->pc->create_offer();
        CO_ASSERT_OK(offer);
        // Setting the local description is what starts gathering. With every address filtered out
        // the end of gathering must still be reported, or a peer waiting for it would never go on.
        CO_ASSERT_OK(co_await peer->pc->set_local_description(*offer));
        CO_ASSERT_OK(co_await eventually(peer->seen, [](Seen& s) { return s.gathered; }));
        EXPECT_TRUE(peer->seen->read([](Seen& s) { return s.candidates.empty(); }));
    }());
}

TEST(WebrtcStackPeers, RemoteChannelsKeepTheirOptions) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api);
        CO_ASSERT_OK(pair);
        // Unordered, no lifetime limit, zero retransmissions, and "lossy" as the protocol name.
        // The zero must arrive as a real limit and not be mistaken for an absent one.
        data_channel::DataChannelInit lossy{false, std::nullopt, 0, "lossy"};
        CO_ASSERT_OK(co_await pair->offerer.pc->create_data_channel("second", lossy));
        // Two channels: "bootstrap" from connect_pair and the new one. Remote channels are
        // appended as they arrive, so the new one is at the back.
        CO_ASSERT_OK(co_await eventually(pair->answerer.seen, [](Seen& s) { return s.channels.size() == 2; }));
        auto channel = pair->answerer.seen->read([](Seen& s) { return s.channels.back(); });
        EXPECT_EQ(channel->label(), "second");
        EXPECT_FALSE(channel->ordered());
        EXPECT_EQ(channel->max_retransmits(), 0);
        EXPECT_EQ(channel->max_packet_life_time(), std::nullopt);
        EXPECT_EQ(channel->protocol(), "lossy");
        // The offerer is the DTLS server here, so its channels take odd streams; 1 is "bootstrap".
        EXPECT_EQ(channel->id(), 3);

        // An open handler set on an open channel runs at once, also from the owner's thread.
        auto late = std::make_shared<Seen>();
        channel->on_open([late]() -> Task<void> {
            late->update([](Seen& s) { s.opened = true; });
            co_return;
        });
        CO_ASSERT_OK(co_await eventually(late, [](Seen& s) { return s.opened; }));
    }());
}

TEST(WebrtcStackPeers, AReadThatStopsWaitingLosesNothing) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api);
        CO_ASSERT_OK(pair);
        std::vector<std::uint8_t> buffer(kReadBuffer);
        // Nothing has been sent yet, so this read is certain to be abandoned after 50 ms. The
        // message written afterwards must go to the next read and not be swallowed by the one that
        // gave up.
        auto abandoned = co_await timeout(50, pair->answerer.raw->read(buffer));
        CO_ASSERT_TRUE(!abandoned);
        EXPECT_EQ(abandoned.error().kind(), ErrorKind::TimedOut);
        auto message = pattern(5000, 7);
        CO_ASSERT_OK(co_await pair->offerer.raw->write(message));
        auto received = co_await read_raw(*pair->answerer.raw);
        CO_ASSERT_OK(received);
        EXPECT_EQ(*received, message);
    }());
}

TEST(WebrtcStackPeers, NegotiationStepsOutOfOrderFail) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        Configuration plain;
        auto peer = co_await make_peer(api, plain);
        CO_ASSERT_OK(peer);
        auto& pc = *peer->pc;
        // One peer, no counterpart. Each refused step must leave the connection usable, because
        // the later steps, among them a successful create_offer, run on the same object.
        auto answer = co_await pc.create_answer();
        CO_ASSERT_TRUE(!answer);
        EXPECT_EQ(answer.error().text(), "create_answer needs a remote offer");
        // The candidate line is well-formed; it is refused only because there is no remote
        // description to match it with.
        ice::CandidateInit candidate{"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "", 0, std::nullopt};
        auto early = co_await pc.add_ice_candidate(candidate);
        CO_ASSERT_TRUE(!early);
        EXPECT_EQ(early.error().text(), "the remote description is not set");
        RtcSessionDescription garbage{peer_connection::SdpType::Offer, "hello"};
        auto bad = co_await pc.set_remote_description(garbage);
        CO_ASSERT_TRUE(!bad);
        EXPECT_EQ(bad.error().text(), "SDP line 1 is malformed: hello");
        auto offer = co_await pc.create_offer();
        CO_ASSERT_OK(offer);
        // The SDP text is a real one and only its type is wrong for this moment. create_offer
        // alone does not count as having a local offer: set_local_description was never called
        // with it.
        RtcSessionDescription stray{peer_connection::SdpType::Answer, offer->sdp};
        auto unexpected = co_await pc.set_remote_description(stray);
        CO_ASSERT_TRUE(!unexpected);
        EXPECT_EQ(unexpected.error().text(), "a remote answer needs a local offer");
        RtcSessionDescription rollback{peer_connection::SdpType::Rollback, offer->sdp};
        auto unsupported = co_await pc.set_local_description(rollback);
        CO_ASSERT_TRUE(!unsupported);
        EXPECT_EQ(unsupported.error().text(), "unsupported local description type rollback");
        // Closing is final: later calls fail with BrokenPipe, and the state still reads Closed
        // after such a failed call.
        CO_ASSERT_OK(co_await pc.close());
        auto closed = co_await pc.create_offer();
        CO_ASSERT_TRUE(!closed);
        EXPECT_EQ(closed.error().kind(), ErrorKind::BrokenPipe);
        EXPECT_EQ(pc.connection_state(), PeerConnectionState::Closed);
    }());
}

// Browsers hide their host addresses behind mDNS names by default: such a candidate is taken
// without error, and the pair still connects, through the address the peer's checks come from.
TEST(WebrtcStackPeers, CandidatesBehindMdnsNamesConnectThroughThePeersChecks) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        Configuration plain;
        SdpEdit unchanged;
        // The searched text is 11 characters including both spaces, which tie the match to the
        // whole address field and are put back by the replacement. A line without that address
        // passes through unchanged.
        SdpEdit hidden = [](std::string line) {
            const auto at = line.find(" 127.0.0.1 ");
            return at == std::string::npos ? line
                                           : line.replace(at, 11, " 0b5f3a2e-8c61-4f0e-9d2a-7e4c1b9f6a35.local ");
        };
        // Only the answerer's candidates are hidden. The offerer's arrive with their real address,
        // so the answerer can send checks to it, and the offerer learns from those where the
        // answerer is.
        auto pair = co_await negotiate(api, plain, plain, unchanged, unchanged, hidden);
        CO_ASSERT_OK(pair);
        CO_ASSERT_OK(co_await open_raw(pair->offerer));
        CO_ASSERT_OK(co_await open_raw(pair->answerer));
        auto message = pattern(70000, 3);
        CO_ASSERT_OK(co_await pair->offerer.raw->write(message));
        auto received = co_await read_raw(*pair->answerer.raw);
        CO_ASSERT_OK(received);
        EXPECT_EQ(*received, message);
    }());
}

TEST(WebrtcStackPeers, APlaceholderChannelNeverOpens) {
    runtime::block_on([]() -> Task<void> {
        // A channel with no connection behind it. It has no stream id and cannot be detached, and
        // closing it takes it from Connecting to Closed without passing through an open state.
        auto placeholder = DataChannel::placeholder();
        EXPECT_EQ(placeholder->label(), "");
        EXPECT_EQ(placeholder->ready_state(), data_channel::DataChannelState::Connecting);
        EXPECT_EQ(placeholder->id(), std::nullopt);
        EXPECT_FALSE(placeholder->detach());
        CO_ASSERT_OK(co_await placeholder->close());
        EXPECT_EQ(placeholder->ready_state(), data_channel::DataChannelState::Closed);
    }());
}

TEST(WebrtcStackRelay, RelayOnlyPeersSelectARelayPair) {
    // The server is owned by `turn` outside block_on, so it keeps running until the peers inside
    // are finished with it.
    auto turn = zelq_common::testing::TurnServer::start("quorvane", "relay-secret");
    ASSERT_TRUE(turn) << turn.error().text();
    Configuration config;
    // One server entry with a single URL, a user name and its password. The relay policy below
    // then keeps every other kind of candidate from being used.
    config.ice_servers = {{{(*turn)->url()}, "quorvane", "relay-secret"}};
    config.ice_transport_policy = peer_connection::IceTransportPolicy::Relay;
    runtime::block_on([](Configuration config) -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api, config, config);
        CO_ASSERT_OK(pair);
        for (auto* peer : {&pair->offerer, &pair->answerer}) {
            auto candidates = peer->seen->read([](Seen& s) { return s.candidates; });
            EXPECT_FALSE(candidates.empty());
            for (const auto& c : candidates) {
                EXPECT_EQ(c.type, ice::CandidateType::Relay) << c.marshal();
                EXPECT_EQ(c.related_address, "0.0.0.0") << c.marshal();
                EXPECT_EQ(c.related_port, 0) << c.marshal();
            }
            auto selected = co_await peer->pc->selected_candidate_pair();
            CO_ASSERT_OK(selected);
            // Two layers: the call can succeed and still report that no pair has been selected.
            CO_ASSERT_TRUE(selected->has_value());
            EXPECT_EQ((*selected)->local.type, ice::CandidateType::Relay);
            EXPECT_EQ((*selected)->remote.type, ice::CandidateType::Relay);
        }
        auto message = pattern(120000, 5);
        CO_ASSERT_OK(co_await pair->offerer.raw->write(message));
        auto received = co_await read_raw(*pair->answerer.raw);
        CO_ASSERT_OK(received);
        EXPECT_EQ(*received, message);
        // Assigning an empty Peer drops the connection, the raw channel and this reference to Seen
        // together. They would otherwise live until the coroutine ends, after the check below.
        pair->offerer = Peer{};
        pair->answerer = Peer{};
        // Closing releases the TURN allocations too; only then is a peer's last resource gone.
        EXPECT_TRUE(co_await released(~std::size_t{0})) << peer_connection::live_peer_connections() << " live";
    }(config));
}


// The answer's announcement of the datagrams its side takes: replaced, or left out.
SdpEdit announce_datagrams(std::optional<std::string> size) {
    // The size is captured by value because the returned function is used long after this call. An
    // SDP without the attribute comes back unchanged.
    return [size](std::string sdp) {
        const std::string key = "a=x-max-datagram-size:";
        const auto at = sdp.find(key);
        if (at == std::string::npos) return sdp;
        // The 2 takes in the line break, so the whole line is replaced: "4000" gives
        // "a=x-max-datagram-size:4000" with its own line break, and no value removes the line
        // without leaving an empty one behind.
        const auto end = sdp.find("\r\n", at) + 2;
        return sdp.replace(at, end - at, size ? key + *size + "\r\n" : "");
    };
}

// `edit_answer` alters only what the offerer reads, so it can change the offerer's figure but
// never the answerer's. Left empty, it leaves the answer as it is.
struct DatagramCase {
    std::string name;
    SdpEdit edit_answer;
    bool relay_only;
    std::size_t offerer;  // the largest datagram each side sends
    std::size_t answerer;
};

// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct.
void PrintTo(const DatagramCase& c, std::ostream* out) { *out << c.name; }

class WebrtcStackDatagrams : public ::testing::TestWithParam<DatagramCase> {};

// Two of our stacks on one host send datagrams of whole DTLS records; to a peer that does not
// say it takes them, or through a relay, datagrams stay within the path budget. Each side
// goes by what the other announced, so the two may differ.
TEST_P(WebrtcStackDatagrams, SizeFollowsThePeersAnnouncementAndThePath) {
    const auto& c = GetParam();
    // Declared outside the branch so that the server, when there is one, lives until the end of
    // the test. It stays null for the direct cases.
    std::unique_ptr<zelq_common::testing::TurnServer> turn;
    Configuration config;
    if (c.relay_only) {
        auto started = zelq_common::testing::TurnServer::start("quorvane", "relay-secret");
        ASSERT_TRUE(started) << started.error().text();
        turn = std::move(*started);
        config.ice_servers = {{{turn->url()}, "quorvane", "relay-secret"}};
        config.ice_transport_policy = peer_connection::IceTransportPolicy::Relay;
    }
    auto& logs = zelq_common::testing::webrtc_logs();
    runtime::block_on([](const DatagramCase& c, Configuration config) -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api, config, config, c.edit_answer);
        CO_ASSERT_OK(pair);
        for (auto [from, to] : {std::pair{&pair->offerer, &pair->answerer}, std::pair{&pair->answerer, &pair->offerer}}) {
            // Larger than any datagram size tried here, so it always has to be split: at least 13
            // datagrams at 16448 bytes, at least 167 at 1200.
            auto message = pattern(200000, 9);
            CO_ASSERT_OK(co_await from->raw->write(message));
            auto received = co_await read_raw(*to->raw);
            CO_ASSERT_OK(received);
            EXPECT_EQ(*received, message);
        }
    }(c, config));
    // Reads the result from the debug log, where a peer states the datagram size it settled on.
    auto sending = [&](std::size_t size) {
        return logs.count(zelq_common::log::Level::Debug, "webrtc::peer_connection",
                          "datagrams of up to " + std::to_string(size) + " bytes");
    };
    // Both peers log to the same place. Equal sizes therefore produce the same line twice,
    // different sizes one line each.
    if (c.offerer == c.answerer) {
        EXPECT_EQ(sending(c.offerer), 2u);
    } else {
        EXPECT_EQ(sending(c.offerer), 1u);
        EXPECT_EQ(sending(c.answerer), 1u);
    }
}

// An announced 4000 is used as it stands, while 100 is too small and gives the same 1200 as no
// announcement at all. The answerer's figure stays at 16448 in the direct cases because the offer
// is never edited; through the relay both sides use 1200.
INSTANTIATE_TEST_SUITE_P(
    Peers, WebrtcStackDatagrams,
    ::testing::Values(DatagramCase{"OursOnOneHost", {}, false, 16448, 16448},
                      DatagramCase{"AnswerSaysNothing", announce_datagrams(std::nullopt), false, 1200, 16448},
                      DatagramCase{"AnswerTakesLess", announce_datagrams("4000"), false, 4000, 16448},
                      DatagramCase{"AnswerTakesTooLittle", announce_datagrams("100"), false, 1200, 16448},
                      DatagramCase{"ThroughARelay", {}, true, 1200, 1200}),
    [](const auto& info) { return info.param.name; });

// The resident set of this process, from /proc.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    // The first two numbers in statm are the total and the resident size, both in pages, hence the
    // multiplication by the page size. If the file cannot be read, both stay zero and the result
    // is 0.
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::size_t kMiB = 1 << 20;

// Sends `count` messages of `size` bytes, each its own pattern; counts what the stack took.
Task<Result<void>> send_many(std::shared_ptr<RawChannel> raw, std::size_t count, std::size_t size,
                             std::shared_ptr<std::atomic<std::size_t>> taken) {
    // Owns the channel and the counter through shared pointers, because it is spawned separately
    // from the test that reads them. The counter goes up only after a write has returned, so it
    // stands still while a write waits for room. The first error ends the loop.
    for (std::size_t i = 0; i < count; ++i) {
        auto written = co_await raw->write(pattern(size, static_cast<std::uint8_t>(i)));
        if (!written) co_return fail(written.error());
        taken->fetch_add(1);
    }
    co_return Result<void>{};
}

// Waits until the sender has stopped making progress, or has sent everything.
Task<std::size_t> until_stalled(const std::atomic<std::size_t>& taken, std::size_t count) {
    std::size_t seen = taken.load();
    // Ten checks in a row, 50 ms apart, without a change count as stalled: about half a second.
    // Any progress sets `quiet` back to 0, so a slow but moving sender is not taken for a stalled
    // one.
    for (int quiet = 0; quiet < 10 && seen < count;) {
        co_await sleep(0.05f);
        const std::size_t now = taken.load();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    co_return seen;
}

TEST(WebrtcStackBounds, ASenderFasterThanTheReaderIsSlowedByTheReceiveWindow) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        auto pair = co_await connect_pair(api);
        CO_ASSERT_OK(pair);
        constexpr std::size_t kSize = 60001;
        // 134217728 / 60001 rounds down to 2236 messages, far more than the two stacks may hold
        // while nobody reads.
        constexpr std::size_t kCount = 128 * kMiB / kSize;
        const std::size_t before = resident_bytes();
        auto taken = std::make_shared<std::atomic<std::size_t>>(0);
        auto executor = co_await boost::asio::this_coro::executor;
        // Shared with the completion handler, so the handler has somewhere valid to write even if
        // a failed assertion ends the test first. It stays empty until send_many is done.
        auto sent = std::make_shared<std::optional<Result<void>>>();
        boost::asio::co_spawn(executor, send_many(pair->offerer.raw, kCount, kSize, taken),
                              [sent](std::exception_ptr, Result<void> r) { *sent = std::move(r); });

        // Nobody reads: the receiver holds a bounded amount, and the sender waits for room.
        const std::size_t stalled_at = co_await until_stalled(*taken, kCount);
        // 32 MiB is 33554432 bytes, so the sender must have stalled after 559 messages at most,
        // out of 2236.
        EXPECT_LT(stalled_at * kSize, 32 * kMiB) << "the sender was never held back";
        // Both peers live in this process, so the growth covers the sender's queue as well as what
        // the receiver holds.
        EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 64 * kMiB);

        // Reading makes room again and the stalled sender carries on. Every message must come out
        // whole and in order, so being held back has cost nothing.
        for (std::size_t i = 0; i < kCount; ++i) {
            auto received = co_await read_raw(*pair->answerer.raw);
            CO_ASSERT_OK(received);
            CO_ASSERT_TRUE(*received == pattern(kSize, static_cast<std::uint8_t>(i)));
        }
        // The last message can be read before the sender's coroutine has reported its end, so that
        // gets up to about five seconds of its own.
        for (int i = 0; i < 500 && !sent->has_value(); ++i) co_await sleep(0.01f);
        CO_ASSERT_TRUE(sent->has_value());
        CO_ASSERT_OK(**sent);
    }());
}

// The answer tells the offerer that the answerer takes messages of any size; the answerer
// itself still takes 262144 bytes at most.
std::string unlimited_message_size(std::string sdp) {
    // Replaces the text up to the line break and leaves the break in place, unlike
    // announce_datagrams, which replaces it too. The attribute must be present in the SDP.
    const auto at = sdp.find("a=max-message-size:");
    const auto end = sdp.find("\r\n", at);
    return sdp.replace(at, end - at, "a=max-message-size:0");
}

// One byte over the limit, and a flood that the receiver drops as it comes. A write after
// the oversized one would race the receiver's close of the channel.
class WebrtcStackOversized : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WebrtcStackOversized, AnOversizedMessageClosesTheChannelWithItsError) {
    runtime::block_on([](std::size_t size) -> Task<void> {
        auto api = loopback_api();
        Configuration plain;
        // Without this edit the offerer would know the limit of 262144 and refuse the write on its
        // own side, and the receiver's check would never be reached.
        SdpEdit edit = unlimited_message_size;
        auto pair = co_await connect_pair(api, plain, plain, edit);
        CO_ASSERT_OK(pair);
        const std::size_t before = resident_bytes();
        auto first = pattern(1000, 1);
        CO_ASSERT_OK(co_await pair->offerer.raw->write(first));
        // This write succeeds, because the sender believes that there is no limit; the refusal
        // comes from the receiver.
        CO_ASSERT_OK(co_await pair->offerer.raw->write(pattern(size, 2)));

        // What came before it is still delivered, then the error, then the end.
        auto received = co_await read_raw(*pair->answerer.raw);
        CO_ASSERT_OK(received);
        EXPECT_EQ(*received, first);
        // The error is handed out once. The read after it reports the ordinary end of the channel.
        auto refused = co_await read_raw(*pair->answerer.raw);
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(refused.error().text(),
                  "data channel bootstrap closed: the peer sent a message over the max-message-size of 262144 bytes");
        auto end = co_await read_raw(*pair->answerer.raw);
        CO_ASSERT_OK(end);
        EXPECT_TRUE(end->empty());

        // The sender sees its channel closed; the connection itself stays.
        auto closed = co_await read_raw(*pair->offerer.raw);
        CO_ASSERT_OK(closed);
        EXPECT_TRUE(closed->empty());
        EXPECT_EQ(pair->answerer.pc->connection_state(), PeerConnectionState::Connected);
        // The refused message must not be kept in memory; the bound leaves room for ordinary
        // growth of the process.
        EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 32 * kMiB);
    }(GetParam()));
}

// The second size is 921600 bytes, about 3.5 times the limit. Both still fit the sender's send
// buffer, unlike the 4 MiB of the next test, so they really do reach the receiver.
INSTANTIATE_TEST_SUITE_P(Sizes, WebrtcStackOversized, ::testing::Values(262145, 900 * 1024));

// A write returns once its message is queued. A message that SCTP then refuses (here one over
// its send buffer, to a peer that announces no limit) ends the channel with that error, after
// what came before: the writer's next write fails and its reads end with the error.
TEST(WebrtcStackPeers, AMessageRefusedAfterItsWriteEndsTheChannelWithTheError) {
    runtime::block_on([]() -> Task<void> {
        auto api = loopback_api();
        Configuration plain;
        SdpEdit edit = unlimited_message_size;
        auto pair = co_await connect_pair(api, plain, plain, edit);
        CO_ASSERT_OK(pair);
        CO_ASSERT_OK(co_await pair->offerer.raw->write(pattern(1000, 1)));
        // 4194304 bytes. The success of this write says only that the message was queued; the
        // refusal shows up afterwards, on the writer's own read below.
        CO_ASSERT_OK(co_await pair->offerer.raw->write(pattern(4 * kMiB, 2)));

        // The message queued before the refused one must still get through, although the channel
        // is already bound to end.
        auto received = co_await read_raw(*pair->answerer.raw);
        CO_ASSERT_OK(received);
        EXPECT_EQ(*received, pattern(1000, 1));
        auto refused = co_await read_raw(*pair->offerer.raw);
        CO_ASSERT_TRUE(!refused);
        EXPECT_TRUE(refused.error().text().starts_with("data channel bootstrap closed: a message could not be sent: "))
            << refused.error().text();
        // The reason was given to the read. A later write gets just the plain statement that the
        // channel is closed.
        auto next = co_await pair->offerer.raw->write(pattern(10, 3));
        CO_ASSERT_TRUE(!next);
        EXPECT_EQ(next.error().text(), "data channel is closed");

        // The peer sees the channel end, and the connection stays.
        auto end = co_await read_raw(*pair->answerer.raw);
        CO_ASSERT_OK(end);
        EXPECT_TRUE(end->empty());
        EXPECT_EQ(pair->answerer.pc->connection_state(), PeerConnectionState::Connected);
    }());
}

}  // namespace
}  // namespace webrtc_stack
