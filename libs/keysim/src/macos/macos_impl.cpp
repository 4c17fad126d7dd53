#include "libs/keysim/src/macos/macos_impl.hpp"

#include <algorithm>
#include <limits>

#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/log.hpp"

namespace keysim::macos::macos_impl {

namespace {

constexpr std::uint16_t kNone = kNoKeyCode;

// Key translation: the display action, no modifiers, no dead-key composition, four units.
constexpr std::uint16_t kKeyActionDisplay = 3;
constexpr std::uint32_t kTranslateOptions = 0x80000000;
constexpr std::size_t kMaxTranslationUnits = 4;
constexpr std::uint16_t kLayoutKeyCodes = 128;
constexpr std::size_t kMaxIdentifierBytes = 255;

constexpr platform::InputSourceKind kLayoutSearch[] = {
    platform::InputSourceKind::CurrentKeyboard,
    platform::InputSourceKind::CurrentKeyboardLayout,
    platform::InputSourceKind::CurrentAsciiCapableKeyboardLayout,
};

// The first character of valid UTF-16, or none.
std::optional<char32_t> first_character(const std::u16string& units) {
    std::optional<char32_t> first;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (!first) first = c;
    }
    return first;
}

struct Layout {
    std::vector<std::uint8_t> data;
    std::string identifier;
};

// The layout of the first input source that has layout data; none when none has, or when its
// bytes or a usable identifier cannot be had.
std::optional<Layout> current_layout() {
    auto& keyboard = platform::keyboard();
    for (const auto kind : kLayoutSearch) {
        auto source = keyboard.input_source(kind);
        if (!source || !source->layout_data) continue;
        if (source->layout_data->empty() || !source->identifier) return std::nullopt;
        const auto& id = *source->identifier;
        if (id.size() > kMaxIdentifierBytes || !zelq_common::json::is_valid_utf8(id)) return std::nullopt;
        return Layout{std::move(*source->layout_data), id};
    }
    return std::nullopt;
}

}  // namespace

const std::array<std::uint16_t, 80> kNamedKeyCodes = {
    58,    51,    57,    55,    59,    117,   125,   119,   53,    122,   // Alt .. F1
    109,   103,   111,   120,   99,    118,   96,    97,    98,    100,   // F10 .. F8
    101,   115,   123,   55,    58,    121,   116,   36,    124,   56,    // F9 .. Shift
    49,    55,    48,    126,   55,    82,    83,    84,    85,    86,    // Space .. Numpad4
    87,    88,    89,    91,    92,    kNone, 71,    kNone, kNone, kNone, // Numpad5 .. Hangul
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, 105,   kNone, // Junja .. Insert
    114,   kNone, kNone, 73,    72,    74,    kNone, 71,    54,    kNone, // Help .. Apps
    67,    69,    78,    65,    75,    81,    76,    60,    62,    61,    // Multiply .. RightAlt
};

const std::array<std::pair<char32_t, std::uint16_t>, 47> kBuiltinCharCodes = {{
    {U'\'', 39}, {U',', 43}, {U'-', 27}, {U'.', 47}, {U'/', 44}, {U'0', 29}, {U'1', 18}, {U'2', 19},
    {U'3', 20},  {U'4', 21}, {U'5', 23}, {U'6', 22}, {U'7', 26}, {U'8', 28}, {U'9', 25}, {U';', 41},
    {U'=', 24},  {U'[', 33}, {U'\\', 42}, {U']', 30}, {U'`', 50}, {U'a', 0}, {U'b', 11}, {U'c', 8},
    {U'd', 2},   {U'e', 14}, {U'f', 3},  {U'g', 5},  {U'h', 4},  {U'i', 34}, {U'j', 38}, {U'k', 40},
    {U'l', 37},  {U'm', 46}, {U'n', 45}, {U'o', 31}, {U'p', 35}, {U'q', 12}, {U'r', 15}, {U's', 1},
    {U't', 17},  {U'u', 32}, {U'v', 9},  {U'w', 13}, {U'x', 7},  {U'y', 16}, {U'z', 6},
}};

KeySim keysim_new() {
    KeySim sim;
    if (const auto seconds = platform::keyboard().double_click_interval(); seconds && *seconds > 0) {
        const double ms = std::min(*seconds * 1000.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
        sim.double_click_interval = static_cast<std::uint32_t>(ms);
        ZLOG_INFO(kLogTarget, "double click interval: {}ms", sim.double_click_interval);
    }
    sim.event_source = platform::keyboard().create_event_source();
    return sim;
}

std::uint16_t builtin_char_code(char32_t c) {
    for (const auto& [character, code] : kBuiltinCharCodes)
        if (character == c) return code;
    return kNoKeyCode;
}

std::uint16_t key_to_keycode(KeySim& sim, const Key& key) {
    switch (key.name) {
        case KeyName::Layout: return char_to_keycode(sim, key.layout);
        case KeyName::Raw: return key.raw;
        default: return kNamedKeyCodes[static_cast<std::size_t>(key.name)];
    }
}

std::uint16_t char_to_keycode(KeySim& sim, char32_t c) {
    if ((c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == U'/' || c == U'=') return builtin_char_code(c);
    auto layout = current_layout();
    if (!layout) return builtin_char_code(c);
    auto cached = sim.layout_keymaps.find(layout->identifier);
    if (cached == sim.layout_keymaps.end())
        cached = sim.layout_keymaps.emplace(layout->identifier, build_layout_keymap(layout->data, layout->identifier))
                     .first;
    const auto found = cached->second.find(c);
    return found != cached->second.end() ? found->second : builtin_char_code(c);
}

std::map<char32_t, std::uint16_t> build_layout_keymap(std::span<const std::uint8_t> layout_data,
                                                      std::string_view identifier) {
    ZLOG_INFO(kLogTarget, "Create keyboard map for {}", identifier);
    auto& keyboard = platform::keyboard();
    const platform::KeyTranslation how{kKeyActionDisplay, 0, keyboard.keyboard_type(), kTranslateOptions,
                                       kMaxTranslationUnits};
    std::uint32_t dead_key_state = 0;
    std::map<char32_t, std::uint16_t> keymap;
    for (std::uint16_t code = 0; code < kLayoutKeyCodes; ++code) {
        const auto units = keyboard.translate(layout_data, code, how, dead_key_state);
        if (!units || units->empty()) continue;
        if (const auto c = first_character(*units)) keymap.insert_or_assign(*c, code);
    }
    return keymap;
}

void post_keyboard_event(std::uint64_t flags, bool keep_event_flags, platform::KeyEvent event, std::uint16_t key_code) {
    if (!keep_event_flags && (key_code != kF11KeyCode || flags != 0)) event.flags = flags;
    event.source_user_data = platform::kInjectedEventUserData;
    platform::keyboard().post(event);
}

void post_key_release(KeySim& sim, const Key& key) {
    const std::uint16_t code = key_to_keycode(sim, key);
    if (!sim.event_source) return;
    auto event = platform::keyboard().create_key_event(*sim.event_source, code, false);
    if (!event) return;
    post_keyboard_event(sim.flags, sim.keep_event_flags, *event, code);
}

}  // namespace keysim::macos::macos_impl
