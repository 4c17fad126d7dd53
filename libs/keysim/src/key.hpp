#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace keysim {

// The key vocabulary in declaration order (the function keys sort F1, F10, F11, F12, F2 ...).
enum class KeyName : std::uint8_t {
    Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape, F1, F10, F11, F12,
    F2, F3, F4, F5, F6, F7, F8, F9, Home, LeftArrow, Meta, Option, PageDown, PageUp, Return,
    RightArrow, Shift, Space, Super, Tab, UpArrow, Windows, Numpad0, Numpad1, Numpad2, Numpad3,
    Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9, Cancel, Clear, Pause, Kana, Hangul,
    Junja, Final, Hanja, Kanji, Convert, Select, Print, Execute, Snapshot, Insert, Help, Sleep,
    Separator, VolumeUp, VolumeDown, Mute, Scroll, NumLock, RWin, Apps, Multiply, Add, Subtract,
    Decimal, Divide, Equals, NumpadEnter, RightShift, RightControl, RightAlt,
    Layout,  // the key that gives a character on the current layout
    Raw,     // a platform key code
};

inline constexpr std::array<std::string_view, 82> kKeyNames = {
    "Alt", "Backspace", "CapsLock", "Command", "Control", "Delete", "DownArrow", "End", "Escape", "F1",
    "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "Home", "LeftArrow", "Meta",
    "Option", "PageDown", "PageUp", "Return", "RightArrow", "Shift", "Space", "Super", "Tab", "UpArrow",
    "Windows", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9", "Cancel", "Clear", "Pause", "Kana", "Hangul", "Junja", "Final", "Hanja", "Kanji",
    "Convert", "Select", "Print", "Execute", "Snapshot", "Insert", "Help", "Sleep", "Separator", "VolumeUp",
    "VolumeDown", "Mute", "Scroll", "NumLock", "RWin", "Apps", "Multiply", "Add", "Subtract", "Decimal",
    "Divide", "Equals", "NumpadEnter", "RightShift", "RightControl", "RightAlt", "Layout", "Raw",
};
static_assert(static_cast<std::size_t>(KeyName::Raw) + 1 == kKeyNames.size());

// A key: one of the named keys, a layout character or a raw key code. Build it with the
// factories, which leave the fields of the other kinds zero, so equality compares what counts.
struct Key {
    KeyName name = KeyName::Alt;
    char32_t layout = 0;
    std::uint16_t raw = 0;

    static constexpr Key named(KeyName key) { return {key, 0, 0}; }
    static constexpr Key layout_of(char32_t c) { return {KeyName::Layout, c, 0}; }
    static constexpr Key raw_code(std::uint16_t code) { return {KeyName::Raw, 0, code}; }
    bool operator==(const Key&) const = default;
};

// The text form of log lines: the variant name, with the character in single quotes or the
// code in parentheses ("Shift", "Layout('a')", "Raw(122)").
std::string to_string(const Key& key);

}  // namespace keysim
