#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// The source user data of every event the product posts; the input-blocking tap passes it.
inline constexpr std::int64_t kInjectedEventUserData = 100;

// A keyboard event ready to post. Creation gives it the flags of its event source.
struct KeyEvent {
    std::uint16_t key_code = 0;
    bool key_down = false;
    std::uint64_t flags = 0;
    std::int64_t source_user_data = 0;  // event field 42
};

// An event source of the combined-session state; dropping it releases it.
class EventSource {
public:
    virtual ~EventSource() = default;
};

// The three places a keyboard layout is looked for, in the order they are tried.
enum class InputSourceKind { CurrentKeyboard, CurrentKeyboardLayout, CurrentAsciiCapableKeyboardLayout };

// A text input source: its Unicode key-layout data and its identifier, each none when the
// system does not give it. The identifier is bytes as the system hands them out.
struct InputSource {
    std::optional<std::vector<std::uint8_t>> layout_data;
    std::optional<std::string> identifier;
};

// What one key translation needs besides the layout and the key code.
struct KeyTranslation {
    std::uint16_t action = 0;
    std::uint32_t modifiers = 0;
    std::uint32_t keyboard_type = 0;
    std::uint32_t options = 0;
    std::size_t max_units = 0;
};

// The keyboard side of the window system: event sources, posting, layouts. On Linux a
// headless machine has no event source and no layout: nothing is created or posted.
class Keyboard {
public:
    virtual ~Keyboard() = default;
    // The double-click interval in seconds; none without the application runtime's event class.
    virtual std::optional<double> double_click_interval() = 0;
    virtual std::unique_ptr<EventSource> create_event_source() = 0;
    virtual std::optional<KeyEvent> create_key_event(const EventSource& source, std::uint16_t key_code,
                                                     bool key_down) = 0;
    // Posts at the HID event tap location.
    virtual void post(const KeyEvent& event) = 0;
    virtual std::optional<InputSource> input_source(InputSourceKind kind) = 0;
    virtual std::uint32_t keyboard_type() = 0;
    // The UTF-16 units the key gives under the layout, at most `how.max_units`, with the
    // dead-key state carried in and out; none when the translation fails.
    virtual std::optional<std::u16string> translate(std::span<const std::uint8_t> layout_data,
                                                    std::uint16_t key_code, const KeyTranslation& how,
                                                    std::uint32_t& dead_key_state) = 0;
};

Keyboard& system_keyboard();
// The system's keyboard or the installed replacement.
Keyboard& keyboard();
// Routes the keyboard to `replacement`; nullptr restores the system's.
void set_keyboard(Keyboard* replacement);

}  // namespace platform
