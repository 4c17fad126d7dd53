// The NAT-type test against a fake rendezvous server on two adjacent loopback ports, with the
// configuration in a temporary home and the pauses on a fake sleeper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/nat_type_test.hpp"
#include "tests/probe_test_support.hpp"

namespace common {
namespace {

namespace config = zelq_common::config;
namespace rendezvous = zelq_common::rendezvous;
using Bytes = std::vector<std::uint8_t>;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;
using zelq_common::testing::LoopbackServer;

// Log assertions match on this target as well as on level and text, so an equal line logged under
// another target would not count.
constexpr std::string_view kTarget = "libquorvane::common";
using namespace std::chrono_literals;

// What the fake server saw of one connection.
struct Seen {
    // Tells which of the two listeners took the connection. The tests compare it with upper_port()
    // and lower_port() to check the order in which the client asks them.
    std::uint16_t listener_port = 0;
    // Source port as the server sees it. Equal values on two connections show that the client
    // bound its second socket to the port of the first.
    std::uint16_t peer_port = 0;
    std::optional<std::int32_t> serial;  // of the NatProbeRequest, when the frame held one
};

// The frames the fake server sends for a connection: its index (from 0, over both
// listeners) and the peer's source port.
using Script = std::function<std::vector<Bytes>(std::size_t connection, std::uint16_t peer_port)>;

Bytes envelope_bytes(const rendezvous::RendezvousEnvelope& envelope) { return *envelope.write_to_bytes(); }

// Without a list the response leaves that field unset, which is different from a list with no
// servers: an empty list removes the stored option.
Bytes nat_response(std::int32_t port, std::optional<rendezvous::ServerListUpdate> list = std::nullopt) {
    rendezvous::NatProbeResponse response;
    response.set_port(port);
    if (list) response.set_server_list(std::move(*list));
    rendezvous::RendezvousEnvelope envelope;
    envelope.set_nat_probe_response(std::move(response));
    return envelope_bytes(envelope);
}

// The key is filler. What matters is the message kind: the client skips one such offer before the
// answer, and a second one in a row ends its run.
Bytes key_exchange() {
    rendezvous::KeyExchangeMessage offer;
    offer.add_keys(Bytes(96, 0x42));
    rendezvous::RendezvousEnvelope envelope;
    envelope.set_key_exchange_message(std::move(offer));
    return envelope_bytes(envelope);
}

rendezvous::ServerListUpdate server_list(std::int32_t serial, std::vector<std::string> servers) {
    rendezvous::ServerListUpdate list;
    list.set_serial(serial);
    for (auto& server : servers) list.add_rendezvous_servers(std::move(server));
    return list;
}

// Reports the port the connection really came from: both connections alike.
std::vector<Bytes> seen_port(std::size_t, std::uint16_t peer_port) { return {nat_response(peer_port)}; }

// A rendezvous server listening on two adjacent loopback ports (of 127.0.0.1, or of ::1), answering
// the first frame of each connection with its script and then closing the connection.
class FakeNatServer {
public:
    // The first listener is opened without asking for a port, then the second is asked for the
    // port just below it. If that bind throws, the pair is dropped and another is tried, up to 100
    // times. The script goes into the state first, because a listener can take a connection as
    // soon as it exists.
    explicit FakeNatServer(Script script, bool ipv6 = false) : state_(std::make_shared<State>()) {
        state_->script = std::move(script);
        for (int attempt = 0; attempt < 100 && !lower_; ++attempt) {
            upper_ = std::make_unique<LoopbackServer>(handler(), ipv6);
            try {
                lower_ = std::make_unique<LoopbackServer>(handler(), ipv6, static_cast<std::uint16_t>(upper_->port() - 1));
            } catch (const boost::system::system_error&) {
                // Gives the port back before the next attempt opens a new listener, and leaves no
                // half-built pair behind.
                upper_.reset();
            }
        }
        if (!lower_) throw std::runtime_error("no two adjacent free loopback ports");
    }

    // "127.0.0.1:<upper port>" or "[::1]:<upper port>".
    std::string address() const { return upper_->address(); }
    std::uint16_t upper_port() const { return upper_->port(); }
    std::uint16_t lower_port() const { return lower_->port(); }

