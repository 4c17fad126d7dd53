// The process-wide session cells that the dispatcher reads and writes.

#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/own_process.hpp"
#include "src/rendezvous_mediator.hpp"
#include "src/server/audio_service.hpp"
#include "src/server/connection.hpp"
#include "src/ui_bridge.hpp"
#include "src/ui_interface.hpp"

namespace {

namespace audio = server::audio_service;
namespace connection = server::connection;
using zelq_common::log::Level;
using namespace std::chrono_literals;

// Checks state that a service process keeps in globals: activity counters, restart flags, the
// voice call device, connection lists, switch-sides entries and event streams. That state outlives
// a test, which is why several tests first reset what they read and one runs in a process of its
// own. Tests fill a guarded list directly, under its own lock, and let go of the lock before they
// call the function that reads it. Entries age on a fake clock.
constexpr std::string_view kAudioRestart = "restart the audio service, freezing now...";

// Needs its own process because other tests here raise the restart flags, add connections and
// store devices in the same globals.
TEST(SessionState, StartValues) {
    // What a process starts with.
    if (zelq_common::testing::ran_in_own_process()) return;
    EXPECT_EQ(connection::LAST_CLICK_TIME.load(), 0);
    EXPECT_EQ(connection::LAST_MOUSE_MOVE_TIME.load(), 0);
    EXPECT_EQ(connection::CONTROLLING_SESSION_COUNT.load(), 0u);
    EXPECT_FALSE(rendezvous_mediator::DEPLOYED_FLAG.load());
    EXPECT_FALSE(rendezvous_mediator::MEDIATOR_RESTART_FLAGS[0].load());
    EXPECT_FALSE(rendezvous_mediator::MEDIATOR_RESTART_FLAGS[1].load());
    EXPECT_FALSE(audio::AUDIO_RESTART_FLAG.load());
    EXPECT_EQ(audio::voice_call_input_device(), std::nullopt);
    EXPECT_TRUE(connection::has_no_active_conns());
    EXPECT_EQ(connection::control_permissions_remote_modify(), std::nullopt);
    EXPECT_EQ(connection::active_connections(), std::vector<std::int32_t>{});
    EXPECT_EQ(ui_interface::cached_option("privacy-mode-impl-key"), "");
}

TEST(SessionState, MediatorRestartRaisesBothFlagsAndLogs) {
    zelq_common::testing::LogCapture logs;
    rendezvous_mediator::restart_rendezvous_mediator();
    EXPECT_TRUE(rendezvous_mediator::MEDIATOR_RESTART_FLAGS[0].load());
    EXPECT_TRUE(rendezvous_mediator::MEDIATOR_RESTART_FLAGS[1].load());
    EXPECT_EQ(logs.count(Level::Info, "libquorvane::rendezvous_mediator", "server restart"), 1u);
}

// A device is stored if none is stored yet or the second argument is true, and only if it differs
// from the stored one. Each store raises the restart flag and logs one line.
TEST(SessionState, VoiceCallDeviceStoresOnlyChanges) {
    // Clearing needs true, since a stored device would stay without it. This call may itself raise
    // the flag and log, so the flag is lowered and the capture starts only afterwards.
    audio::set_voice_call_input_device(std::nullopt, true);
    audio::AUDIO_RESTART_FLAG.store(false);
    zelq_common::testing::LogCapture logs;
    // Nothing stored: even without apply the value is taken.
    audio::set_voice_call_input_device("Mic A", false);
    EXPECT_EQ(audio::voice_call_input_device(), "Mic A");
    EXPECT_TRUE(audio::AUDIO_RESTART_FLAG.load());
    EXPECT_EQ(logs.count(Level::Info, "libquorvane::server::audio_service", kAudioRestart), 1u);

    audio::AUDIO_RESTART_FLAG.store(false);
    // A stored device is kept without apply, and an equal one changes nothing.
    audio::set_voice_call_input_device("Mic B", false);
    audio::set_voice_call_input_device("Mic A", true);
    EXPECT_EQ(audio::voice_call_input_device(), "Mic A");
    EXPECT_FALSE(audio::AUDIO_RESTART_FLAG.load());
    EXPECT_EQ(logs.count(Level::Info, "libquorvane::server::audio_service", kAudioRestart), 1u);

    audio::set_voice_call_input_device(std::nullopt, true);
    EXPECT_EQ(audio::voice_call_input_device(), std::nullopt);
    EXPECT_TRUE(audio::AUDIO_RESTART_FLAG.load());
    EXPECT_EQ(logs.count(Level::Info, "libquorvane::server::audio_service", kAudioRestart), 2u);
}

// Finding no device and storing one have to be a single step. Were they two, several callers could
// find the cell empty, and a round would log more than one restart.
TEST(SessionState, OfCallersRacingToStoreTheFirstDeviceOnlyOneStores) {
    zelq_common::testing::LogCapture logs;
    for (int round = 0; round < 1000; ++round) {
        audio::set_voice_call_input_device(std::nullopt, true);
        // From the second round on, the reset above clears a stored device and logs a line of its
        // own, which must not count.
        logs.clear();
        std::latch start(8);
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) {
            callers.emplace_back([&start, i] {
                start.arrive_and_wait();
                audio::set_voice_call_input_device("Mic " + std::to_string(i), false);
            });
        }
        for (auto& caller : callers) caller.join();
        ASSERT_EQ(logs.count(Level::Info, "libquorvane::server::audio_service", kAudioRestart), 1u) << "round " << round;
        // Which caller wins is open, so only the presence of a device is checked.
        ASSERT_TRUE(audio::voice_call_input_device().has_value());
    }
}

