#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/keyboard.hpp"

namespace platform::testing {

// A keyboard with the event source, input sources and layouts a test gives it; records the
// events posted and the translations asked for. Installed while it lives.
class FakeKeyboard final : public Keyboard {
public:
    FakeKeyboard();
    ~FakeKeyboard() override;
    FakeKeyboard(const FakeKeyboard&) = delete;
    FakeKeyboard& operator=(const FakeKeyboard&) = delete;

    void set_double_click_interval(std::optional<double> seconds);
    void refuse_event_source(bool refused);
    // The flags a new event gets from its source.
    void set_source_flags(std::uint64_t flags);
    void set_input_source(InputSourceKind kind, std::optional<InputSource> source);
    // What each key code gives under the layout whose data is `layout_data`; codes not listed
    // give nothing.
    void set_layout(std::vector<std::uint8_t> layout_data, std::map<std::uint16_t, std::u16string> keys);
    // Called with every posted event, as it is posted.
    void on_post(std::function<void(const KeyEvent&)> observer);

    std::vector<KeyEvent> posted() const;
    std::size_t translations() const;

    std::optional<double> double_click_interval() override;
    std::unique_ptr<EventSource> create_event_source() override;
    std::optional<KeyEvent> create_key_event(const EventSource& source, std::uint16_t key_code,
                                             bool key_down) override;
    void post(const KeyEvent& event) override;
    std::optional<InputSource> input_source(InputSourceKind kind) override;
    std::uint32_t keyboard_type() override;
    std::optional<std::u16string> translate(std::span<const std::uint8_t> layout_data, std::uint16_t key_code,
                                            const KeyTranslation& how, std::uint32_t& dead_key_state) override;

private:
    mutable std::mutex lock_;
    std::optional<double> double_click_;
    bool refused_ = false;
    std::uint64_t source_flags_ = 0;
    std::map<InputSourceKind, InputSource> sources_;
    std::map<std::vector<std::uint8_t>, std::map<std::uint16_t, std::u16string>> layouts_;
    std::function<void(const KeyEvent&)> observer_;
    std::vector<KeyEvent> posted_;
    std::size_t translations_ = 0;
};

}  // namespace platform::testing