    // Returns a copy made under the lock, so a test can examine it while further connections are
    // still being recorded.
    std::vector<Seen> seen() const {
        std::lock_guard guard(state_->lock);
        return state_->seen;
    }
    // Waits until `count` connections were served (their first frame read).
    void wait_seen(std::size_t count) const {
        // Gives up after 500 pauses of 10 ms, about five seconds, without reporting it. Callers
        // therefore check the size of seen() afterwards. It waits for a minimum, so it does not by
        // itself rule out extra connections.
        for (int i = 0; i < 500 && seen().size() < count; ++i) std::this_thread::sleep_for(10ms);
    }

private:
    // Shared between the server object and its connection coroutines through a shared_ptr, so a
    // coroutine still finishing keeps it alive. The lock guards the script copy and the list of
    // connections.
    struct State {
        std::mutex lock;
        Script script;
        std::vector<Seen> seen;
    };

    LoopbackServer::Handler handler() {
        // Captures the shared state and not `this`, so a running connection does not depend on the
        // FakeNatServer object itself.
        return [state = state_](boost::asio::ip::tcp::socket socket) { return serve(state, std::move(socket)); };
    }

    // Takes its parameters by value because a coroutine keeps them in its frame across
    // suspensions; references could dangle by the time it resumes.
    static zelq_common::runtime::Task<void> serve(std::shared_ptr<State> state, boost::asio::ip::tcp::socket socket) {
        Seen seen;
        // The endpoints have to be read here, before the socket is moved into the stream.
        seen.listener_port = socket.local_endpoint().port();
        seen.peer_port = socket.remote_endpoint().port();
        const auto local = socket.local_endpoint();
        zelq_common::tcp::FramedStream stream(zelq_common::byte_stream::ByteStream::wrap(std::move(socket)), local);
        auto frame = co_await stream.next();
        // A connection that fails or closes before sending a frame is not recorded and takes no
        // index, so it cannot shift the indices the scripts rely on.
        if (!frame || !*frame) co_return;
        // A frame that does not parse, or holds another message, is still recorded and answered;
        // only its serial stays empty.
        if (auto request = rendezvous::RendezvousEnvelope::parse_from_bytes((*frame)->span());
            request && request->nat_probe_request() != nullptr) {
            seen.serial = request->nat_probe_request()->serial();
        }
        std::size_t index = 0;
        Script script;
        {
            // Taking the index and appending the entry under one lock gives each connection its
            // own index. The script is copied out, so it runs unlocked and the mutex is not held
            // across a co_await. Recording comes before replying, so a client that has its answer
            // is already in seen().
            std::lock_guard guard(state->lock);
            index = state->seen.size();
            state->seen.push_back(seen);
            script = state->script;
        }
        for (const auto& reply : script(index, seen.peer_port)) {
            if (!co_await stream.send_bytes(reply)) co_return;
        }
    }

    std::shared_ptr<State> state_;
    std::unique_ptr<LoopbackServer> upper_;
    std::unique_ptr<LoopbackServer> lower_;
};

class NatTypeTest : public zelq_common::testing::ConfigHome {
protected:
    // The run takes its server from the configuration, so this must come before run_once() or
    // nat_type_test_thread().
    void aim_at(const FakeNatServer& server) { config::set_option("custom-rendezvous-server", server.address()); }

    // Three outcomes: an error when the run could not be carried out, false when it finished
    // without learning a type, true when it stored one.
    static Result<bool> run_once() { return zelq_common::runtime::block_on(run_nat_type_test()); }

