// The rendezvous latency test against loopback listeners (one that accepts, a refused port,
// one whose backlog is full so it never completes a connection), with look-ups through a
// resolver the test holds up and the limit on fake timers.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/resolver.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/rendezvous_latency.hpp"
#include "tests/probe_test_support.hpp"

namespace common {
namespace {

namespace config = zelq_common::config;
namespace resolver = zelq_common::resolver;
using namespace std::chrono_literals;
using zelq_common::Result;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;
using zelq_common::testing::LoopbackServer;

// Runs measure_rendezvous_latency against servers that answer, refuse or hang, and checks the
// latencies it records and the server it stores in the config. Slow cases are steered, not waited
// for: a look-up blocks until the test releases its name, and a connection's limit passes only
// when the test advances the fake timers. Where the test has to act in the middle of a run, the
// run gets a second thread and the test polls the shared latency map to learn how far it has come.
constexpr std::string_view kConfigTarget = "zelq_common::config";

// Names under ".test" are 127.0.0.1, except those listed as missing; a held name answers only
// once released. Every look-up is recorded with its port.
class HeldResolver final : public resolver::Resolver {
public:
    HeldResolver(std::set<std::string> held, std::set<std::string> missing)
        : held_(std::move(held)), missing_(std::move(missing)) {}

    // Records the look-up before it waits, so lookups() also shows names that are still held. The
    // wait gives up the lock, which lets other look-ups and release() in. A name in both sets
    // would block first and then fail.
    Result<resolver::Endpoints> lookup(const std::string& host, std::uint16_t port) override {
        std::unique_lock guard(lock_);
        lookups_.emplace_back(host, port);
        changed_.notify_all();
        changed_.wait(guard, [&] { return !held_.contains(host); });
        if (missing_.contains(host)) return zelq_common::fail(zelq_common::ErrorKind::NotFound, "no such name");
        return resolver::Endpoints{resolver::Endpoint(*resolver::parse_ip("127.0.0.1"), port)};
    }

    // Wakes all waiting look-ups, as they share one condition variable; those whose name is still
    // held go back to sleep.
    void release(const std::string& host) {
        std::lock_guard guard(lock_);
        held_.erase(host);
        changed_.notify_all();
    }
    void release_all() {
        std::lock_guard guard(lock_);
        held_.clear();
        changed_.notify_all();
    }
    std::vector<std::pair<std::string, std::uint16_t>> lookups() const {
        std::lock_guard guard(lock_);
        return lookups_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    const std::set<std::string> missing_;
    std::vector<std::pair<std::string, std::uint16_t>> lookups_;
};

// A listener with a backlog of one that one connection already fills: the kernel drops
// every further SYN, so a connect to it stays pending.
class FullBacklog {
public:
    // Binding to port 0 lets the kernel choose the port, and getsockname writes it into `at` for
    // the filler to connect to. The blocking connect returns although nobody calls accept, because
    // the kernel completes the handshake for a listening socket by itself.
    FullBacklog() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_.get(), 0) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
            ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("cannot fill a listener's backlog");
        port_ = ntohs(at.sin_port);
    }
    std::uint16_t port() const { return port_; }

private:
    platform::UniqueFd listener_;
    platform::UniqueFd filler_;
    std::uint16_t port_ = 0;
};

// A loopback port nobody listens on.
std::uint16_t refused_port() {
    LoopbackServer server(zelq_common::testing::stay_silent);
    return server.port();
}

class LatencyTest : public zelq_common::testing::ConfigHome {
protected:
    LatencyTest() { config::DEFAULT_RENDEZVOUS_SERVER->set(""); }
    // The order matters. Held look-ups and pending limits are ended first, since join would
    // otherwise block on them. The thread is joined before the old resolver comes back, so a run
    // does not see it change midway.
    ~LatencyTest() override {
        // Whatever a failed check left waiting ends now.
        if (names) names->release_all();
        probes.timers.advance(std::chrono::hours(1));
        if (thread.joinable()) thread.join();
        if (previous) resolver::set_resolver(previous);
    }

    // Keeps the resolver that was in place for the destructor to restore. Call it once per test,
    // as a second call would overwrite that one.
    void use_resolver(std::set<std::string> held, std::set<std::string> missing = {}) {
        names = std::make_shared<HeldResolver>(std::move(held), std::move(missing));
        previous = resolver::set_resolver(names);
    }
    // The configured list: serial above 3 and "rendezvous-servers".
    static void configure(const std::vector<std::string>& servers) {
        config::set_serial(5);
        std::string joined;
        for (const auto& server : servers) joined += (joined.empty() ? "" : ",") + server;
        config::set_option("rendezvous-servers", joined);
        // Reads the list back, so that a server the config dropped or moved is reported here and
        // not as a puzzling latency.
        ASSERT_EQ(config::get_rendezvous_servers(), servers);
    }
    static std::string stored_server() { return config::get_config2().rendezvous_server; }
    // Polls every millisecond for about five seconds. It gives up without a failure of its own, so
    // the caller has to check the map afterwards.
    static void wait_for_latencies(std::size_t count) {
        for (int i = 0; i < 5000 && config::get_server_latencies().size() < count; ++i) std::this_thread::sleep_for(1ms);
    }

