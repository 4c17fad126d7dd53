// Key codes, layout lookups through the fake keyboard, and the events the simulator posts.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/keysim/src/key.hpp"
#include "libs/keysim/src/macos/macos_impl.hpp"
#include "libs/platform/testing/fake_keyboard.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"

namespace {

using namespace keysim;
using namespace keysim::macos::macos_impl;
using platform::InputSource;
using platform::InputSourceKind;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;

constexpr std::uint16_t N = kNoKeyCode;

Key key_named(std::string_view name) {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i)
        if (kKeyNames[i] == name) return Key::named(static_cast<KeyName>(i));
    ADD_FAILURE() << "no key " << name;
    return {};
}

TEST(KeyCodes, NamedKeysGiveTheirFixedCodes) {
    // Row by row as the key-code table has them.
    const std::pair<std::string_view, std::uint16_t> table[] = {
        {"Alt", 58}, {"Backspace", 51}, {"CapsLock", 57}, {"Command", 55}, {"Control", 59}, {"Delete", 117},
        {"DownArrow", 125}, {"End", 119}, {"Escape", 53}, {"F1", 122}, {"F10", 109}, {"F11", 103},
        {"F12", 111}, {"F2", 120}, {"F3", 99}, {"F4", 118}, {"F5", 96}, {"F6", 97},
        {"F7", 98}, {"F8", 100}, {"F9", 101}, {"Home", 115}, {"LeftArrow", 123}, {"Meta", 55},
        {"Option", 58}, {"PageDown", 121}, {"PageUp", 116}, {"Return", 36}, {"RightArrow", 124}, {"Shift", 56},
        {"Space", 49}, {"Super", 55}, {"Tab", 48}, {"UpArrow", 126}, {"Windows", 55}, {"Numpad0", 82},
        {"Numpad1", 83}, {"Numpad2", 84}, {"Numpad3", 85}, {"Numpad4", 86}, {"Numpad5", 87}, {"Numpad6", 88},
        {"Numpad7", 89}, {"Numpad8", 91}, {"Numpad9", 92}, {"Cancel", N}, {"Clear", 71}, {"Pause", N},
        {"Kana", N}, {"Hangul", N}, {"Junja", N}, {"Final", N}, {"Hanja", N}, {"Kanji", N},
        {"Convert", N}, {"Select", N}, {"Print", N}, {"Execute", N}, {"Snapshot", 105}, {"Insert", N},
        {"Help", 114}, {"Sleep", N}, {"Separator", N}, {"VolumeUp", 73}, {"VolumeDown", 72}, {"Mute", 74},
        {"Scroll", N}, {"NumLock", 71}, {"RWin", 54}, {"Apps", N}, {"Multiply", 67}, {"Add", 69},
        {"Subtract", 78}, {"Decimal", 65}, {"Divide", 75}, {"Equals", 81}, {"NumpadEnter", 76}, {"RightShift", 60},
        {"RightControl", 62}, {"RightAlt", 61},
    };
    ASSERT_EQ(std::size(table), 80u);
    platform::testing::FakeKeyboard keyboard;
    KeySim sim = keysim_new();
    for (const auto& [name, code] : table) EXPECT_EQ(key_to_keycode(sim, key_named(name)), code) << name;
    EXPECT_EQ(key_to_keycode(sim, Key::raw_code(0x1234)), 0x1234);
    EXPECT_EQ(keyboard.translations(), 0u);
}