    testing::ProbeHarness probes;
    LogCapture logs;
};

// Covers the decision itself: equal reported ports give type 1, different ones type 2, provided
// that both connections left from the same source port.
TEST_F(NatTypeTest, TwoConnectionsFromOneAddressDecideTheType) {
    struct Case {
        const char* name;
        std::int32_t configured_serial;
        Script script;
        std::int32_t nat_type;
        std::string_view type_name;
        // Not always the configured value: 0 and 2 both go out as 3, while 7 goes out unchanged.
        std::int32_t sent_serial;
    };
    const Case cases[] = {
        {"equal ports", 0, seen_port, 1, "ASYMMETRIC", 3},
        {"different ports", 7,
         [](std::size_t connection, std::uint16_t peer_port) {
             // Adds the connection index to the real port. With source port 50000 the client hears
             // 50000 first and 50001 second, as if the mapping depended on the destination.
             return std::vector<Bytes>{nat_response(static_cast<std::int32_t>(peer_port + connection))};
         },
         2, "SYMMETRIC", 7},
        {"one key-exchange offer before the answer", 2,
         [](std::size_t, std::uint16_t peer_port) { return std::vector<Bytes>{key_exchange(), nat_response(peer_port)}; },
         1, "ASYMMETRIC", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Back to unknown, so that the type found in the previous case cannot satisfy the check
        // below.
        config::set_nat_type(0);
        config::set_serial(c.configured_serial);
        // A new server per case starts the connection index at 0 again.
        FakeNatServer server(c.script);
        aim_at(server);

        auto outcome = run_once();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        EXPECT_TRUE(*outcome);
        EXPECT_EQ(config::get_nat_type(), c.nat_type);

        server.wait_seen(2);
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].listener_port, server.upper_port());
        EXPECT_EQ(seen[1].listener_port, server.lower_port());
        EXPECT_EQ(seen[0].peer_port, seen[1].peer_port) << "the second connection reuses the first one's port";
        EXPECT_EQ(seen[0].serial, c.sent_serial);
        EXPECT_EQ(seen[1].serial, c.sent_serial);
        EXPECT_EQ(config::get_option("local-ip-addr"), "127.0.0.1");

        EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Testing nat ..."));
        EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                                  fmt::format("Got nat response from {}: port={}", server.address(), seen[0].peer_port)));
        EXPECT_EQ(logs.count_containing(fmt::format("Tested nat type: {} in ", c.type_name)), 1u);
    }
}

TEST_F(NatTypeTest, AnIPv6ServerPairIsAskedOnBothItsPorts) {
    FakeNatServer server(seen_port, true);
    aim_at(server);
    // Checks that the bracketed address comes back from the configuration unchanged before the run
    // depends on it.
    ASSERT_EQ(config::get_rendezvous_server(), server.address());

    auto outcome = run_once();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_TRUE(*outcome);
    server.wait_seen(2);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].listener_port, server.upper_port());
    // The client has to lower the port by one behind the brackets without touching the colons of
    // the address.
    EXPECT_EQ(seen[1].listener_port, server.lower_port());
    EXPECT_EQ(seen[0].peer_port, seen[1].peer_port);
    EXPECT_EQ(config::get_nat_type(), 1);
    EXPECT_EQ(config::get_option("local-ip-addr"), "::1");
    EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                              fmt::format("Got nat response from [::1]:{}: port={}", server.lower_port(), seen[1].peer_port)));
}

