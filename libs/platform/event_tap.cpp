/*
 * Refuses each tap with null until set_event_taps installs a replacement, which event_taps() looks
 * up anew at every call.
 */
#include "libs/platform/event_tap.hpp"

#include "libs/platform/hook.hpp"

namespace platform {

namespace {

class NoEventTaps final : public EventTaps {
public:
    // The callback is dropped unused, since without a tap there is nothing to call it.
    std::unique_ptr<EventTap> create_hid_tap(std::uint64_t, TapCallback) override { return nullptr; }
};

Replaceable<EventTaps>& slot() {
    static Replaceable<EventTaps> instance;
    return instance;
}

}  // namespace

EventTaps& system_event_taps() {
    static auto* instance = new NoEventTaps();
    return *instance;
}

EventTaps& event_taps() { return slot().get(system_event_taps()); }

void set_event_taps(EventTaps* replacement) { slot().set(replacement); }

}  // namespace platform