TEST(KeyCodes, BuiltInCharacterTableHoldsTheUsKeysOnly) {
    // The US keyboard's codes, row by row as the table of built-in character codes has them.
    const std::map<char32_t, std::uint16_t> written = {
        {U'\'', 39}, {U',', 43}, {U'-', 27}, {U'.', 47}, {U'/', 44}, {U'0', 29},
        {U'1', 18},  {U'2', 19}, {U'3', 20}, {U'4', 21}, {U'5', 23}, {U'6', 22},
        {U'7', 26},  {U'8', 28}, {U'9', 25}, {U';', 41}, {U'=', 24}, {U'[', 33},
        {U'\\', 42}, {U']', 30}, {U'`', 50}, {U'a', 0},  {U'b', 11}, {U'c', 8},
        {U'd', 2},   {U'e', 14}, {U'f', 3},  {U'g', 5},  {U'h', 4},  {U'i', 34},
        {U'j', 38},  {U'k', 40}, {U'l', 37}, {U'm', 46}, {U'n', 45}, {U'o', 31},
        {U'p', 35},  {U'q', 12}, {U'r', 15}, {U's', 1},  {U't', 17}, {U'u', 32},
        {U'v', 9},   {U'w', 13}, {U'x', 7},  {U'y', 16}, {U'z', 6},
    };
    ASSERT_EQ(written.size(), 47u);
    std::map<char32_t, std::uint16_t> known;
    for (char32_t c = 0; c < 0x3000; ++c)
        if (const auto code = builtin_char_code(c); code != kNoKeyCode) known.emplace(c, code);
    EXPECT_EQ(known, written);
    EXPECT_EQ(builtin_char_code(0x10FFFF), kNoKeyCode);
}

class LayoutTest : public ::testing::Test {
protected:
    // A layout that has "a" on the key that gives "q" in the US layout (12), "x" on two keys,
    // an unpaired surrogate on one and the digit "1" where the US layout has "&".
    LayoutTest() {
        keyboard.set_layout(kFrench, {{12, u"a"}, {0, u"q"}, {5, u"x"}, {9, u"x"}, {18, u"&"}, {20, u"\xD800"},
                                      {18 + 100, u"1"}});
        keyboard.set_input_source(InputSourceKind::CurrentKeyboard, InputSource{kFrench, "com.example.French"});
    }

    const std::vector<std::uint8_t> kFrench{'f', 'r'};
    platform::testing::FakeKeyboard keyboard;
    LogCapture logs;
};

TEST_F(LayoutTest, CharactersComeFromTheCurrentLayout) {
    KeySim sim = keysim_new();
    EXPECT_EQ(char_to_keycode(sim, U'a'), 12);
    EXPECT_EQ(char_to_keycode(sim, U'q'), 0);
    EXPECT_EQ(char_to_keycode(sim, U'x'), 9) << "a later key code wins";
    EXPECT_EQ(char_to_keycode(sim, U'&'), 18);
    EXPECT_EQ(char_to_keycode(sim, U'b'), 11) << "not on the layout: the built-in table";
    EXPECT_EQ(char_to_keycode(sim, U'A'), kNoKeyCode) << "capitals are on no unmodified key";
    EXPECT_EQ(key_to_keycode(sim, Key::layout_of(U'a')), 12);
    EXPECT_EQ(keyboard.translations(), 128u) << "one map for the layout, built once";
    EXPECT_EQ(logs.count(Level::Info, kLogTarget, "Create keyboard map for com.example.French"), 1u);
    ASSERT_EQ(sim.layout_keymaps.size(), 1u);
    EXPECT_FALSE(sim.layout_keymaps.begin()->second.contains(U'\xFFFD'));
}

TEST_F(LayoutTest, DigitsAndFourSignsNeverAskTheLayout) {
    KeySim sim = keysim_new();
    EXPECT_EQ(char_to_keycode(sim, U'1'), 18);
    EXPECT_EQ(char_to_keycode(sim, U'-'), 27);
    EXPECT_EQ(char_to_keycode(sim, U'.'), 47);
    EXPECT_EQ(char_to_keycode(sim, U'/'), 44);
    EXPECT_EQ(char_to_keycode(sim, U'='), 24);
    EXPECT_EQ(keyboard.translations(), 0u);
}

TEST_F(LayoutTest, TheLayoutIsLookedForInThreePlaces) {
    keyboard.set_input_source(InputSourceKind::CurrentKeyboard, InputSource{std::nullopt, "com.example.Input"});
    keyboard.set_input_source(InputSourceKind::CurrentKeyboardLayout, std::nullopt);
    keyboard.set_input_source(InputSourceKind::CurrentAsciiCapableKeyboardLayout,
                              InputSource{kFrench, "com.example.Ascii"});
    KeySim sim = keysim_new();
    EXPECT_EQ(char_to_keycode(sim, U'a'), 12);
    EXPECT_TRUE(sim.layout_keymaps.contains("com.example.Ascii"));
}

