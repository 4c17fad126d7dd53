// Held keys and their release through the shared simulator, over the fake keyboard, clock
// and main queue.

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/platform/testing/fake_keyboard.hpp"
#include "libs/platform/testing/fake_main_queue.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "src/server/input_service.hpp"

namespace {

using namespace std::chrono_literals;
using namespace server::input_service;
using platform::InputSource;
using platform::InputSourceKind;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;

// Every test shares process-wide state with the others: the held-key map and the shared simulator.
// The fixture empties the map before and after each test and makes a new simulator, so a key left
// down by one test cannot be released by the next.
class InputServiceTest : public ::testing::Test {
protected:
    // The fakes are members, so they are fully constructed before this body runs and keysim_new()
    // already finds the fake keyboard.
    InputServiceTest() {
        clear_held_keys();
        // The shared simulator takes the event source of the keyboard it was made with.
        std::lock_guard guard(input_simulator().lock);
        input_simulator().value = keysim::macos::macos_impl::keysim_new();
    }
    // Runs before the members are destroyed, so no key recorded with this test's clock is left in
    // the shared map.
    ~InputServiceTest() override { clear_held_keys(); }

    static void clear_held_keys() {
        std::lock_guard guard(held_keys().lock);
        held_keys().value.clear();
    }
    static std::size_t held_count() {
        std::lock_guard guard(held_keys().lock);
        return held_keys().value.size();
    }
    // Returns the key codes in the order they were posted and checks on the way that every event
    // is a key-up carrying the user data 100. Nothing clears the posted events, so a later call in
    // the same test returns the earlier codes again.
    std::vector<std::uint16_t> posted_codes() const {
        std::vector<std::uint16_t> codes;
        for (const auto& event : keyboard.posted()) {
            EXPECT_FALSE(event.key_down);
            EXPECT_EQ(event.source_user_data, 100);
            codes.push_back(event.key_code);
        }
        return codes;
    }

