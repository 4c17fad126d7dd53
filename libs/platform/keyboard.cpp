/*
 * Acts as the keyboard of a machine without a window system: lookups give none, creation gives
 * null and posting does nothing. A replacement given to set_keyboard takes precedence in
 * keyboard().
 */
#include "libs/platform/keyboard.hpp"

#include "libs/platform/hook.hpp"

namespace platform {

namespace {

class HeadlessKeyboard final : public Keyboard {
public:
    std::optional<double> double_click_interval() override { return std::nullopt; }
    std::unique_ptr<EventSource> create_event_source() override { return nullptr; }
    std::optional<KeyEvent> create_key_event(const EventSource&, std::uint16_t, bool) override {
        return std::nullopt;
    }
    void post(const KeyEvent&) override {}
    std::optional<InputSource> input_source(InputSourceKind) override { return std::nullopt; }
    std::uint32_t keyboard_type() override { return 0; }
    // The dead-key state is left as the caller passed it, since nothing was translated.
    std::optional<std::u16string> translate(std::span<const std::uint8_t>, std::uint16_t, const KeyTranslation&,
                                            std::uint32_t&) override {
        return std::nullopt;
    }
};

Replaceable<Keyboard>& slot() {
    static Replaceable<Keyboard> instance;
    return instance;
}

}  // namespace

Keyboard& system_keyboard() {
    static auto* instance = new HeadlessKeyboard();
    return *instance;
}

Keyboard& keyboard() { return slot().get(system_keyboard()); }

// Only the pointer is stored, so the replacement must outlive its installation and be taken out
// with nullptr before it is destroyed.
void set_keyboard(Keyboard* replacement) { slot().set(replacement); }

}  // namespace platform
