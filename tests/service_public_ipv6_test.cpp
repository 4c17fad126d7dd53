// The public-IPv6 probe against a real STUN responder on [::1] and scripted UDP peers, with
// its limits and its interval on fake timers.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/stun.hpp"
#include "libs/zelq_common/testing/fake_resolver.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/stun_peers.hpp"
#include "libs/zelq_common/testing/turn_server.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/public_ipv6.hpp"
#include "tests/probe_test_support.hpp"

namespace common {
namespace {

namespace ip = boost::asio::ip;
namespace stun = zelq_common::stun;
using namespace std::chrono_literals;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;
using zelq_common::testing::ScriptedUdpPeer;
using zelq_common::testing::StunBytes;
using zelq_common::testing::stun_transaction_id;
using Answers = std::vector<StunBytes>;

// The log target passed to every logs.contains check here, so a line with the right text under
// another target does not satisfy it.
constexpr std::string_view kTarget = "libquorvane::common";

SocketAddress address(const char* text, std::uint16_t port) { return SocketAddress(ip::make_address(text), port); }

// Reads the shared record under its lock and gives a copy, so a check can compare it without
// holding the lock.
std::optional<SocketAddress> stored_address() {
    std::lock_guard guard(PUBLIC_IPV6->lock);
    return PUBLIC_IPV6->address;
}

// Seeds the address an earlier probe would have left. It leaves last_probe alone, so seeding has
// no effect on the once-per-minute check.
void store(std::optional<SocketAddress> value) {
    std::lock_guard guard(PUBLIC_IPV6->lock);
    PUBLIC_IPV6->address = value;
}

// Answers every request with a success reporting `reported`.
ScriptedUdpPeer::Script reporting(SocketAddress reported) {
    // The transaction id has to come from the request, because the query accepts only an answer
    // that carries its own id. The address is captured by value since the script runs after this
    // function has returned.
    return [reported](std::span<const std::uint8_t> request) {
        return std::vector<StunBytes>{zelq_common::testing::stun_success(stun_transaction_id(request), reported)};
    };
}

// An empty list means no datagram goes back. The peer still counts what it receives, which lets a
// test observe resends.
ScriptedUdpPeer::Script silent() {
    return [](std::span<const std::uint8_t>) { return std::vector<StunBytes>{}; };
}

class PublicIpv6Test : public zelq_common::testing::ConfigHome {
protected:
    // The skip returns from here and keeps the test body from running, so a machine without IPv6
    // reports skipped tests instead of failed ones.
    void SetUp() override {
        if (!zelq_common::testing::ipv6_loopback_available())
            GTEST_SKIP() << "this machine has no IPv6 on loopback ([::1] cannot be bound): the IPv6 probe is not tested";
        std::filesystem::create_directories(platform::paths().tmp);
        // PUBLIC_IPV6 is shared by all tests of the process. A last_probe left by an earlier test
        // could make the interval check refuse the first run of the next one, and a leftover
        // address would falsify the checks that nothing was stored.
        std::lock_guard guard(PUBLIC_IPV6->lock);
        PUBLIC_IPV6->address.reset();
        PUBLIC_IPV6->last_probe.reset();
    }

    // Replaces the list of servers that discover() asks. Servers are given as plain host:port, the
    // form query() takes, and get the "stun:" scheme here.
    void ask(std::vector<std::string> servers) {
        probes.set_environment([&](ProbeEnvironment& environment) {
            environment.stun_servers.clear();
            for (auto& server : servers) environment.stun_servers.push_back("stun:" + server);
        });
    }

    // Runs one query to its end on the calling thread. It bypasses the server list and the stored
    // address, so a test can check the exact result or error text of a single server.
    static Result<std::pair<std::string, SocketAddress>> query(const std::string& server) {
        return zelq_common::runtime::block_on(stun_ipv6_query(server));
    }
    static void discover() { zelq_common::runtime::block_on(discover_public_ipv6()); }

