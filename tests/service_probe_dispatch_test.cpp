// The network probes as the dispatcher starts them: IPC values through a connection task over a
// real socket pair, the probe threads recorded (and run) by the probe harness.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/nat_type_test.hpp"
#include "src/common/probe_environment.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/ipc/server.hpp"
#include "tests/ipc_test_support.hpp"
#include "tests/probe_test_support.hpp"

namespace ipc {
namespace {

namespace config = zelq_common::config;
using common::kProbeStackSize;

// A connection task of channel `postfix` with the service's dispatcher; the test holds the
// other end.
class Channel {
public:
    explicit Channel(std::string postfix) {
        auto [served, client] = testing::unix_socket_pair(runtime_.executor());
        client_.emplace(std::move(client));
        boost::asio::co_spawn(runtime_.context(),
                              handle_ipc_connection(IpcConnection(std::move(served)), std::move(postfix),
                                                    service_dispatcher()),
                              boost::asio::detached);
    }

    // Sends `value`, then a NatType question: its answer shows that `value` went through the
    // dispatcher. Gives the replies before that answer; none when the connection ended.
    std::optional<std::vector<Data>> exchange(const Data& value) {
        if (!runtime_.block_on(client_->send(value))) return std::nullopt;
        Data question = data::NatType{};
        if (!runtime_.block_on(client_->send(question))) return std::nullopt;
        std::vector<Data> replies;
        for (;;) {
            auto reply = runtime_.block_on(client_->next());
            if (!reply || !*reply) return std::nullopt;
            if (std::holds_alternative<data::NatType>(**reply)) return replies;
            replies.push_back(std::move(**reply));
        }
    }

private:
    zelq_common::runtime::Runtime runtime_;
    std::optional<IpcConnection> client_;
};

class ProbeDispatchTest : public zelq_common::testing::ConfigHome {
protected:
    common::testing::ProbeHarness probes{true};
};

Data options(config::StringMap map) { return Data{data::Options{std::move(map)}}; }
Data socks(std::string proxy) { return Data{data::Socks{Socks5Server{std::move(proxy), "", ""}}}; }

TEST_F(ProbeDispatchTest, AChangeOfTheDirectStateStartsOneRetest) {
    // The NAT test of the last retest finds nobody there; the type stored before ends it.
    std::string refused;
    {
        zelq_common::testing::LoopbackServer gone(zelq_common::testing::stay_silent);
        refused = gone.address();
    }
    config::FORCED_RENDEZVOUS_SERVER->set(refused);
    Channel channel("");
    const std::vector<std::size_t> one_retest{kProbeStackSize, kProbeStackSize};

    ASSERT_TRUE(channel.exchange(options({{"allow-websocket", "Y"}})).has_value());
    EXPECT_EQ(probes.started(), one_retest);
    probes.join();
    EXPECT_EQ(config::get_nat_type(), 2) << "WebSocket routing: SYMMETRIC without a test";

    ASSERT_TRUE(channel.exchange(options({{"allow-websocket", "Y"}, {"x", "1"}})).has_value());
    ASSERT_TRUE(channel.exchange(socks("socks5://127.0.0.1:1")).has_value());
    EXPECT_EQ(probes.started(), one_retest) << "still not direct: no retest";

    ASSERT_TRUE(channel.exchange(options({})).has_value());
    EXPECT_EQ(probes.started(), one_retest) << "the proxy keeps it from being direct";
    ASSERT_TRUE(channel.exchange(socks("")).has_value());
    EXPECT_EQ(probes.started().size(), 4u) << "direct again: one more retest";
    probes.join();
    EXPECT_EQ(config::get_nat_type(), 2);
    config::FORCED_RENDEZVOUS_SERVER->set("");
}

TEST_F(ProbeDispatchTest, TheServiceChannelStartsNoProbe) {
    Channel channel("_service");
    ConfigPair pair{config::get_config(), config::get_config2()};
    pair.second.socks = config::Socks5Server{"socks5://127.0.0.1:1", "", ""};
    auto replies = channel.exchange(Data{data::SyncConfig{std::make_unique<ConfigPair>(pair)}});
    // The NatType question is refused on this channel and ends the connection.
    EXPECT_FALSE(replies.has_value());
    EXPECT_EQ(config::get_socks(), pair.second.socks) << "the records were stored";
    EXPECT_TRUE(probes.started().empty());

    Channel other("_service");
    EXPECT_FALSE(other.exchange(options({{"allow-websocket", "Y"}})).has_value());
    EXPECT_TRUE(probes.started().empty());
}

TEST_F(ProbeDispatchTest, TestRendezvousServerRunsTheLatencyTest) {
    // Real time here: a loopback connection takes well over zero microseconds.
    probes.set_environment([](common::ProbeEnvironment& environment) {
        environment.timers = &zelq_common::timer::real_timers();
    });
    zelq_common::testing::LoopbackServer accepting(zelq_common::testing::stay_silent);
    std::string refused;
    {
        zelq_common::testing::LoopbackServer gone(zelq_common::testing::stay_silent);
        refused = gone.address();
    }
    config::DEFAULT_RENDEZVOUS_SERVER->set("");
    config::set_serial(5);
    config::set_option("rendezvous-servers", refused + "," + accepting.address());

    Channel channel("");
    auto replies = channel.exchange(Data{data::TestRendezvousServer{}});
    ASSERT_TRUE(replies.has_value());
    EXPECT_TRUE(replies->empty()) << "no reply";
    EXPECT_EQ(probes.started(), std::vector<std::size_t>{0}) << "one thread of the default stack size";
    probes.join();
    EXPECT_EQ(config::get_config2().rendezvous_server, accepting.address());
    EXPECT_TRUE(config::get_server_latencies().empty());
}

}  // namespace
}  // namespace ipc
