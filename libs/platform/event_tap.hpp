#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// Event types the tap reports about itself.
inline constexpr std::uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;
// The source state of events that come from the hardware.
inline constexpr std::int64_t kHidSystemState = 1;

// What the tap's callback sees of one event.
struct TapEvent {
    std::uint32_t type = 0;
    std::int64_t source_user_data = 0;  // event field 42
    std::int64_t source_state_id = 0;   // event field 45
};

// True lets the event through, false swallows it. Called on the main thread.
using TapCallback = std::function<bool(const TapEvent& event)>;

// An installed tap with its source in the main run loop. Dropping it disables the tap,
// removes the source and releases both; only the main thread drops it.
class EventTap {
public:
    virtual ~EventTap() = default;
    virtual void enable(bool on) = 0;
};

// Event taps at the HID level, inserted at the head, active and filtering. Linux has no
// such tap on a headless machine: creation is refused.
class EventTaps {
public:
    virtual ~EventTaps() = default;
    // A tap for the event types in `mask` (bit n for type n), not yet enabled; null when the
    // system refuses it. Main thread only.
    virtual std::unique_ptr<EventTap> create_hid_tap(std::uint64_t mask, TapCallback callback) = 0;
};

EventTaps& system_event_taps();
// The system's taps or the installed replacement.
EventTaps& event_taps();
// Routes tap creation to `replacement`; nullptr restores the system's.
void set_event_taps(EventTaps* replacement);

}  // namespace platform