    // Holds the fake timers: time for the probe moves only when a test calls advance, while the
    // sockets work in real time.
    testing::ProbeHarness probes;
    LogCapture logs;
};

// Covers both levels against a real responder: the single query keeps the port it was told, while
// the discovery stores the same address with port 0.
TEST_F(PublicIpv6Test, ARealStunResponderReportsTheAddressStoredWithPortZero) {
    auto responder = zelq_common::testing::TurnServer::start_stun_ipv6();
    ASSERT_TRUE(responder.has_value()) << responder.error().text();
    const std::string server = (*responder)->address();

    auto answer = query(server);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->first, server);
    EXPECT_EQ(answer->second.address(), ip::make_address("::1"));
    EXPECT_NE(answer->second.port(), 0) << "the responder reports the query's own port";

    ask({server});
    discover();
    EXPECT_EQ(stored_address(), address("::1", 0));
    EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                              fmt::format("Found public IPv6 address via STUN server {}: [::1]:0", server)));
}

TEST_F(PublicIpv6Test, EachAnswerEndsItsQueryAsItShould) {
    // A fixed id that stands for somebody else's transaction.
    const stun::TransactionId other_id{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    const auto reported = address("2001:db8::5", 4444);
    using zelq_common::testing::stun_address_value;
    using zelq_common::testing::stun_attribute;
    using zelq_common::testing::stun_message;
    // One scripted reply and its outcome. The script gets the request's id so it can build
    // matching answers; a set result means success with that address, otherwise error is the exact
    // text expected.
    struct Case {
        const char* name;
        std::function<Answers(const stun::TransactionId& id)> answer;
        std::optional<SocketAddress> result;
        std::string error;
    };
    const Case cases[] = {
        {"XOR-MAPPED-ADDRESS", [&](const stun::TransactionId& id) { return Answers{zelq_common::testing::stun_success(id, reported)}; },
         reported, ""},
        {"MAPPED-ADDRESS only",
         [&](const stun::TransactionId& id) {
             // The false asks for the address in plain form, not XORed with the cookie and id as
             // in XOR-MAPPED-ADDRESS.
             return Answers{stun_message(stun::kBindingSuccess, id,
                                             stun_attribute(stun::kMappedAddress, stun_address_value(reported, id, false)))};
         },
         reported, ""},
        {"another transaction first",
         [&](const stun::TransactionId& id) {
             // Two datagrams for one request. The first must be passed over without ending the
             // query; if it were taken, the result would be 2001:db8::6 and not the reported
             // address.
             return Answers{zelq_common::testing::stun_success(other_id, address("2001:db8::6", 1)),
                                zelq_common::testing::stun_success(id, reported)};
         },
         reported, ""},
        {"short", [](const stun::TransactionId&) { return Answers{StunBytes(10, 1)}; }, std::nullopt,
         "STUN message too short: 10 bytes"},
        {"wrong cookie",
         [&](const stun::TransactionId& id) {
             auto bytes = zelq_common::testing::stun_success(id, reported);
             // The magic cookie fills bytes 4 to 7 of the STUN header, so changing its first byte
             // is enough to spoil it.
             bytes[4] = 0;
             return Answers{bytes};
         },
         std::nullopt, "STUN message without the magic cookie"},
        {"attribute length past the end",
         [&](const stun::TransactionId& id) {
             auto bytes = zelq_common::testing::stun_success(id, reported);
             // The header takes 20 bytes, the attribute's type bytes 20 and 21 and its length
             // bytes 22 and 23. Setting the low length byte to 0xf0 turns the 20 bytes of an IPv6
             // address value into a claimed 240, far past the end of the message.
             bytes[23] = 0xf0;
             return Answers{bytes};
         },
         std::nullopt, "STUN attribute 0x0020 of 240 bytes runs past the end of the message"},
        {"longer than the receive buffer",
         [&](const stun::TransactionId& id) {
             // A value of 300 bytes plus its 4-byte attribute header gives the message length 304,
             // 324 bytes with the STUN header. Only 256 fit the receive buffer, so the announced
             // length cannot match what was received.
             return Answers{stun_message(stun::kBindingSuccess, id, stun_attribute(0x8022, StunBytes(300, 'x')))};
         },
         std::nullopt, "STUN message length 304 does not match the 256 bytes received"},
        {"an IPv4 address", [](const stun::TransactionId& id) { return Answers{zelq_common::testing::stun_success(id, address("198.51.100.7", 4444))}; },
         std::nullopt, "STUN server returned non-IPv6 address: 198.51.100.7:4444"},
        {"an IPv4-mapped IPv6 address",
         [](const stun::TransactionId& id) { return Answers{zelq_common::testing::stun_success(id, address("::ffff:198.51.100.7", 4444))}; },
         std::nullopt, "STUN server returned non-IPv6 address: [::ffff:198.51.100.7]:4444"},
        {"an error response",
         [](const stun::TransactionId& id) { return Answers{stun_message(0x0111, id, stun_attribute(0x0009, StunBytes{0, 0, 4, 1}))}; },
         std::nullopt, "STUN server answered with message type 0x0111"},
        {"no address", [](const stun::TransactionId& id) { return Answers{stun_message(stun::kBindingSuccess, id, {})}; },
         std::nullopt, "STUN response without a mapped address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh peer for each case. Its script refers to the loop's case, which is valid because
        // the peer is destroyed at the end of the same iteration.
        ScriptedUdpPeer peer([&c](std::span<const std::uint8_t> request) {
            return c.answer(stun_transaction_id(request));
        });
        auto answer = query(peer.server());
        if (c.result) {
            ASSERT_TRUE(answer.has_value()) << answer.error().text();
            EXPECT_EQ(answer->second, *c.result);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().text(), c.error);
        }
    }
}

TEST_F(PublicIpv6Test, OneGoodServerWinsOverFailingOnes) {
    // The name resolves to an IPv4 address only, so the query fails at resolution, before anything
    // is sent.
    zelq_common::testing::ScopedResolver names(std::map<std::string, std::vector<std::string>>{{"v4only.test", {"127.0.0.1"}}});
    auto only_v4 = query("v4only.test:3478");
    ASSERT_FALSE(only_v4.has_value());
    EXPECT_EQ(only_v4.error().text(), "Failed to resolve STUN ipv6 server address: v4only.test:3478");

    store(address("2001:db8::100", 0));
    ScriptedUdpPeer ipv4_answer(reporting(address("198.51.100.7", 1)));
    ScriptedUdpPeer good(reporting(address("2001:db8::77", 50000)));
    // One server that cannot be resolved, one that answers with an IPv4 address and one good one:
    // neither kind of failure may end the discovery before the good answer counts.
    ask({"v4only.test:3478", ipv4_answer.server(), good.server()});
    discover();
    EXPECT_EQ(stored_address(), address("2001:db8::77", 0)) << "replaces the earlier address, with port 0";
    EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                              fmt::format("Found public IPv6 address via STUN server {}: [2001:db8::77]:0", good.server())));
}

