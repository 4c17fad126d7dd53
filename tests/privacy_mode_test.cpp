// Privacy mode over the fake displays, event taps and main queue: the blackout layer, the
// owner rules and the registry.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/platform/testing/call_log.hpp"
#include "libs/platform/testing/fake_clock.hpp"
#include "libs/platform/testing/fake_displays.hpp"
#include "libs/platform/testing/fake_event_taps.hpp"
#include "libs/platform/testing/fake_main_queue.hpp"
#include "libs/platform/testing/fake_system_log.hpp"
#include "src/privacy_mode.hpp"
#include "src/privacy_mode/blackout.hpp"

namespace {

using namespace std::chrono_literals;
using platform::GammaTables;
using platform::TapEvent;
using platform::testing::FakeDisplay;
using platform::testing::flat_tables;
using platform::testing::ramp_tables;
using privacy_mode::blackout::PrivacyBlackout;
using Calls = std::vector<std::string>;

// Switches the blackout on and off against fakes that share one call log, so the tests can check
// both the result and the order of system calls. Three layers are tested from the bottom up: the
// blackout itself, the implementation that ties it to an owning connection, and the registry that
// picks an implementation. Work left on the main queue waits until a test calls run_due or
// advance, which also moves the fake clock for the monitor. The fixtures build on each other, and
// the upper layers act on the same blackout object.
constexpr std::uint32_t kSamples = 8;

// Member order matters: calls comes before the displays and taps built from it, and clock before
// the queue and the blackout. Members are destroyed in reverse, so the blackout goes first, while
// its fakes still exist.
class BlackoutTest : public ::testing::Test {
protected:
    void add_display(platform::DisplayId id, std::string uuid, std::uint32_t capacity = kSamples) {
        // A new display starts with ramp tables, which the tests later expect back. Capacity 0
        // stands for a display without gamma tables, and an empty uuid for one whose UUID cannot
        // be had.
        displays.add(FakeDisplay{id, std::move(uuid), capacity, ramp_tables(capacity)});
    }
    // Compares exactly and with kSamples entries, so it suits displays of the default capacity. It
    // is stricter than the monitor, which also takes 0.01 for dark.
    bool dark(platform::DisplayId id) const { return displays.current(id) == flat_tables(kSamples, 0.0f); }
    // The calls since the last look.
    Calls take_calls() {
        auto all = calls.calls();
        calls.clear();
        return all;
    }

    platform::testing::CallLog calls;
    platform::testing::FakeClock clock;
    platform::testing::FakeMainQueue queue{&clock};
    platform::testing::FakeDisplays displays{calls};
    platform::testing::FakeEventTaps taps{calls};
    platform::testing::FakeSystemLog system_log;
    PrivacyBlackout blackout{clock};
};

TEST_F(BlackoutTest, SwitchOnBlacksOutEveryDisplayAndSwitchOffPutsItsOwnTablesBack) {
    add_display(1, "UUID-A");
    add_display(2, "UUID-B");
    // Differs from the ramp of display 1, so a restore that mixed up the two displays or wrote a
    // default would show.
    const GammaTables own = flat_tables(kSamples, 0.5f);
    displays.set_current(2, own);

    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    // Input is blocked and the display callback registered before the first screen goes dark. A
    // tap that cannot be made therefore leaves no display to put back.
    EXPECT_EQ(take_calls(), (Calls{"tap create", "tap enable", "register", "set 1", "set 2"}));
    EXPECT_TRUE(dark(1));
    EXPECT_TRUE(dark(2));
    EXPECT_TRUE(taps.enabled());
    EXPECT_EQ(taps.mask(), 0x0E400CFEu);
    EXPECT_EQ(blackout.saved_uuids(), (std::vector<std::string>{"UUID-A", "UUID-B"}));
    EXPECT_TRUE(blackout.MacSetPrivacyMode(true));
    EXPECT_TRUE(take_calls().empty()) << "a second switch-on changes nothing";

    ASSERT_TRUE(blackout.MacSetPrivacyMode(false));
    // Switching off returns with the tap still installed; its removal is one task on the main
    // queue. The gamma restore does not wait for that task.
    EXPECT_EQ(queue.run_due(), 1u) << "the tap goes on the main thread";
    EXPECT_EQ(take_calls(), (Calls{"unregister", "set 1", "set 2", "restore color sync", "tap disable", "tap remove"}));
    // Writes 0 and 1 are the blackout and writes 2 and 3 the restore, in display order, so the
    // last two hold the saved tables.
    const auto writes = displays.writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[2].second, ramp_tables(kSamples));
    EXPECT_EQ(writes[3].second, own);
    EXPECT_FALSE(taps.installed());
    EXPECT_FALSE(blackout.active());
    EXPECT_TRUE(blackout.saved_uuids().empty());
    // Switching off while already off succeeds and touches nothing, so callers need not check the
    // state first.
    EXPECT_TRUE(blackout.MacSetPrivacyMode(false));
    EXPECT_TRUE(take_calls().empty());
}