TEST_F(NatTypeTest, RunsWithoutTwoAnswersStoreNoType) {
    struct Case {
        const char* name;
        Script script;
        // Shows whether the run goes on after a useless first answer: 2 when it still asks the
        // other port, 1 when it ends at the first connection.
        std::size_t connections;
    };
    const Case cases[] = {
        {"a zero port", [](std::size_t connection, std::uint16_t peer_port) {
             // Only the first answer is useless here. The second reports a real port, yet one port
             // alone decides nothing.
             return std::vector<Bytes>{nat_response(connection == 0 ? 0 : peer_port)};
         }, 2},
        {"two key-exchange offers in a row", [](std::size_t, std::uint16_t peer_port) {
             // The valid answer in third place goes unused, since the second offer already ended
             // the run.
             return std::vector<Bytes>{key_exchange(), key_exchange(), nat_response(peer_port)};
         }, 1},
        {"a frame that is no envelope", [](std::size_t, std::uint16_t) { return std::vector<Bytes>{Bytes{0xff, 0xff}}; }, 1},
        {"the server closes without an answer", [](std::size_t, std::uint16_t) { return std::vector<Bytes>{}; }, 1},
        {"another payload only", [](std::size_t, std::uint16_t) {
             // A well-formed envelope without a NAT answer does not end the run, unlike the
             // undecodable frame above; the second port is still asked.
             rendezvous::RendezvousEnvelope envelope;
             envelope.set_server_list_update(server_list(9, {"x.example"}));
             return std::vector<Bytes>{envelope_bytes(envelope)};
         }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the address found afterwards must come from this case's run.
        config::set_option("local-ip-addr", "");
        FakeNatServer server(c.script);
        aim_at(server);
        auto outcome = run_once();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        EXPECT_FALSE(*outcome);
        EXPECT_EQ(config::get_nat_type(), 0);
        EXPECT_EQ(config::get_option("local-ip-addr"), "127.0.0.1") << "stored from the first connection";
        server.wait_seen(c.connections);
        EXPECT_EQ(server.seen().size(), c.connections);
    }
}

TEST_F(NatTypeTest, AServerListIsStoredOnlyWhenEveryEntryIsAPlainServerText) {
    struct Case {
        const char* name;
        std::vector<std::string> servers;
        std::string stored;  // "rendezvous-servers" afterwards
        // Moves together with the list: 5 when the list is taken. A refused list leaves 3, which
        // is what get_serial() reports after set_serial(0).
        std::int32_t serial;
    };
    const Case cases[] = {
        {"two servers", {"rs1.example.com:21116", "[2001:db8::1]:21116"}, "rs1.example.com:21116,[2001:db8::1]:21116", 5},
        {"an empty list removes the option", {}, "", 5},
        {"a bad entry keeps everything", {"rs1.example.com", "rs2.example.com;reboot"}, "old.example.com", 3},
        {"a control character", {"rs1.example.com\n"}, "old.example.com", 3},
        {"an empty entry", {"rs1.example.com", ""}, "old.example.com", 3},
        {"an entry over 253 bytes", {std::string(254, 'a')}, "old.example.com", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Puts the serial below the 5 the server sends, and the next line gives the option a known
        // old value, so both show whether the list was applied.
        config::set_serial(0);
        config::set_option("rendezvous-servers", "old.example.com");
        FakeNatServer server([&c](std::size_t, std::uint16_t peer_port) {
            // Both connections carry the list, so a refused one is logged twice per run.
            return std::vector<Bytes>{nat_response(peer_port, server_list(5, c.servers))};
        });
        aim_at(server);
        ASSERT_TRUE(run_once().has_value());
        EXPECT_EQ(config::get_option("rendezvous-servers"), c.stored);
        EXPECT_EQ(config::get_serial(), c.serial);
        const bool refused = c.stored == "old.example.com";
        EXPECT_EQ(logs.count_containing("Ignored the server list of the nat response from "), refused ? 2u : 0u);
    }
}

TEST(NatTypeHelpers, PlainServerTexts) {
    // Between them these use letters of both cases, digits, dots, hyphens, colons and square
    // brackets.
    for (const std::string_view good : {"rs.example.com", "rs.example.com:21116", "[2001:db8::1]:21116", "10.0.0.1",
                                        "A-Z.0-9"}) {
        EXPECT_TRUE(is_plain_server_text(good)) << good;
    }
    // The longest accepted text; 254 bytes, checked at the end, is one too many.
    EXPECT_TRUE(is_plain_server_text(std::string(253, 'a')));
    // One reason each: empty, space, underscore, URL scheme, slash, control character, semicolon,
    // and a letter outside ASCII.
    for (const std::string_view bad : {"", "rs example", "rs_1.example", "http://rs", "rs/x", "rs\x01", "rs;x", "é"}) {
        EXPECT_FALSE(is_plain_server_text(bad)) << bad;
    }
    EXPECT_FALSE(is_plain_server_text(std::string(254, 'a')));
}

TEST(NatTypeHelpers, PausesDoubleAndStopAtFiveMinutes) {
    std::vector<std::int64_t> pauses;
    std::chrono::seconds pause{0};
    // Feeds each result back in. A pause becomes twice itself plus one second: 0, 1, 3, 7 and so
    // on up to 255. The next would be 511, so it is cut to 300 and stays there.
    for (int i = 0; i < 11; ++i) pauses.push_back((pause = next_nat_pause(pause)).count());
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
}

TEST_F(NatTypeTest, ThreadRetriesWithGrowingPausesUntilATypeIsKnown) {
    // Nine runs see a zero port, the tenth both ports.
    FakeNatServer server([](std::size_t connection, std::uint16_t peer_port) {
        // A run makes two connections, so indices 0 to 17 belong to the first nine runs. The tenth
        // uses 18 and 19, which makes 20 in all.
        return std::vector<Bytes>{nat_response(connection < 18 ? 0 : peer_port)};
    });
    aim_at(server);
    nat_type_test_thread();
    EXPECT_EQ(config::get_nat_type(), 1);
    EXPECT_EQ(server.seen().size(), 20u);
    std::vector<std::chrono::nanoseconds> expected;
    // Nine pauses for ten runs: one after each run that found nothing, none after the last.
    for (const int s : {1, 3, 7, 15, 31, 63, 127, 255, 300}) expected.emplace_back(std::chrono::seconds(s));
    EXPECT_EQ(probes.sleeper.sleeps(), expected);
    EXPECT_FALSE(NAT_TEST_RUNNING.load());
}

TEST_F(NatTypeTest, ThreadLogsAFailedRunAndStopsOnceATypeIsStored) {
    // A port nobody listens on: every run fails to connect.
    auto refused = std::make_unique<LoopbackServer>(zelq_common::testing::stay_silent);
    // The address must be read before the listener is released; releasing it is what makes
    // connections to that port fail.
    const std::string target = refused->address();
    refused.reset();
    config::set_option("custom-rendezvous-server", target);

    // Needs its own thread, because with every run failing the loop ends only when this test
    // stores a type.
    std::thread thread(nat_type_test_thread);
    while (probes.sleeper.sleeps().size() < 2) std::this_thread::sleep_for(1ms);
    config::set_nat_type(2);  // as another writer would
    thread.join();
    // At least two, not exactly: the fake sleeper does not hold the loop back, so more runs can
    // fail before the stored type is noticed.
    EXPECT_GE(logs.count(Level::Error, kTarget, fmt::format("test nat: Failed to connect to {}", target)), 2u);
    EXPECT_EQ(config::get_nat_type(), 2);
    EXPECT_FALSE(NAT_TEST_RUNNING.load());
}

TEST_F(NatTypeTest, ThreadStoresSymmetricWithoutAConnectionWhenTrafficIsNotDirect) {
    struct Case {
        const char* name;
        std::function<void()> set_up;
    };
    const Case cases[] = {
        {"a proxy", [] { config::set_socks(config::Socks5Server{"socks5://127.0.0.1:1", "", ""}); }},
        {"WebSocket routing", [] { config::set_option("allow-websocket", "Y"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case. Otherwise the proxy would still be set in the WebSocket case
        // and would produce type 2 by itself.
        config::set_socks(std::nullopt);
        config::set_option("allow-websocket", "");
        config::set_nat_type(0);
        // This server would answer with equal ports and lead to type 1, so a stored 2 can only
        // come from the shortcut.
        FakeNatServer server(seen_port);
        aim_at(server);
        c.set_up();
        nat_type_test_thread();
        EXPECT_EQ(config::get_nat_type(), 2);
        EXPECT_TRUE(server.seen().empty());
        EXPECT_FALSE(logs.contains(Level::Info, kTarget, "Testing nat ..."));
    }
}

TEST_F(NatTypeTest, ThreadReadsTheNetworkStateAgainBeforeEachRun) {
    // The first run finds nothing; meanwhile WebSocket routing came in.
    FakeNatServer server([](std::size_t connection, std::uint16_t) {
        // Index 1 is the second connection of the first run. The option is set before that
        // connection is answered, so it is in place when the run ends and the thread pauses.
        if (connection == 1) config::set_option("allow-websocket", "Y");
        return std::vector<Bytes>{nat_response(0)};
    });
    aim_at(server);
    nat_type_test_thread();
    EXPECT_EQ(config::get_nat_type(), 2);
    // Still the two connections of the first run: after the single pause the thread stores type 2
    // without asking the server again.
    EXPECT_EQ(server.seen().size(), 2u);
    EXPECT_EQ(probes.sleeper.sleeps().size(), 1u);
}

TEST_F(NatTypeTest, OnlyOneThreadTestsAtATime) {
    FakeNatServer server(seen_port);
    aim_at(server);
    // Plays the part of a thread already at work. The call below must return at once and leave the
    // flag to its owner.
    NAT_TEST_RUNNING.store(true);
    nat_type_test_thread();
    EXPECT_TRUE(NAT_TEST_RUNNING.load()) << "the running thread's flag stays";
    EXPECT_TRUE(server.seen().empty());
    // The flag is global, so leaving it set would make later calls in this process return without
    // testing.
    NAT_TEST_RUNNING.store(false);
}

TEST_F(NatTypeTest, RetestStartsBothProbesOnlyWhenTheDirectStateChanged) {
    // The argument is the direct state before the change; the function compares it with the state
    // the configuration gives now.
    retest_network_on_mode_change(true);
    EXPECT_TRUE(probes.started().empty()) << "direct before and after";
    config::set_option("allow-websocket", "Y");
    retest_network_on_mode_change(false);
    EXPECT_TRUE(probes.started().empty()) << "not direct before and after";
    // Direct before, not direct now because of the WebSocket option: the one call of the three
    // that sees a change, so it accounts for both recorded starts.
    retest_network_on_mode_change(true);
    EXPECT_EQ(probes.started(), (std::vector<std::size_t>{kProbeStackSize, kProbeStackSize}));
}

}  // namespace
}  // namespace common