// A failed discovery must not erase what an earlier one found. With a single server, its error is
// also the last one, which makes the logged text predictable.
TEST_F(PublicIpv6Test, AllQueriesFailingLogsTheLastErrorAndKeepsTheAddress) {
    store(address("2001:db8::1", 0));
    ScriptedUdpPeer ipv4_answer(reporting(address("198.51.100.7", 1)));
    ask({ipv4_answer.server()});
    discover();
    EXPECT_EQ(stored_address(), address("2001:db8::1", 0));
    EXPECT_TRUE(logs.contains(Level::Error, kTarget,
                              "Failed to get public IPv6 address: STUN server returned non-IPv6 address: 198.51.100.7:1"));
}

TEST_F(PublicIpv6Test, SilenceResendsEverySecondAndTimesOutAfterFiveSeconds) {
    store(address("2001:db8::1", 0));
    ScriptedUdpPeer quiet(silent());
    ask({quiet.server()});
    // discover() blocks until the phase ends, and that needs the timers advanced from this thread,
    // so it runs on its own.
    std::thread run([] { discover(); });
    // The phase's limit and the query's wait for an answer.
    EXPECT_TRUE(probes.timers.wait_for_waiting(2));
    // The request crosses a real socket, so its arrival is polled in real time, for 5000 rounds of
    // 1 ms. The fake clock stands still meanwhile, so no resend can blur the count of one.
    for (int i = 0; i < 5000 && quiet.requests() < 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(quiet.requests(), 1u);
    probes.timers.advance(1s);
    for (int i = 0; i < 5000 && quiet.requests() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(quiet.requests(), 2u) << "sent again after one second";
    // After the resend the query has to be waiting on its timer again before time moves on;
    // otherwise the next advance could come before that wait was set up.
    EXPECT_TRUE(probes.timers.wait_for_waiting(2));
    // With the second already passed this makes 5 s, exactly the 5000 ms limit named in the
    // warning.
    probes.timers.advance(4s);
    run.join();
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "No STUN server answered for IPv6 within 5000ms"));
    EXPECT_EQ(stored_address(), address("2001:db8::1", 0)) << "nothing found, the old address stays";
}