    // Declared before the queue, which keeps a pointer to it. Members are destroyed in reverse
    // order, so the clock outlives the queue.
    platform::testing::FakeClock clock;
    platform::testing::FakeKeyboard keyboard;
    platform::testing::FakeMainQueue queue{&clock};
    LogCapture logs;
};

TEST_F(InputServiceTest, KeysHeldForTheLimitAreReleased) {
    record_key_state(Code{29}, true, clock);  // Shift
    clock.advance(1ms);
    record_key_state(Code{30}, true, clock);  // Space
    // Shift was pressed at 0 ms and Space at 1 ms, so at 360000 ms Shift has been held for exactly
    // the limit and Space for one millisecond less.
    clock.advance(359999ms);
    EXPECT_EQ(fix_key_down_timeout(false, clock), 1u);
    EXPECT_EQ(held_count(), 1u) << "held for 359999 ms: stays";
    EXPECT_TRUE(keyboard.posted().empty()) << "releases wait for the main queue";
    // The key leaves the map during the check, but its key-up and its log line are asserted only
    // after the queue has run.
    queue.run_due();
    EXPECT_EQ(posted_codes(), (std::vector<std::uint16_t>{56}));
    EXPECT_EQ(logs.count(Level::Debug, kLogTarget, "Fixed Shift timeout"), 1u);

    // Brings Space to exactly 360000 ms as well. The expected list still starts with 56, the Shift
    // release posted before.
    clock.advance(1ms);
    EXPECT_EQ(fix_key_down_timeout(false, clock), 1u);
    queue.run_due();
    EXPECT_EQ(posted_codes(), (std::vector<std::uint16_t>{56, 49}));
    EXPECT_EQ(held_count(), 0u);
}

TEST_F(InputServiceTest, AKeyDownRefreshesItsTimeAndAKeyUpForgetsIt) {
    record_key_state(Code{1}, true, clock);
    clock.advance(300s);
    record_key_state(Code{1}, true, clock);
    // 400 s after the first press but only 100 s after the second. Without the refresh the key
    // would be past the 360 s limit and be released here.
    clock.advance(100s);
    EXPECT_EQ(fix_key_down_timeout(false, clock), 0u);
    record_key_state(Code{1}, false, clock);
    EXPECT_EQ(held_count(), 0u);
}

// The press is stamped 1000 s ahead of the clock used for the check. Such an age has to count as
// zero; a wrapped unsigned difference would look like a very long hold.
TEST_F(InputServiceTest, AKeyDownAfterNowCountsAsJustPressed) {
    platform::testing::FakeClock later;
    later.advance(1000s);
    record_key_state(Code{1}, true, later);
    EXPECT_EQ(fix_key_down_timeout(false, clock), 0u);
}

TEST_F(InputServiceTest, ForcedReleaseTakesEveryKeyAndQueuesOneReleaseEach) {
    // The layout and the current input source share the byte 'l', and the layout puts A on key
    // code 3. That is where the 3 among the posted codes comes from.
    keyboard.set_layout({'l'}, {{3, u"A"}});
    keyboard.set_input_source(InputSourceKind::CurrentKeyboard, InputSource{std::vector<std::uint8_t>{'l'}, "com.example.L"});
    // Character codes start at 9999, so 9999 + 65 is the character A. 45 is Alt in the key table,
    // while 0 and 80 are in no range that has a key.
    for (std::uint64_t code : {45ull, 0ull, 80ull, 9999ull + 65})
        record_key_state(Code{code}, true, clock);
    // The count is of entries removed, not of keys posted: the two codes without a key are counted
    // and queued too.
    EXPECT_EQ(fix_key_down_timeout(true, clock), 4u);
    EXPECT_EQ(held_count(), 0u);
    EXPECT_EQ(queue.pending(), 4u);
    queue.run_due();
    // 0 and 80 have no key: removed, nothing posted or logged.
    EXPECT_EQ(posted_codes(), (std::vector<std::uint16_t>{58, 3}));
    EXPECT_EQ(logs.count(Level::Debug, kLogTarget, "Fixed Alt timeout"), 1u);
    EXPECT_EQ(logs.count(Level::Debug, kLogTarget, "Fixed Layout('A') timeout"), 1u);
    EXPECT_EQ(logs.count_containing("Fixed"), 2u);
}

// 0xD800 is a surrogate and 0x110000 is one past the last code point, so neither is a character.
// Both fall back to NUL and are still logged.
TEST_F(InputServiceTest, CharacterCodesOutsideUnicodeReleaseNul) {
    record_key_state(Code{9999 + 0xD800}, true, clock);
    record_key_state(Code{9999 + 0x110000}, true, clock);
    fix_key_down_timeout(true, clock);
    queue.run_due();
    EXPECT_EQ(logs.count(Level::Debug, kLogTarget, "Fixed Layout('\\0') timeout"), 2u);
}

TEST_F(InputServiceTest, TheExitReleaseRunsOncePerProcessAndWaitsForThePosts) {
    std::atomic<bool> exit_flag{false};
    record_key_state(Code{29}, true, clock);
    record_key_state(Code{4}, true, clock);
    // The first call with this flag does the release. The second call below gets the same flag and
    // does nothing, which leaves its key held and the log count at one.
    detail::fix_key_down_timeout_at_exit(exit_flag);
    // Control (code 4) goes before Shift (code 29) although Shift was pressed first, so the order
    // follows the codes. No run_due is needed, because the call itself waits on the main queue,
    // with a limit of 2 s.
    EXPECT_EQ(posted_codes(), (std::vector<std::uint16_t>{59, 56})) << "posted before it returns";
    EXPECT_EQ(queue.sync_limits(), (std::vector<std::chrono::nanoseconds>{2s}));
    EXPECT_EQ(logs.count(Level::Info, kLogTarget, "fix_key_down_timeout_at_exit"), 1u);

    record_key_state(Code{29}, true, clock);
    detail::fix_key_down_timeout_at_exit(exit_flag);
    EXPECT_EQ(held_count(), 1u);
    EXPECT_EQ(logs.count(Level::Info, kLogTarget, "fix_key_down_timeout_at_exit"), 1u);
}

TEST_F(InputServiceTest, TheExitReleaseLogsAlsoWithNothingHeld) {
    std::atomic<bool> exit_flag{false};
    detail::fix_key_down_timeout_at_exit(exit_flag);
    // With nothing held there is nothing to wait for, so the main queue is not entered at all.
    EXPECT_TRUE(queue.sync_limits().empty());
    EXPECT_EQ(logs.count(Level::Info, kLogTarget, "fix_key_down_timeout_at_exit"), 1u);
}

TEST_F(InputServiceTest, KeyCodeTable) {
    // Codes 1 to 75 in order; 0 and everything above 75 have no key.
    const std::string_view expected[] = {
        "Alt", "Backspace", "CapsLock", "Control", "Delete", "DownArrow", "End", "Escape",           // 1-8
        "F1", "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",                   // 9-20
        "Home", "LeftArrow", "Meta", "Option", "PageDown", "PageUp", "Return", "RightArrow",         // 21-28
        "Shift", "Space", "Tab", "UpArrow",                                                          // 29-32
        "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",                                       // 33-37
        "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9",                                       // 38-42
        "Cancel", "Clear", "Alt",                                                                    // 43-45
        "Pause", "Kana", "Hangul", "Junja", "Final", "Hanja", "Kanji", "Convert",                    // 46-53
        "Select", "Print", "Execute", "Snapshot", "Insert", "Help", "Sleep", "Separator",            // 54-61
        "Scroll", "NumLock", "RWin", "Apps", "Multiply", "Add", "Subtract", "Decimal",               // 62-69
        "Divide", "Equals", "NumpadEnter", "RightShift", "RightControl", "RightAlt",                 // 70-75
    };
    ASSERT_EQ(std::size(expected), 75u);
    std::map<std::uint64_t, std::string> table;
    // Both sides become maps from code to name, so one comparison catches a missing code, an extra
    // one and a wrong name. Position i of the list stands for code i + 1.
    for (const auto& [code, key] : key_code_table()) table.emplace(code, keysim::to_string(key));
    std::map<std::uint64_t, std::string> written;
    for (std::size_t i = 0; i < std::size(expected); ++i) written.emplace(i + 1, std::string(expected[i]));
    EXPECT_EQ(table, written);
}

TEST_F(InputServiceTest, LibraryKeysPostOnlyThroughAConfiguredLayer) {
    record_key_state(LibraryKey{{0x31, 0, 0, 0}}, true, clock);
    fix_key_down_timeout(true, clock);
    queue.run_due();
    EXPECT_TRUE(keyboard.posted().empty()) << "the service never configures the layer";

    auto& layer = simulation_layer();
    {
        // The guard covers only the setup and ends with this block, so the lock is free again when
        // the events are simulated.
        std::lock_guard guard(layer.input_lock);
        layer.post_location_set = true;
        layer.event_source = keyboard.create_event_source();
    }
    simulate_library_event({LibraryKey{{0x31, 0, 0, 0}}});
    // Of the two events only the first, with 0x31 in its first field, leads to a post.
    simulate_library_event({LibraryKey{{0, 0, 1, 0}}});
    EXPECT_EQ(posted_codes(), (std::vector<std::uint16_t>{0x31}));
    EXPECT_EQ(logs.count_containing("Fixed"), 0u);
    // The layer outlives this test, so it is put back to unconfigured. Otherwise later tests would
    // post through an event source made by this test's keyboard.
    std::lock_guard guard(layer.input_lock);
    layer.post_location_set = false;
    layer.event_source.reset();
}

}  // namespace
