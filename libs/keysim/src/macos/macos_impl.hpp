#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "libs/keysim/src/key.hpp"
#include "libs/platform/clock.hpp"
#include "libs/platform/keyboard.hpp"

// Keyboard injection: key codes of keys and characters, and the posting of synthetic
// keyboard events, each marked as the product's own.
namespace keysim::macos::macos_impl {

inline constexpr std::string_view kLogTarget = "keysim::macos::macos_impl";

// No key code.
inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;
inline constexpr std::uint16_t kF11KeyCode = 103;

// The fixed key code of every named key, in the declaration order of KeyName.
extern const std::array<std::uint16_t, 80> kNamedKeyCodes;
// The US keyboard's key codes of the characters the built-in table knows.
extern const std::array<std::pair<char32_t, std::uint16_t>, 47> kBuiltinCharCodes;

struct KeySim {
    std::unique_ptr<platform::EventSource> event_source;
    std::uint32_t double_click_interval = 500;  // milliseconds
    std::optional<platform::MonotonicTime> last_click_time;
    std::uint32_t click_count = 1;
    std::uint64_t flags = 0;
    bool keep_event_flags = false;
    // Per input-source identifier: character to key code, built once per layout.
    std::map<std::string, std::map<char32_t, std::uint16_t>> layout_keymaps;
};

KeySim keysim_new();

// The key code of a key; kNoKeyCode for keys without one. May extend the layout cache.
std::uint16_t key_to_keycode(KeySim& sim, const Key& key);

// The key code of a character: digits and - . / = from the built-in table, others from the
// current keyboard layout, falling back to the built-in table.
std::uint16_t char_to_keycode(KeySim& sim, char32_t c);

// The built-in table's code of `c`, kNoKeyCode when it has none.
std::uint16_t builtin_char_code(char32_t c);

// Character to key code under a layout: the unmodified character of every key code 0 to 127.
std::map<char32_t, std::uint16_t> build_layout_keymap(std::span<const std::uint8_t> layout_data,
                                                      std::string_view identifier);

// Finishes one keyboard event (flags, the product's user data), posts it and releases it.
void post_keyboard_event(std::uint64_t flags, bool keep_event_flags, platform::KeyEvent event, std::uint16_t key_code);

// Posts the release of `key` from the simulator's event source; nothing without one.
void post_key_release(KeySim& sim, const Key& key);

}  // namespace keysim::macos::macos_impl