TEST(SessionState, ActiveConnectionsAndControllingSessions) {
    // Either source is enough to count as active: first a count of 2, then a count of 0 with
    // connection 7 in the list.
    connection::CONTROLLING_SESSION_COUNT.store(2);
    EXPECT_FALSE(connection::has_no_active_conns());
    connection::CONTROLLING_SESSION_COUNT.store(0);
    {
        auto& list = connection::active_connection_list();
        std::lock_guard guard(list.lock);
        list.value.push_back(7);
    }
    EXPECT_FALSE(connection::has_no_active_conns());
    EXPECT_EQ(connection::active_connections(), std::vector<std::int32_t>{7});
}

// The states are folded into one answer: a 1 anywhere gives false, otherwise a 2 gives true, and a
// 0 counts for nothing. So {0, 2} gives true, while {2, 1} and {1, 2} both give false.
TEST(SessionState, ControlPermissionsRemoteModify) {
    struct Case {
        std::vector<std::uint8_t> states;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},  {{0}, std::nullopt}, {{2}, true},   {{0, 2}, true},
        {{2, 1}, false},     {{1, 2}, false},     {{1}, false},
    };
    for (const auto& c : cases) {
        {
            auto& list = connection::control_permission_list();
            std::lock_guard guard(list.lock);
            list.value.clear();
            for (auto state : c.states) list.value.push_back({0, state});
        }
        EXPECT_EQ(connection::control_permissions_remote_modify(), c.expected) << c.states.size();
    }
}

class SwitchSidesTest : public ::testing::Test {
protected:
    // No entry of an earlier test in either list.
    SwitchSidesTest() {
        {
            auto& map = connection::switch_sides_uuids_to_check();
            std::lock_guard guard(map.lock);
            map.value.clear();
        }
        auto& issued = connection::issued_switch_sides_uuids();
        std::lock_guard guard(issued.lock);
        issued.value.clear();
    }

