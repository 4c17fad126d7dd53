/*
 * Serves keyboard queries from values a test sets beforehand and records what the code under test
 * posts. One lock guards all settings and records, since setters and queries may come from
 * different threads. Key events are built from the configured flags, handed back to the caller,
 * and recorded only once they are posted.
 */
#include "libs/platform/testing/fake_keyboard.hpp"

#include <vector>

namespace platform::testing {

namespace {

// Carries no state: only its presence or absence matters, as create_key_event ignores the source
// it is given.
class FakeEventSource final : public EventSource {};

}  // namespace

FakeKeyboard::FakeKeyboard() { set_keyboard(this); }

FakeKeyboard::~FakeKeyboard() { set_keyboard(nullptr); }

void FakeKeyboard::set_double_click_interval(std::optional<double> seconds) {
    std::lock_guard guard(lock_);
    double_click_ = seconds;
}

void FakeKeyboard::refuse_event_source(bool refused) {
    std::lock_guard guard(lock_);
    refused_ = refused;
}

void FakeKeyboard::set_source_flags(std::uint64_t flags) {
    std::lock_guard guard(lock_);
    source_flags_ = flags;
}

void FakeKeyboard::set_input_source(InputSourceKind kind, std::optional<InputSource> source) {
    std::lock_guard guard(lock_);
    // Passing none removes the entry, after which input_source answers none for that kind.
    if (source)
        sources_[kind] = std::move(*source);
    else
        sources_.erase(kind);
}

void FakeKeyboard::set_layout(std::vector<std::uint8_t> layout_data, std::map<std::uint16_t, std::u16string> keys) {
    std::lock_guard guard(lock_);
    // Layouts are keyed by their bytes, not their address, so a copy of the data finds the same
    // keys. Setting the same data again replaces its keys.
    layouts_[std::move(layout_data)] = std::move(keys);
}

void FakeKeyboard::on_post(std::function<void(const KeyEvent&)> observer) {
    std::lock_guard guard(lock_);
    observer_ = std::move(observer);
}

std::vector<KeyEvent> FakeKeyboard::posted() const {
    std::lock_guard guard(lock_);
    return posted_;
}

std::size_t FakeKeyboard::translations() const {
    std::lock_guard guard(lock_);
    return translations_;
}

std::optional<double> FakeKeyboard::double_click_interval() {
    std::lock_guard guard(lock_);
    return double_click_;
}

std::unique_ptr<EventSource> FakeKeyboard::create_event_source() {
    std::lock_guard guard(lock_);
    if (refused_) return nullptr;
    return std::make_unique<FakeEventSource>();
}

std::optional<KeyEvent> FakeKeyboard::create_key_event(const EventSource&, std::uint16_t key_code, bool key_down) {
    std::lock_guard guard(lock_);
    // The flags are copied in at creation, so a later set_source_flags does not alter events that
    // already exist.
    return KeyEvent{key_code, key_down, source_flags_, 0};
}

void FakeKeyboard::post(const KeyEvent& event) {
    std::function<void(const KeyEvent&)> observer;
    {
        std::lock_guard guard(lock_);
        posted_.push_back(event);
        // The event is recorded first and the observer called after the lock is released, so it
        // can call posted and find this event there.
        observer = observer_;
    }
    if (observer) observer(event);
}

std::optional<InputSource> FakeKeyboard::input_source(InputSourceKind kind) {
    std::lock_guard guard(lock_);
    auto it = sources_.find(kind);
    if (it == sources_.end()) return std::nullopt;
    return it->second;
}

std::uint32_t FakeKeyboard::keyboard_type() { return 40; }

std::optional<std::u16string> FakeKeyboard::translate(std::span<const std::uint8_t> layout_data,
                                                      std::uint16_t key_code, const KeyTranslation& how,
                                                      std::uint32_t&) {
    std::lock_guard guard(lock_);
    // Counted before the lookup, so failed translations count too.
    ++translations_;
    auto layout = layouts_.find(std::vector<std::uint8_t>(layout_data.begin(), layout_data.end()));
    if (layout == layouts_.end()) return std::nullopt;
    auto key = layout->second.find(key_code);
    // An empty string means the layout is known but the key gives nothing; none means the layout
    // itself is unknown.
    if (key == layout->second.end()) return std::u16string();
    // Cut to the caller's limit: "ab" with max_units 1 gives "a". The dead-key state is left
    // unchanged.
    return key->second.substr(0, how.max_units);
}

}  // namespace platform::testing