TEST_F(LayoutTest, UnusableSourcesFallBackToTheBuiltInTable) {
    const std::optional<InputSource> cases[] = {
        std::nullopt,                                         // no source has layout data
        InputSource{std::vector<std::uint8_t>{}, "com.example.French"},  // its bytes cannot be had
        InputSource{kFrench, std::nullopt},                   // no identifier
        InputSource{kFrench, std::string(256, 'x')},          // identifier too long
        InputSource{kFrench, std::string("\xff\xfe")},         // identifier not UTF-8
    };
    for (const auto& source : cases) {
        keyboard.set_input_source(InputSourceKind::CurrentKeyboard, source);
        KeySim sim = keysim_new();
        EXPECT_EQ(char_to_keycode(sim, U'a'), 0);
        EXPECT_TRUE(sim.layout_keymaps.empty());
    }
    EXPECT_EQ(keyboard.translations(), 0u);
}

TEST(Posting, EveryEventCarriesTheProductsUserData) {
    platform::testing::FakeKeyboard keyboard;
    keyboard.set_source_flags(0x80000);
    KeySim sim = keysim_new();
    post_key_release(sim, Key::named(KeyName::Shift));
    post_key_release(sim, Key::named(KeyName::F11));
    sim.flags = 0x20000;
    post_key_release(sim, Key::named(KeyName::F11));
    sim.keep_event_flags = true;
    post_key_release(sim, Key::raw_code(7));
    const auto posted = keyboard.posted();
    ASSERT_EQ(posted.size(), 4u);
    const std::pair<std::uint16_t, std::uint64_t> expected[] = {{56, 0}, {103, 0x80000}, {103, 0x20000}, {7, 0x80000}};
    for (std::size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(posted[i].key_code, expected[i].first) << i;
        EXPECT_EQ(posted[i].flags, expected[i].second) << i;
        EXPECT_FALSE(posted[i].key_down);
        EXPECT_EQ(posted[i].source_user_data, 100);
    }
}

TEST(Posting, NothingWithoutAnEventSource) {
    platform::testing::FakeKeyboard keyboard;
    keyboard.refuse_event_source(true);
    KeySim sim = keysim_new();
    EXPECT_EQ(sim.event_source, nullptr);
    post_key_release(sim, Key::named(KeyName::Shift));
    EXPECT_TRUE(keyboard.posted().empty());
}

TEST(Simulator, DoubleClickIntervalFromTheSystem) {
    platform::testing::FakeKeyboard keyboard;
    LogCapture logs;
    EXPECT_EQ(keysim_new().double_click_interval, 500u);
    keyboard.set_double_click_interval(0.0);
    EXPECT_EQ(keysim_new().double_click_interval, 500u);
    keyboard.set_double_click_interval(0.35);
    const KeySim sim = keysim_new();
    EXPECT_EQ(sim.double_click_interval, 350u);
    EXPECT_EQ(sim.click_count, 1u);
    EXPECT_FALSE(sim.last_click_time);
    EXPECT_EQ(logs.count(Level::Info, kLogTarget, "double click interval: 350ms"), 1u);
    EXPECT_EQ(logs.count_containing("double click interval"), 1u);
}

TEST(Keys, TextForm) {
    EXPECT_EQ(to_string(Key::named(KeyName::Shift)), "Shift");
    EXPECT_EQ(to_string(Key::layout_of(U'a')), "Layout('a')");
    EXPECT_EQ(to_string(Key::layout_of(U'\'')), "Layout('\\'')");
    EXPECT_EQ(to_string(Key::layout_of(U'\n')), "Layout('\\n')");
    EXPECT_EQ(to_string(Key::layout_of(U'é')), "Layout('é')");
    EXPECT_EQ(to_string(Key::raw_code(122)), "Raw(122)");
}

}  // namespace