// The thread's probe: the interval check, the local phase and the discovery to its end.
zelq_common::runtime::Task<bool> probe_and_join() {
    // An empty result means the interval check refused the run; otherwise it is the handle of the
    // started discovery.
    auto discovery = co_await probe_public_ipv6();
    if (!discovery) co_return false;
    // Without this wait the discovery's closing log line might not be there yet when the test
    // looks for it.
    co_await discovery->join();
    co_return true;
}

TEST_F(PublicIpv6Test, ARunStartsAtMostOncePerMinuteEvenWhenItFailed) {
    // An unusable resolver address makes the local phase fail with one log line per run, so
    // counting that line counts the runs.
    probes.set_environment([](ProbeEnvironment& environment) { environment.ipv6_resolver = "not an address"; });
    EXPECT_TRUE(zelq_common::runtime::block_on(probe_and_join()));
    EXPECT_EQ(logs.count_containing("Failed to bind IPv6 socket: "), 1u);
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, "Failed to get public IPv6 address: no STUN server to ask"));

    // One second short of the minute: refused, although the earlier run found nothing.
    probes.timers.advance(59s);
    EXPECT_FALSE(zelq_common::runtime::block_on(probe_and_join()));
    EXPECT_EQ(logs.count_containing("Failed to bind IPv6 socket: "), 1u) << "a refused run does nothing";
    // 59 s and 1 s make 60 s since the first run, so the full minute already allows a new one. It
    // also shows that the refused attempt did not restart the interval; otherwise only 1 s would
    // have passed.
    probes.timers.advance(1s);
    EXPECT_TRUE(zelq_common::runtime::block_on(probe_and_join()));
    EXPECT_EQ(logs.count_containing("Failed to bind IPv6 socket: "), 2u);
}

TEST_F(PublicIpv6Test, TheLocalPhaseOnLoopbackStoresNothing) {
    // Called directly, so the whole thread body has finished on this thread before the checks. No
    // bind failure together with no local find shows that the local phase got its socket and
    // turned down the address it saw.
    public_ipv6_thread();
    EXPECT_EQ(stored_address(), std::nullopt);
    EXPECT_EQ(logs.count_containing("Failed to bind IPv6 socket: "), 0u);
    EXPECT_EQ(logs.count_containing("Found public IPv6 address locally"), 0u);
}

// Uses no fixture because the filter works on addresses alone, so it also runs where IPv6 loopback
// is missing.
TEST(PublicIpv6Filter, OnlyGlobalUnicastCounts) {
    struct Case {
        const char* address;
        bool is_public;
    };
    // Global unicast is 2000::/3, so 2000:: is its first address, 3fff:ffff::1 lies near its top
    // and 4000::1 is just outside. The rest are unique local, link-local (fe80 up to febf),
    // loopback, unspecified and multicast addresses, then a public IPv4 address in mapped and in
    // plain form, which must not count either.
    for (const Case& c : {Case{"2001:db8::1", true}, Case{"2000::", true}, Case{"3fff:ffff::1", true},
                          Case{"4000::1", false}, Case{"fc00::1", false}, Case{"fdff::1", false}, Case{"fe80::1", false},
                          Case{"febf::1", false}, Case{"::1", false}, Case{"::", false}, Case{"ff00::1", false},
                          Case{"ff02::1", false}, Case{"::ffff:8.8.8.8", false}, Case{"8.8.8.8", false}}) {
        EXPECT_EQ(is_public_ipv6(ip::make_address(c.address)), c.is_public) << c.address;
    }
}

}  // namespace
}  // namespace common