    // Stamps the entry with the fake clock's present time, so its age is exactly what the test
    // advances afterwards. An entry already held for the id is replaced.
    void add_to_check(const std::string& id, const connection::Uuid& uuid) {
        auto& map = connection::switch_sides_uuids_to_check();
        std::lock_guard guard(map.lock);
        map.value.insert_or_assign(id, connection::SwitchSidesUuidToCheck{clock.monotonic_now(), uuid, false});
    }
    bool check(const connection::Uuid& uuid, connection::SwitchSidesCheck kind, const std::string& id) {
        return connection::check_switch_sides_uuid(uuid, kind, id, clock);
    }

    platform::testing::FakeClock clock;
    boost::uuids::random_generator generate;
};

// 9900 ms are 9 whole seconds and pass; 10'000 ms are 10 and fail. The failed check also takes the
// expired entry out of the map.
TEST_F(SwitchSidesTest, EntriesExpireAtTenWholeSeconds) {
    const auto uuid = generate();
    add_to_check("peer", uuid);
    clock.advance(9900ms);
    EXPECT_TRUE(check(uuid, connection::SwitchSidesCheck::Check, "peer"));
    clock.advance(100ms);
    EXPECT_FALSE(check(uuid, connection::SwitchSidesCheck::Check, "peer"));
    auto& map = connection::switch_sides_uuids_to_check();
    std::lock_guard guard(map.lock);
    EXPECT_TRUE(map.value.empty());
}

// Check leaves the entry in place, Consume removes it. Both uuid and id have to match, and a
// mismatch leaves the entry alone: the right pair can still be consumed afterwards.
TEST_F(SwitchSidesTest, ConsumeOnceCheckRepeatedly) {
    const auto uuid = generate();
    add_to_check("peer", uuid);
    EXPECT_TRUE(check(uuid, connection::SwitchSidesCheck::Check, "peer"));
    EXPECT_TRUE(check(uuid, connection::SwitchSidesCheck::Check, "peer"));
    EXPECT_FALSE(check(generate(), connection::SwitchSidesCheck::Check, "peer"));
    EXPECT_FALSE(check(uuid, connection::SwitchSidesCheck::Check, "other"));
    EXPECT_TRUE(check(uuid, connection::SwitchSidesCheck::Consume, "peer"));
    EXPECT_FALSE(check(uuid, connection::SwitchSidesCheck::Consume, "peer"));
    EXPECT_FALSE(check(uuid, connection::SwitchSidesCheck::Check, "peer"));
}

// The check does not look at the issued map, so even the latest issued uuid fails. That map keeps
// one uuid per id: the second insert replaces the first.
TEST_F(SwitchSidesTest, IssuedUuidsAreNeverChecked) {
    const auto first = generate();
    const auto second = generate();
    connection::insert_switch_sides_uuid("peer", first, clock);
    connection::insert_switch_sides_uuid("peer", second, clock);
    {
        auto& issued = connection::issued_switch_sides_uuids();
        std::lock_guard guard(issued.lock);
        ASSERT_EQ(issued.value.size(), 1u);
        EXPECT_EQ(issued.value.at("peer").uuid, second);
    }
    EXPECT_FALSE(check(second, connection::SwitchSidesCheck::Check, "peer"));
}

// Three results are told apart: no value for an unregistered stream, where the callback is not
// called; otherwise the callback's own answer; and false when the stream is registered but no
// callback is set.
TEST(UiBridge, UnregisteredStreamDropsTheEvent) {
    int posts = 0;
    ui_bridge::set_post_event_callback([&](ui_bridge::StreamPort, const std::string&) {
        ++posts;
        return true;
    });
    EXPECT_EQ(ui_bridge::push_event_to_stream("main", "{}"), std::nullopt);
    EXPECT_EQ(posts, 0);

    ui_bridge::register_event_stream("main", 42);
    EXPECT_EQ(ui_bridge::push_event_to_stream("main", "{}"), true);
    EXPECT_EQ(posts, 1);

    // Also drops the lambda, which refers to the local posts and must not be called after the
    // test.
    ui_bridge::set_post_event_callback({});
    EXPECT_EQ(ui_bridge::push_event_to_stream("main", "{}"), false);
}

}  // namespace