// Display 1 has no tables to save: none at all, or tables that cannot be read.
struct SkippedDisplay {
    // Becomes part of the test name through the generator below, so it has to consist of letters,
    // digits or underscores.
    const char* name;
    std::uint32_t capacity;
    int read_error;
    const char* logged;
};

class BlackoutSkipTest : public BlackoutTest, public ::testing::WithParamInterface<SkippedDisplay> {};

TEST_P(BlackoutSkipTest, ADisplayWithoutGammaTablesIsSkipped) {
    add_display(1, "UUID-A", GetParam().capacity);
    // An error of 0 leaves reads working, so in the NoTables case the capacity alone causes the
    // skip.
    displays.set_read_error(1, GetParam().read_error);
    add_display(2, "UUID-B");
    // Skipping still counts as success here. The same defect in a display added later ends privacy
    // mode instead.
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    EXPECT_TRUE(dark(2));
    EXPECT_EQ(system_log.count(GetParam().logged), 1u);
    EXPECT_EQ(blackout.saved_uuids(), (std::vector<std::string>{"UUID-B"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlackoutSkipTest,
    ::testing::Values(
        SkippedDisplay{"NoTables", 0, 0,
                       "MacSetPrivacyMode: Display 1 (UUID: UUID-A) has zero gamma table capacity, not supported"},
        SkippedDisplay{"UnreadableTables", kSamples, 5,
                       "MacSetPrivacyMode: Failed to get gamma table for display 1 (UUID: UUID-A)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlackoutTest, ADisplayGoneBeforeSwitchOffIsLeftOutOfTheRestore) {
    add_display(1, "UUID-A");
    add_display(2, "UUID-B");
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    displays.take_offline(2);
    // Drops the switch-on calls, so the list below holds just the restore.
    take_calls();
    EXPECT_TRUE(blackout.MacSetPrivacyMode(false));
    queue.run_due();
    EXPECT_EQ(system_log.count("Display with UUID UUID-B no longer online, skipping gamma restore"), 1u);
    EXPECT_EQ(take_calls(), (Calls{"unregister", "set 1", "restore color sync", "tap disable", "tap remove"}));
    EXPECT_EQ(displays.current(1), ramp_tables(kSamples));
    // The saved tables of the missing display are forgotten too, and do not linger into the next
    // switch-on.
    EXPECT_TRUE(blackout.saved_uuids().empty());
}

TEST_F(BlackoutTest, WithNoDisplayOnlineOnlyInputIsBlocked) {
    // With no displays, none has failed, so the switch succeeds and the tap and callback stay in
    // place.
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    EXPECT_EQ(take_calls(), (Calls{"tap create", "tap enable", "register"}));
    EXPECT_TRUE(blackout.active());
}

TEST_F(BlackoutTest, ADisplayWithoutUuidFailsTheSwitchAndUndoesIt) {
    add_display(1, "UUID-A");
    add_display(2, "");
    // Placed after the failing display to show that the loop stops there: no "set 3" appears in
    // the calls.
    add_display(3, "UUID-C");
    EXPECT_FALSE(blackout.MacSetPrivacyMode(true));
    queue.run_due();
    // The second "set 1" is the undo. There is no "restore color sync", since putting the saved
    // tables back worked; compare the next test, where it did not.
    EXPECT_EQ(take_calls(), (Calls{"tap create", "tap enable", "register", "set 1", "unregister", "set 1",
                                   "tap disable", "tap remove"}));
    EXPECT_EQ(displays.current(1), ramp_tables(kSamples));
    EXPECT_EQ(system_log.count("MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"),
              1u);
    EXPECT_FALSE(blackout.active());
    EXPECT_TRUE(blackout.saved_uuids().empty());
}

TEST_F(BlackoutTest, ADisplayThatStaysLitFailsTheSwitch) {
    add_display(1, "UUID-A");
    add_display(2, "UUID-B");
    // The error hits the blackout and the undo alike. Display 2 thus fails twice, and the second
    // failure brings in the color sync fallback that a clean undo goes without.
    displays.set_write_error(2, 1001);
    EXPECT_FALSE(blackout.MacSetPrivacyMode(true));
    queue.run_due();
    EXPECT_EQ(system_log.count("MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: UUID-B, error: 1001)"), 1u);
    EXPECT_EQ(system_log.count("MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"), 1u);
    EXPECT_EQ(system_log.count("Failed to restore gamma for display (ID: 2, UUID: UUID-B, error: 1001)"), 1u);
    EXPECT_EQ(system_log.count("Some displays failed to restore gamma during cleanup, using "
                               "CGDisplayRestoreColorSyncSettings as fallback"),
              1u);
    EXPECT_EQ(take_calls(), (Calls{"tap create", "tap enable", "register", "set 1", "set 2", "unregister", "set 1",
                                   "set 2", "restore color sync", "tap disable", "tap remove"}));
    EXPECT_FALSE(blackout.active());
}

TEST_F(BlackoutTest, NoTapNoPrivacyMode) {
    add_display(1, "UUID-A");
    taps.refuse(true);
    EXPECT_FALSE(blackout.MacSetPrivacyMode(true));
    // The failed creation ends the switch at once: no callback, no gamma write and nothing to
    // undo.
    EXPECT_EQ(take_calls(), (Calls{"tap create"}));
    EXPECT_EQ(system_log.count("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."), 1u);
    EXPECT_EQ(displays.current(1), ramp_tables(kSamples));
}

TEST_F(BlackoutTest, AMainQueueThatNobodyServesEndsTheWaitAtItsLimit) {
    add_display(1, "UUID-A");
    queue.set_served(false);
    EXPECT_FALSE(blackout.MacSetPrivacyMode(true));
    // The tap is made on the main queue while the caller waits, for 2 s at most. Running out of
    // time is reported like a refused tap.
    EXPECT_EQ(queue.sync_limits(), (std::vector<std::chrono::nanoseconds>{2s}));
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(system_log.count("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."), 1u);
    // Nothing was left holding a lock: the next call gets through.
    queue.set_served(true);
    EXPECT_TRUE(blackout.MacSetPrivacyMode(true));
}

TEST_F(BlackoutTest, TheTapPassesOnlyTheProductsOwnEventsAndSoftwareSources) {
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    // deliver returns true for an event passed on. With 1 as the third field the second decides:
    // 100 passes, while 0 and 99 are held back. With 0 as the third field the event passes even
    // though the second is 0.
    EXPECT_EQ(taps.deliver(TapEvent{10, 100, 1}), true);
    EXPECT_EQ(taps.deliver(TapEvent{10, 0, 1}), false);
    EXPECT_EQ(taps.deliver(TapEvent{1, 99, 1}), false);
    EXPECT_EQ(taps.deliver(TapEvent{22, 0, 0}), true) << "a private event source";
    // The mask has one bit per event type: 0x0E400CFE has bits 1, 10 and 22 set, the types
    // delivered above, and bit 12 clear.
    EXPECT_EQ(taps.mask() & (1u << 12), 0u) << "modifier changes are not tapped";
    take_calls();
    // By its fields this notice would be held back like an ordinary event, so the notices have to
    // be recognised before that rule applies.
    EXPECT_EQ(taps.deliver(TapEvent{platform::kTapDisabledByTimeout, 0, 1}), true);
    EXPECT_EQ(taps.deliver(TapEvent{platform::kTapDisabledByUserInput, 0, 1}), true);
    // Re-enabling happens right in the tap callback and not through the main queue, so input is
    // not left unblocked until the queue gets round to it.
    EXPECT_EQ(take_calls(), (Calls{"tap enable off main", "tap enable off main"}));
    EXPECT_EQ(system_log.count("EventTap was disabled by timeout, re-enabling"), 1u);
    EXPECT_EQ(system_log.count("EventTap was disabled by user input, re-enabling"), 1u);
}

TEST_F(BlackoutTest, ADisplayAddedWhileOnIsBlackedOut) {
    add_display(1, "UUID-A");
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    add_display(2, "UUID-B");
    // The add flag is set as well, so the begin flag must be looked at first. A true result means
    // a callback was registered to hear the notice.
    ASSERT_TRUE(displays.notify(2, platform::kDisplayAddFlag | platform::kDisplayBeginConfigurationFlag));
    EXPECT_FALSE(dark(2)) << "the begin-configuration notice is ignored";
    displays.notify(2, platform::kDisplayAddFlag);
    EXPECT_TRUE(dark(2));
    EXPECT_EQ(blackout.saved_uuids(), (std::vector<std::string>{"UUID-A", "UUID-B"}));
    EXPECT_EQ(system_log.count("Display 2 added during privacy mode, applying blackout"), 1u);
    EXPECT_EQ(system_log.count("Starting blackout monitor: after new display added"), 1u);
    // The addition queued one monitor run; with the clock standing still, it has not run yet.
    EXPECT_EQ(queue.delays(), (std::vector<std::chrono::nanoseconds>{200ms}));

    ASSERT_TRUE(blackout.MacSetPrivacyMode(false));
    // The ramp comes back because the tables of the new display were saved before it was darkened.
    // The restore needs no run_due.
    EXPECT_EQ(displays.current(2), ramp_tables(kSamples));
}

TEST_F(BlackoutTest, GammaTheSystemPutsBackIsUndoneWithinTheMonitoringPeriod) {
    add_display(1, "UUID-A");
    add_display(2, "UUID-B");
    // Skipped at switch-on, this display still gets its turn when the monitor reapplies the
    // blackout, which accounts for the zero capacity message below.
    add_display(3, "UUID-C", 0);
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    displays.notify(1, platform::kDisplaySetModeFlag);
    EXPECT_EQ(system_log.count("Display 1 mode changed during privacy mode, reapplying blackout"), 1u);

    queue.advance(1s);
    // The change queues the first run, and the runs at 200, 400, 600, 800 and 1000 ms each queue
    // the next: 1 + 5 = 6 delays.
    EXPECT_EQ(queue.delays().size(), 6u) << "a run every 200 ms";
    // Just above the 0.01 that still counts as dark. One lit display makes the run at 1200 ms
    // reapply the blackout to the others as well.
    displays.set_current(2, flat_tables(kSamples, 0.02f));
    queue.advance(200ms);
    EXPECT_EQ(system_log.count("Gamma was restored by system, reapplying blackout"), 1u);
    EXPECT_TRUE(dark(1));
    EXPECT_TRUE(dark(2));
    EXPECT_EQ(
        system_log.count("ApplyBlackoutToDisplay: Display 3 has zero gamma table capacity, blackout not supported"),
        1u);

    displays.set_current(1, flat_tables(kSamples, 0.01f));
    queue.advance(200ms);
    EXPECT_EQ(system_log.count("Gamma was restored by system, reapplying blackout"), 1u) << "0.01 counts as dark";

    // The clock stands at 1400 ms, so this reaches 4999 ms, one short of the end.
    queue.advance(3599ms);
    EXPECT_EQ(system_log.count("Blackout monitoring period ended"), 0u);
    queue.advance(1ms);
    EXPECT_EQ(system_log.count("Blackout monitoring period ended"), 1u) << "ends on the run at 5000 ms";
    EXPECT_EQ(queue.pending(), 0u);
    // Runs at 200 to 5000 ms make 25, and the last queues no successor: 1 first delay + 24
    // follow-ups.
    EXPECT_EQ(queue.delays().size(), 25u);
}

TEST_F(BlackoutTest, ALaterChangeLengthensTheMonitoringPeriod) {
    add_display(1, "UUID-A");
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    displays.notify(1, platform::kDisplaySetModeFlag);
    queue.advance(3s);
    // Comes 3000 ms after the first change and moves the end from 5000 to 8000 ms. The fake
    // display stays online; just the notice matters here.
    displays.notify(1, platform::kDisplayRemoveFlag);
    EXPECT_EQ(system_log.count("Display 1 removed during privacy mode"), 1u);
    EXPECT_EQ(system_log.count("Starting blackout monitor: after display removal"), 1u);
    // Reaches 7900 ms, past the old end but before the new one. The next step to 8100 ms crosses
    // it, and the single end message shows that the two changes share one monitoring period.
    queue.advance(4900ms);
    EXPECT_EQ(system_log.count("Blackout monitoring period ended"), 0u);
    queue.advance(200ms);
    EXPECT_EQ(system_log.count("Blackout monitoring period ended"), 1u);
}

TEST_F(BlackoutTest, ADisplayThatCannotBeKeptDarkShutsPrivacyModeDown) {
    add_display(1, "UUID-A");
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    add_display(2, "UUID-B", 0);
    add_display(3, "");
    displays.notify(2, platform::kDisplayAddFlag);
    // Logs its own failure but queues nothing more, as a shutdown is already waiting. The reason
    // logged for the shutdown is that of display 2, which failed first.
    displays.notify(3, platform::kDisplayAddFlag);
    EXPECT_EQ(system_log.count("DisplayReconfigurationCallback: Display 2 (UUID: UUID-B) has zero gamma table capacity, "
                               "exiting privacy mode"),
              1u);
    EXPECT_EQ(system_log.count("Failed to get UUID for newly added display 3, exiting privacy mode"), 1u);
    EXPECT_EQ(system_log.count("Privacy mode shutdown requested: Newly added display has zero gamma table capacity"), 1u);
    EXPECT_EQ(queue.pending(), 1u) << "one shutdown for both";

    take_calls();
    // One run_due covers both the shutdown and the tap removal; the shutdown is deferred and does
    // not happen inside the display callback.
    queue.run_due();
    EXPECT_EQ(system_log.count("Executing deferred privacy mode shutdown"), 1u);
    EXPECT_FALSE(blackout.active());
    EXPECT_EQ(take_calls(), (Calls{"unregister", "set 1", "restore color sync", "tap disable", "tap remove"}));
    EXPECT_TRUE(blackout.MacSetPrivacyMode(false));

    // A later failing addition requests a shutdown again.
    displays.take_offline(3);
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    displays.notify(2, platform::kDisplayAddFlag);
    // Reaching 2 shows that the mark for a waiting shutdown was cleared when the first one ran;
    // otherwise this request would be swallowed.
    EXPECT_EQ(system_log.count("Privacy mode shutdown requested: Newly added display has zero gamma table capacity"), 2u);

    // A display without UUID as the first failure names its own reason.
    queue.run_due();
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    add_display(4, "");
    displays.notify(4, platform::kDisplayAddFlag);
    EXPECT_EQ(system_log.count("Privacy mode shutdown requested: Failed to get UUID for newly added display"), 1u);
}

TEST_F(BlackoutTest, AnAddedDisplayWhoseTablesCannotBeReadOrWritten) {
    add_display(1, "UUID-A");
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    add_display(2, "UUID-B");
    displays.set_read_error(2, 7);
    displays.notify(2, platform::kDisplayAddFlag);
    EXPECT_EQ(system_log.count("DisplayReconfigurationCallback: Failed to get gamma table for display 2 (UUID: UUID-B), "
                               "exiting privacy mode"),
              1u);
    EXPECT_EQ(system_log.count("Privacy mode shutdown requested: Failed to get gamma table for newly added display"), 1u);
    queue.run_due();
    // The read error is still set, yet the switch succeeds, because unreadable tables are skipped
    // at switch-on and are fatal just for an added display.
    ASSERT_TRUE(blackout.MacSetPrivacyMode(true));
    // Reads have to work again, or the addition would fail at saving the tables and never get to
    // the write that is tested here.
    displays.set_read_error(2, 0);
    displays.set_write_error(2, 9);
    displays.notify(2, platform::kDisplayAddFlag);
    EXPECT_EQ(system_log.count("ApplyBlackoutToDisplay: Failed to set gamma for display 2 (error 9)"), 1u);
    EXPECT_EQ(system_log.count(
                  "DisplayReconfigurationCallback: Failed to blackout display 2 (UUID: UUID-B), exiting privacy mode"),
              1u);
    EXPECT_EQ(system_log.count("Privacy mode shutdown requested: Failed to blackout newly added display"), 1u);
}

// --- Owner rules

class PrivacyModeTest : public BlackoutTest {
protected:
    // As a member of the derived fixture it is destroyed before the blackout it refers to, which
    // its destructor needs in order to switch it off.
    privacy_mode::MacPrivacyMode mode{std::string(privacy_mode::kMacImplKey), blackout};
};

// A success of either truth value gives "<ok>", so an unexpected success fails the comparison with
// a readable text and no missing error is read.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().text(); }

TEST_F(PrivacyModeTest, OneConnectionOwnsPrivacyMode) {
    add_display(1, "UUID-A");
    // The resting owner id is 0, so connection 0 matches it and takes the path of an owner asking
    // again, which reports true without switching anything on.
    EXPECT_EQ(mode.turn_on_privacy(0).value(), true) << "0 is the owner while nobody owns it";
    EXPECT_FALSE(blackout.active());

    EXPECT_EQ(mode.turn_on_privacy(5).value(), true);
    EXPECT_TRUE(blackout.active());
    EXPECT_EQ(mode.owner_conn_id(), 5);
    EXPECT_EQ(mode.turn_on_privacy(5).value(), true);
    EXPECT_EQ(error_of(mode.turn_on_privacy(7)), "Privacy occupied by another one.");
    EXPECT_EQ(error_of(mode.check_on_conn_id(7)), "Privacy occupied by another one.");
    EXPECT_EQ(mode.check_on_conn_id(5).value(), true);
    EXPECT_EQ(error_of(mode.turn_off_privacy(7, std::nullopt)),
              "Failed to turn off privacy mode that belongs to someone else.");
    EXPECT_EQ(error_of(mode.check_off_conn_id(7)), "Failed to turn off privacy mode that belongs to someone else.");
    EXPECT_TRUE(blackout.active());
    EXPECT_TRUE(dark(1));

    // Connection 0 overrides ownership: it ends the privacy mode of connection 5, where connection
    // 7 was refused.
    EXPECT_TRUE(mode.turn_off_privacy(0, ipc::PrivacyModeState(ipc::privacy_mode_state::OffByPeer{})));
    EXPECT_EQ(mode.owner_conn_id(), 0);
    EXPECT_FALSE(blackout.active());
    // False is no refusal: it says that the caller may go ahead but is not the owner yet. An
    // occupied mode gives an error instead.
    EXPECT_EQ(mode.check_on_conn_id(7).value(), false);
    EXPECT_TRUE(mode.turn_off_privacy(7, std::nullopt)) << "anyone may while nobody owns it";

    EXPECT_TRUE(mode.turn_on_privacy(5));
    EXPECT_TRUE(mode.turn_off_privacy(5, std::nullopt));
    EXPECT_FALSE(blackout.active());
}

TEST_F(PrivacyModeTest, AFailedBlackoutLeavesNoOwner) {
    taps.refuse(true);
    EXPECT_EQ(error_of(mode.turn_on_privacy(5)), "Failed to turn on privacy mode");
    // The owner is recorded only for a blackout that worked, so a failed attempt does not shut out
    // other connections.
    EXPECT_EQ(mode.owner_conn_id(), 0);
}

TEST_F(PrivacyModeTest, AMainQueueWithoutItsThreadTurnsItOnToAnError) {
    add_display(1, "UUID-A");
    // The hand-over function returns false, so no task is accepted and the tap cannot be made. The
    // queue is a local object, and the global pointer must not outlive it.
    auto threadless = platform::make_served_main_queue([](std::function<void()>) { return false; });
    platform::set_main_queue(threadless.get());
    EXPECT_EQ(error_of(mode.turn_on_privacy(5)), "Failed to turn on privacy mode");
    EXPECT_EQ(system_log.count("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."), 1u);
    EXPECT_EQ(mode.owner_conn_id(), 0);
    EXPECT_FALSE(blackout.active());
    EXPECT_TRUE(take_calls().empty()) << "no tap, no callback, no display touched";
    // The display change that used to set the blackout monitor recursing reaches nothing.
    EXPECT_FALSE(displays.notify(1, platform::kDisplaySetModeFlag));
    EXPECT_EQ(displays.current(1), ramp_tables(kSamples));
    EXPECT_EQ(system_log.count("Starting blackout monitor: after display mode change"), 0u);
    EXPECT_TRUE(mode.turn_off_privacy(0, std::nullopt));
    // Puts the fixture's queue back before the local one is destroyed, as the destructor of mode
    // still switches the blackout off afterwards. The checks above are EXPECTs, so a failing one
    // does not skip this line.
    platform::set_main_queue(&queue);
}

TEST_F(PrivacyModeTest, AFailedSwitchOffKeepsTheOwner) {
    add_display(1, "UUID-A");
    ASSERT_TRUE(mode.turn_on_privacy(5));
    // Set after the switch-on so that the blackout itself works and the restore is what fails.
    displays.set_write_error(1, 1001);
    EXPECT_EQ(error_of(mode.turn_off_privacy(5, std::nullopt)), "Failed to turn off privacy mode");
    EXPECT_EQ(system_log.count("Failed to restore gamma for display (ID: 1, UUID: UUID-A, error: 1001)"), 1u);
    // Ownership survives, so connection 5 can try again, and connection 7 cannot take over screens
    // that may still be dark.
    EXPECT_EQ(mode.owner_conn_id(), 5);
    EXPECT_EQ(error_of(mode.turn_on_privacy(7)), "Privacy occupied by another one.");
}

TEST_F(PrivacyModeTest, ClearAndReleaseSwitchTheBlackoutOff) {
    ASSERT_TRUE(mode.turn_on_privacy(3));
    mode.clear();
    EXPECT_EQ(mode.owner_conn_id(), 0);
    EXPECT_FALSE(blackout.active());
    {
        // The owner id belongs to the implementation object while the blackout is shared, so this
        // second object can switch on although mode exists. Leaving the scope destroys it and so
        // ends its privacy mode.
        privacy_mode::MacPrivacyMode other("k", blackout);
        ASSERT_TRUE(other.turn_on_privacy(4));
    }
    EXPECT_FALSE(blackout.active());
}

// --- Registry

class RegistryTest : public BlackoutTest {
protected:
    // Registers the same class under two keys, so the key is what tells the implementations apart.
    // The cached key is captured by copy, because the parameter is gone by the time the registry
    // calls the function.
    std::unique_ptr<privacy_mode::Registry> registry(std::string cached) {
        std::map<std::string, privacy_mode::Creator, std::less<>> creators;
        creators[std::string(privacy_mode::kMacImplKey)] = [this](const std::string& key) {
            return std::make_unique<privacy_mode::MacPrivacyMode>(key, blackout);
        };
        creators["other_impl"] = [this](const std::string& key) {
            return std::make_unique<privacy_mode::MacPrivacyMode>(key, blackout);
        };
        return std::make_unique<privacy_mode::Registry>(std::move(creators), [cached] { return cached; });
    }
    static std::string current_key(privacy_mode::Registry& r) {
        std::string key = "<none>";
        r.with_current([&](privacy_mode::PrivacyModeImpl* impl) {
            if (impl != nullptr) key = impl->impl_key();
        });
        return key;
    }
    static void turn_on(privacy_mode::Registry& r, std::int32_t conn_id) {
        // A fatal assertion returns from the function it stands in, here the lambda, so a failure
        // is recorded but the calling test goes on.
        r.with_current([&](privacy_mode::PrivacyModeImpl* impl) { ASSERT_TRUE(impl->turn_on_privacy(conn_id)); });
    }
};

TEST_F(RegistryTest, TheCurrentImplementationAndItsSwitch) {
    // A cached "other_impl" has a creator and still does not become the current one: a new
    // registry starts with the macOS key in these three cases.
    for (const char* cached : {"", "other_impl", "privacy_mode_impl_macos"})
        EXPECT_EQ(current_key(*registry(cached)), "privacy_mode_impl_macos") << cached;

    auto r = registry("");
    turn_on(*r, 5);
    // Switching to the current key must not rebuild the implementation, since destroying the old
    // object would end the running privacy mode. An unknown key leaves it alone too.
    r->switch_impl("privacy_mode_impl_macos");
    EXPECT_TRUE(blackout.active()) << "the current one stays";
    r->switch_impl("no_such_impl");
    EXPECT_TRUE(blackout.active());
    EXPECT_EQ(current_key(*r), "privacy_mode_impl_macos");

    r->switch_impl("other_impl");
    EXPECT_EQ(current_key(*r), "other_impl");
    EXPECT_FALSE(blackout.active()) << "the old one was released";
}

TEST_F(RegistryTest, TurningOffGoesToTheCurrentImplementation) {
    auto r = registry("");
    turn_on(*r, 5);
    // The result has two layers: the outer one says whether there was a current implementation to
    // ask, the inner one how it answered.
    auto refused = r->turn_off_current(7, std::nullopt);
    ASSERT_TRUE(refused);
    EXPECT_EQ(error_of(*refused), "Failed to turn off privacy mode that belongs to someone else.");
    auto by_peer = r->turn_off_current(0, ipc::PrivacyModeState(ipc::privacy_mode_state::OffByPeer{}));
    ASSERT_TRUE(by_peer);
    EXPECT_TRUE(*by_peer);
    EXPECT_FALSE(blackout.active());

    // Without creators there is no current implementation, so the outer layer is empty, which
    // differs from a refusal.
    privacy_mode::Registry empty({}, [] { return std::string(); });
    EXPECT_FALSE(empty.turn_off_current(0, std::nullopt));
}

TEST(PrivacyModeOptions, ImplementationKeyOfAnOptionsMap) {
    // Other entries are passed over, and a map without the key gives no value instead of a
    // default.
    EXPECT_EQ(privacy_mode::privacy_mode_impl_key_of({{"privacy-mode-impl-key", "x"}, {"a", "b"}}), "x");
    EXPECT_FALSE(privacy_mode::privacy_mode_impl_key_of({{"a", "b"}}));
}

}  // namespace
