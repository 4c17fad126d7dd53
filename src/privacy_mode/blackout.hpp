#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/platform/clock.hpp"
#include "libs/platform/displays.hpp"
#include "libs/platform/event_tap.hpp"

// The layer under privacy mode: every online display blacked out with all-zero gamma tables,
// their own tables kept to put back, and local input blocked by a HID event tap that lets the
// product's own injected events through. Logs go to the system log.
namespace privacy_mode::blackout {

// Mouse buttons, moves and drags (1 to 7), key down and up (10, 11), scroll (22), other mouse
// buttons (25 to 27); modifier changes (12) pass.
inline constexpr std::uint64_t kBlockedEventMask = 0x0E400CFE;
inline constexpr std::chrono::milliseconds kMonitorInterval{200};
inline constexpr std::uint64_t kMonitorPeriodMs = 5000;
inline constexpr float kRestoredGammaLevel = 0.01f;
// The longest wait for the main thread to create the tap.
inline constexpr std::chrono::seconds kMainQueueWaitLimit{2};

struct PrivacyBlackoutState {
    bool active = false;
    bool shutdown_requested = false;
    bool monitor_scheduled = false;
    // The tap together with its run-loop source.
    std::unique_ptr<platform::EventTap> event_tap;
    // Milliseconds of the system's reference clock (seconds since 2001-01-01); 0 when none.
    std::uint64_t monitor_start_ms = 0;
    // Display UUID text to its red, green and blue tables as read before its first blackout,
    // concatenated.
    std::map<std::string, std::vector<float>> saved_gamma;
};

// One blackout layer and its state. The process has one (MacSetPrivacyMode); tests make
// their own over the fakes. Its callbacks and main-queue blocks refer to it, so it outlives
// every queue and display set they were handed to.
class PrivacyBlackout {
public:
    explicit PrivacyBlackout(const platform::Clock& clock = platform::real_clock()) : clock_(clock) {}
    PrivacyBlackout(const PrivacyBlackout&) = delete;
    PrivacyBlackout& operator=(const PrivacyBlackout&) = delete;

    // True when the requested state holds afterwards.
    bool MacSetPrivacyMode(bool on);

    void DisplayReconfigurationCallback(platform::DisplayId display, std::uint32_t flags);
    bool PrivacyEventTapCallback(const platform::TapEvent& event);
    void BlackoutMonitor();
    void DeferredPrivacyModeShutdown();

    bool active() const;
    std::vector<std::string> saved_uuids() const;

private:
    std::string GetDisplayUuidString(platform::DisplayId display);
    bool ApplyBlackoutToDisplay(platform::DisplayId display);
    bool RestoreDisplayGamma();
    std::unique_ptr<platform::EventTap> CreateInputBlockingTap();
    void RemoveInputBlockingTap(std::unique_ptr<platform::EventTap> tap);
    // True when the caller is to post the deferred shutdown once it has let go of the lock.
    bool RequestPrivacyModeShutdown(const char* reason);

    bool switch_on();
    bool switch_off();
    // Saves a newly added display's tables and blacks it out; the shutdown reason when that
    // fails (logged), else null.
    const char* black_out_added_display_locked(platform::DisplayId display, bool& post_monitor_block);
    // The switch-off under the lock; gives back the tap for removal once the lock is let go.
    std::unique_ptr<platform::EventTap> switch_off_locked(bool& restored);
    // The clean-up of a failed switch-on under the lock; gives back the tap likewise.
    std::unique_ptr<platform::EventTap> clean_up_locked(bool log_fallback);
    // True when the caller is to post the monitor once it has let go of the lock.
    bool start_monitor_locked(const char* why);
    void post_monitor();
    void post_deferred_shutdown();
    std::uint64_t now_ms() const;

    const platform::Clock& clock_;
    // Serialises the switch; no main-queue block takes it, so a switch may wait for the
    // main queue while holding it.
    std::mutex switch_lock_;
    // privacy_lock: the state. Nothing waits for the main queue while holding it.
    mutable std::mutex privacy_lock_;
    PrivacyBlackoutState state_;
};

PrivacyBlackout& process_blackout();

// The process's blackout layer switched on or off.
bool MacSetPrivacyMode(bool on);

}  // namespace privacy_mode::blackout