    testing::ProbeHarness probes;
    LogCapture logs;
    std::shared_ptr<HeldResolver> names;
    std::shared_ptr<resolver::Resolver> previous;
    std::thread thread;
};

TEST_F(LatencyTest, EveryServerIsMeasuredAtOnceAndTheFastestReachableOneIsKept) {
    LoopbackServer accepting(zelq_common::testing::stay_silent);
    FullBacklog hanging;
    const std::string fast = fmt::format("fast.test:{}", accepting.port());
    const std::string refused = fmt::format("127.0.0.1:{}", refused_port());
    const std::string hang = fmt::format("hang.test:{}", hanging.port());
    use_resolver({"fast.test"}, {"noport.test"});
    configure({fast, refused, hang, "noport.test"});

    thread = std::thread(measure_rendezvous_latency);
    // Only two results can arrive by now, the refused port and the missing name: one look-up is
    // held and one connect is pending.
    wait_for_latencies(2);
    EXPECT_EQ(config::get_server_latencies(), (std::map<std::string, std::int64_t>{{refused, -1}, {"noport.test", -1}}));
    EXPECT_EQ(stored_server(), "") << "nothing reachable measured yet";

    // The held look-up ends 17 s into the run; the full backlog still holds its connection.
    probes.timers.advance(17s);
    // The timers move before the release, so the whole 17 s count as this server's latency,
    // look-up included: 17'000'000 microseconds.
    names->release("fast.test");
    wait_for_latencies(3);
    EXPECT_EQ(config::get_server_latencies(),
              (std::map<std::string, std::int64_t>{{fast, 17'000'000}, {refused, -1}, {"noport.test", -1}}));
    // Stored while the connect to the full backlog is still pending, so the run does not wait for
    // its slowest server first.
    EXPECT_EQ(stored_server(), fast);
    EXPECT_TRUE(logs.contains(Level::Debug, kConfigTarget, "Update rendezvous_server in config to " + fast));

    probes.timers.advance(1s);  // 18 s: the limit of the hanging connection
    thread.join();
    EXPECT_TRUE(config::get_server_latencies().empty()) << "emptied at the end of the run";
    EXPECT_EQ(stored_server(), fast);
    EXPECT_EQ(accepting.wait_accepted(1), 1u);

    const auto lookups = names->lookups();
    EXPECT_NE(std::find(lookups.begin(), lookups.end(), std::pair<std::string, std::uint16_t>{"noport.test", 21116}),
              lookups.end())
        << "a server without a port is connected on 21116, and recorded without it";
}

TEST_F(LatencyTest, UnreachableServersLeaveTheStoredServer) {
    config::CONFIG2->write([](config::Config2& c) { c.rendezvous_server = "keep.example.com:21116"; });
    configure({fmt::format("127.0.0.1:{}", refused_port()), fmt::format("127.0.0.2:{}", refused_port())});
    // Needs no second thread: no look-up is held, and a refused connect fails without a timer.
    measure_rendezvous_latency();
    EXPECT_EQ(stored_server(), "keep.example.com:21116");
    EXPECT_EQ(logs.count_containing("Update rendezvous_server in config to "), 0u);
    EXPECT_TRUE(config::get_server_latencies().empty());
}

TEST_F(LatencyTest, TheFastestServerAlreadyStoredIsNotStoredAgain) {
    LoopbackServer accepting(zelq_common::testing::stay_silent);
    const std::string fast = fmt::format("fast.test:{}", accepting.port());
    use_resolver({"fast.test"});
    configure({fast, fmt::format("127.0.0.1:{}", refused_port())});
    config::CONFIG2->write([&](config::Config2& c) { c.rendezvous_server = fast; });
    thread = std::thread(measure_rendezvous_latency);
    wait_for_latencies(1);
    probes.timers.advance(2ms);
    // Held across the advance, the look-up counts as 2 ms. Both servers are done after this, so
    // the join needs no further advance.
    names->release("fast.test");
    thread.join();
    EXPECT_EQ(stored_server(), fast);
    // The stored value looks the same after a skipped and a repeated write; the log line tells
    // them apart.
    EXPECT_EQ(logs.count_containing("Update rendezvous_server in config to "), 0u);
}

TEST_F(LatencyTest, OneConfiguredServerIsNotMeasured) {
    use_resolver({});
    config::set_option("custom-rendezvous-server", "only.test:21116");
    // An entry from before the call. That it survives shows the call returning before it touches
    // the map, which a full run leaves empty.
    config::update_server_latency("seen.example.com", -1);
    measure_rendezvous_latency();
    EXPECT_TRUE(names->lookups().empty()) << "no connection is attempted";
    EXPECT_EQ(config::get_server_latencies(), (std::map<std::string, std::int64_t>{{"seen.example.com", -1}}));
    EXPECT_EQ(stored_server(), "");
}

}  // namespace
}  // namespace common
