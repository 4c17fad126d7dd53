/*
 * Darkens the online displays by zeroing their gamma tables and blocks input through an event tap,
 * then undoes both. Switching on creates the tap, saves each display's tables under its UUID and
 * writes zeros; switching off writes the saved tables back. While active, display changes start a
 * monitor on the main queue that darkens again whatever the system restored, and a new display
 * that cannot be darkened ends privacy mode. privacy_lock_ guards the shared state, and taps are
 * created and removed outside it because the tap's own callback takes that lock.
 */
#include "src/privacy_mode/blackout.hpp"

#include <fmt/format.h>

#include "libs/platform/keyboard.hpp"
#include "libs/platform/main_queue.hpp"
#include "libs/platform/system_log.hpp"

namespace privacy_mode::blackout {

namespace {

using platform::DisplayId;
using platform::GammaTables;

// Milliseconds between the Unix epoch and the system's reference date, 2001-01-01.
constexpr std::int64_t kReferenceDateOffsetMs = 978307200000;

template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    platform::system_log(fmt::format(format, std::forward<Args>(args)...));
}

// A table of zeros maps every input level to no light, so the same zeros serve all three channels.
GammaTables zero_tables(std::uint32_t capacity) {
    const std::vector<float> zeros(capacity, 0.0f);
    return {zeros, zeros, zeros};
}

// Joins the channels as red, green, blue. split depends on this order and on equal lengths: three
// tables of 256 become 768 values.
std::vector<float> concatenated(const GammaTables& tables) {
    std::vector<float> all(tables.red);
    all.insert(all.end(), tables.green.begin(), tables.green.end());
    all.insert(all.end(), tables.blue.begin(), tables.blue.end());
    return all;
}

// Reverses concatenated: 768 values give 256 for each channel.
GammaTables split(const std::vector<float>& saved) {
    const auto n = static_cast<std::ptrdiff_t>(saved.size() / 3);
    const auto begin = saved.begin();
    return {{begin, begin + n}, {begin + n, begin + 2 * n}, {begin + 2 * n, begin + 3 * n}};
}

// One entry above the level in any channel is enough. A reading at or below it still counts as
// dark, even when it is not exactly zero.
bool shows_light(const GammaTables& tables) {
    auto above = [](const std::vector<float>& table) {
        for (float v : table)
            if (v > kRestoredGammaLevel) return true;
        return false;
    };
    return above(tables.red) || above(tables.green) || above(tables.blue);
}

}  // namespace

bool PrivacyBlackout::MacSetPrivacyMode(bool on) {
    // Covers the whole switch, since switch_on lets go of privacy_lock_ while the tap is made.
    // Without it, two calls could both find the state inactive and each make a tap. It is taken
    // before privacy_lock_.
    std::lock_guard serial(switch_lock_);
    return on ? switch_on() : switch_off();
}

bool PrivacyBlackout::switch_on() {
    {
        std::lock_guard guard(privacy_lock_);
        if (state_.active) return true;
    }
    // The tap is made on the main thread, whose queued blocks take privacy_lock: it is not
    // held while waiting for them.
    auto tap = CreateInputBlockingTap();
    if (!tap) return false;

    std::unique_ptr<platform::EventTap> to_remove;
    bool result = false;
    {
        std::lock_guard guard(privacy_lock_);
        auto& displays = platform::displays();
        state_.event_tap = std::move(tap);
        // Registered before the displays are listed. A change reported on another thread meanwhile
        // waits for privacy_lock_ and then sees the outcome of this switch.
        displays.register_reconfiguration_callback(
            [this](DisplayId display, std::uint32_t flags) { DisplayReconfigurationCallback(display, flags); });
        std::uint32_t attempted = 0;
        std::uint32_t succeeded = 0;
        bool complete = true;
        for (const DisplayId display : displays.online_displays()) {
            const std::string uuid = GetDisplayUuidString(display);
            // Saved tables are found again by UUID, so a display without one could not be
            // restored. The whole switch is given up and the displays already darkened are
            // restored.
            if (uuid.empty()) {
                log("MacSetPrivacyMode: Failed to get UUID for display {}, privacy mode requires all displays", display);
                complete = false;
                break;
            }
            // The originals are read before zeros are written, and an existing entry is kept.
            // Otherwise a second pass over the same UUID would save the dark tables as the
            // original.
            if (!state_.saved_gamma.contains(uuid)) {
                const std::uint32_t capacity = displays.gamma_table_capacity(display);
                if (capacity == 0) {
                    log("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity, not supported", display,
                        uuid);
                } else if (auto tables = displays.gamma_tables(display, capacity); !tables) {
                    log("MacSetPrivacyMode: Failed to get gamma table for display {} (UUID: {})", display, uuid);
                } else {
                    state_.saved_gamma.emplace(uuid, concatenated(*tables));
                }
            }
            // A display whose tables could not be saved is left lit, because nothing could bring
            // it back. It does not count as attempted, so it does not fail the switch either.
            if (!state_.saved_gamma.contains(uuid)) continue;
            const std::uint32_t capacity = displays.gamma_table_capacity(display);
            if (capacity == 0) {
                log("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity for blackout", display, uuid);
                continue;
            }
            ++attempted;
            const int error = displays.set_gamma_tables(display, zero_tables(capacity));
            if (error == 0) {
                ++succeeded;
            } else {
                log("MacSetPrivacyMode: Failed to blackout display (ID: {}, UUID: {}, error: {})", display, uuid, error);
            }
        }
        if (!complete) {
            // One failed write among the attempted displays undoes everything. With three displays
            // of which one has no gamma capacity, 2/2 succeeds and 1/2 fails. No attempt at all
            // counts as success, and then input blocking alone is in effect.
            to_remove = clean_up_locked(false);
        } else if (attempted == 0 || succeeded >= attempted) {
            state_.active = true;
            result = true;
        } else {
            log("MacSetPrivacyMode: Failed to blackout all displays ({}/{} succeeded)", succeeded, attempted);
            to_remove = clean_up_locked(true);
        }
    }
    // Called after privacy_lock_ is released; on success the pointer is null and nothing happens.
    RemoveInputBlockingTap(std::move(to_remove));
    return result;
}

// Switching off when already inactive is a success. False means that a display refused its saved
// tables, yet privacy mode has ended all the same.
bool PrivacyBlackout::switch_off() {
    std::unique_ptr<platform::EventTap> tap;
    bool restored = true;
    {
        std::lock_guard guard(privacy_lock_);
        if (!state_.active) return true;
        tap = switch_off_locked(restored);
    }
    RemoveInputBlockingTap(std::move(tap));
    return restored;
}

// The caller holds privacy_lock_ and gets the tap back to remove once the lock is released. The
// system's colour settings are restored even when every saved table was written. Clearing
// shutdown_requested also cancels a deferred shutdown that is still queued.
std::unique_ptr<platform::EventTap> PrivacyBlackout::switch_off_locked(bool& restored) {
    auto& displays = platform::displays();
    displays.unregister_reconfiguration_callback();
    auto tap = std::move(state_.event_tap);
    restored = RestoreDisplayGamma();
    displays.restore_color_sync_settings();
    state_.saved_gamma.clear();
    state_.active = false;
    state_.shutdown_requested = false;
    state_.monitor_scheduled = false;
    state_.monitor_start_ms = 0;
    return tap;
}

// Undoes a switch that did not become active, with privacy_lock_ held by the caller. Unlike
// switch_off_locked, it resets the system's colour settings only when a saved table could not be
// written. The returned tap must be removed after unlocking.
std::unique_ptr<platform::EventTap> PrivacyBlackout::clean_up_locked(bool log_fallback) {
    auto& displays = platform::displays();
    displays.unregister_reconfiguration_callback();
    auto tap = std::move(state_.event_tap);
    if (!RestoreDisplayGamma()) {
        if (log_fallback)
            log("Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as "
                "fallback");
        displays.restore_color_sync_settings();
    }
    state_.saved_gamma.clear();
    return tap;
}

std::unique_ptr<platform::EventTap> PrivacyBlackout::CreateInputBlockingTap() {
    // Shared with the queued block, which may still run after the wait below has ended and this
    // call has returned.
    auto made = std::make_shared<std::unique_ptr<platform::EventTap>>();
    auto create = [this, made] {
        auto tap = platform::event_taps().create_hid_tap(
            kBlockedEventMask, [this](const platform::TapEvent& event) { return PrivacyEventTapCallback(event); });
        if (!tap) {
            log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
            return;
        }
        tap->enable(true);
        *made = std::move(tap);
    };
    auto& queue = platform::main_queue();
    if (!queue.sync(create, kMainQueueWaitLimit)) {
        // Not made in time, or nothing serves the main queue: no tap, and no privacy mode.
        log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
        // One made too late to be used goes again, on the main thread.
        queue.async([made] { made->reset(); });
        return nullptr;
    }
    // Null as well when the block ran in time but the system refused the tap, so callers have one
    // failure to test for.
    return std::move(*made);
}

void PrivacyBlackout::RemoveInputBlockingTap(std::unique_ptr<platform::EventTap> tap) {
    if (!tap) return;
    auto& queue = platform::main_queue();
    if (queue.is_main_thread()) {
        tap->enable(false);
        return;
    }
    // Queued, never waited for: a removal dropped after a time limit would leave input blocked.
    std::shared_ptr<platform::EventTap> shared(std::move(tap));
    // The block holds its own reference, so the tap outlives this call until it has been disabled
    // on the main thread.
    queue.async([shared]() mutable {
        shared->enable(false);
        shared.reset();
    });
}

bool PrivacyBlackout::PrivacyEventTapCallback(const platform::TapEvent& event) {
    // The system sends these two events when it has switched the tap off. Without enabling it
    // again, input would no longer be blocked for the rest of the session.
    if (event.type == platform::kTapDisabledByTimeout || event.type == platform::kTapDisabledByUserInput) {
        platform::system_log(event.type == platform::kTapDisabledByTimeout
                                 ? "EventTap was disabled by timeout, re-enabling"
                                 : "EventTap was disabled by user input, re-enabling");
        std::lock_guard guard(privacy_lock_);
        // The tap is gone from the state once a switch-off has taken it, and then it must stay
        // disabled.
        if (state_.event_tap) state_.event_tap->enable(true);
        return true;
    }
    // True for events that carry the injected mark or come from a source other than the hardware
    // state; unmarked hardware input gets false.
    return event.source_user_data == platform::kInjectedEventUserData || event.source_state_id != platform::kHidSystemState;
}

void PrivacyBlackout::DisplayReconfigurationCallback(DisplayId display, std::uint32_t flags) {
    // The system reports a change once before it happens and again afterwards. The first report is
    // ignored because the display's new state is not there yet.
    if ((flags & platform::kDisplayBeginConfigurationFlag) != 0) return;
    bool post_monitor_block = false;
    bool post_shutdown_block = false;
    {
        std::lock_guard guard(privacy_lock_);
        if (!state_.active) return;
        // When several flags are set, adding wins over removal and removal over a mode change, so
        // one event leads to one reaction.
        if ((flags & platform::kDisplayAddFlag) != 0) {
            log("Display {} added during privacy mode, applying blackout", display);
            if (const char* failure = black_out_added_display_locked(display, post_monitor_block))
                post_shutdown_block = RequestPrivacyModeShutdown(failure);
        } else if ((flags & platform::kDisplayRemoveFlag) != 0) {
            log("Display {} removed during privacy mode", display);
            post_monitor_block = start_monitor_locked("after display removal");
        } else if ((flags & platform::kDisplaySetModeFlag) != 0) {
            log("Display {} mode changed during privacy mode, reapplying blackout", display);
            post_monitor_block = start_monitor_locked("after display mode change");
        }
    }
    // The two flags carry the decisions out of the locked block, so the main queue is not called
    // with privacy_lock_ held.
    if (post_monitor_block) post_monitor();
    if (post_shutdown_block) post_deferred_shutdown();
}

// Returns null on success, otherwise the reason to end privacy mode; the caller holds
// privacy_lock_. It is stricter than switch_on, which passes over a display without gamma
// capacity: here that ends the session.
const char* PrivacyBlackout::black_out_added_display_locked(DisplayId display, bool& post_monitor_block) {
    const std::string uuid = GetDisplayUuidString(display);
    if (uuid.empty()) {
        log("Failed to get UUID for newly added display {}, exiting privacy mode", display);
        return "Failed to get UUID for newly added display";
    }
    auto& displays = platform::displays();
    // A display that was unplugged and comes back still has its entry, so its first saved tables
    // stay the ones to restore.
    if (!state_.saved_gamma.contains(uuid)) {
        const std::uint32_t capacity = displays.gamma_table_capacity(display);
        if (capacity == 0) {
            log("DisplayReconfigurationCallback: Display {} (UUID: {}) has zero gamma table capacity, exiting privacy "
                "mode",
                display, uuid);
            return "Newly added display has zero gamma table capacity";
        }
        auto tables = displays.gamma_tables(display, capacity);
        if (!tables) {
            log("DisplayReconfigurationCallback: Failed to get gamma table for display {} (UUID: {}), exiting privacy "
                "mode",
                display, uuid);
            return "Failed to get gamma table for newly added display";
        }
        state_.saved_gamma.emplace(uuid, concatenated(*tables));
    }
    if (!ApplyBlackoutToDisplay(display)) {
        log("DisplayReconfigurationCallback: Failed to blackout display {} (UUID: {}), exiting privacy mode", display,
            uuid);
        return "Failed to blackout newly added display";
    }
    post_monitor_block = start_monitor_locked("after new display added");
    return nullptr;
}

// Each call moves the start of the monitoring period, but true, meaning that the caller must queue
// a run, comes back only when none is scheduled. Two changes 3000 ms apart thus share one chain of
// runs, whose period is counted from the second.
bool PrivacyBlackout::start_monitor_locked(const char* why) {
    state_.monitor_start_ms = now_ms();
    log("Starting blackout monitor: {}", why);
    if (state_.monitor_scheduled) return false;
    state_.monitor_scheduled = true;
    return true;
}

void PrivacyBlackout::post_monitor() {
    // The queued block keeps a bare this, so the object must outlive it.
    platform::main_queue().async_after(kMonitorInterval, [this] { BlackoutMonitor(); });
}

void PrivacyBlackout::post_deferred_shutdown() {
    platform::main_queue().async([this] { DeferredPrivacyModeShutdown(); });
}

// One monitoring run, which queues the next until the period is over. Finding privacy mode
// inactive ends the chain and clears the mark, so a later change can start a new one.
void PrivacyBlackout::BlackoutMonitor() {
    {
        std::lock_guard guard(privacy_lock_);
        if (!state_.active) {
            state_.monitor_scheduled = false;
            return;
        }
        const std::uint64_t now = now_ms();
        auto& displays = platform::displays();
        const auto online = displays.online_displays();
        for (const DisplayId display : online) {
            const std::uint32_t capacity = displays.gamma_table_capacity(display);
            if (capacity == 0) continue;
            const auto tables = displays.gamma_tables(display, capacity);
            if (!tables || tables->red.empty()) continue;
            if (shows_light(*tables)) {
                log("Gamma was restored by system, reapplying blackout");
                // One lit display is enough to darken all of them again, after which the rest need
                // no look. Failures here are logged and do not end privacy mode; a later run in
                // the period can try again.
                for (const DisplayId each : online) ApplyBlackoutToDisplay(each);
                break;
            }
        }
        // Tested after the displays were checked, so the last run still corrects them. A period
        // begun at 10000 ends with the first run at or after 10000 + kMonitorPeriodMs.
        if (now >= state_.monitor_start_ms + kMonitorPeriodMs) {
            log("Blackout monitoring period ended");
            state_.monitor_scheduled = false;
            return;
        }
    }
    post_monitor();
}

// The caller holds privacy_lock_. Only the first request returns true, so several failing displays
// queue one shutdown; a switch-off or the shutdown itself allows requests again.
bool PrivacyBlackout::RequestPrivacyModeShutdown(const char* reason) {
    if (state_.shutdown_requested) return false;
    state_.shutdown_requested = true;
    log("Privacy mode shutdown requested: {}", reason);
    return true;
}

void PrivacyBlackout::DeferredPrivacyModeShutdown() {
    std::unique_ptr<platform::EventTap> tap;
    {
        std::lock_guard guard(privacy_lock_);
        // Both flags are read again because a normal switch-off may have come first. That clears
        // the request, so a session started since then is not ended by this late block.
        if (state_.shutdown_requested && state_.active) {
            log("Executing deferred privacy mode shutdown");
            bool restored = true;
            tap = switch_off_locked(restored);
        }
        state_.shutdown_requested = false;
    }
    RemoveInputBlockingTap(std::move(tap));
}

std::string PrivacyBlackout::GetDisplayUuidString(DisplayId display) { return platform::displays().uuid_text(display); }

// The capacity is read anew each time, since a mode change may have altered it. False means that
// the display may still be lit.
bool PrivacyBlackout::ApplyBlackoutToDisplay(DisplayId display) {
    auto& displays = platform::displays();
    const std::uint32_t capacity = displays.gamma_table_capacity(display);
    if (capacity == 0) {
        log("ApplyBlackoutToDisplay: Display {} has zero gamma table capacity, blackout not supported", display);
        return false;
    }
    if (const int error = displays.set_gamma_tables(display, zero_tables(capacity)); error != 0) {
        log("ApplyBlackoutToDisplay: Failed to set gamma for display {} (error {})", display, error);
        return false;
    }
    return true;
}

// Matches displays by UUID because a display's id can change when it is reconnected. One that is
// offline is skipped without counting as a failure; false means that an online display refused its
// tables. The caller holds privacy_lock_.
bool PrivacyBlackout::RestoreDisplayGamma() {
    auto& displays = platform::displays();
    const auto online = displays.online_displays();
    bool all_written = true;
    for (const auto& [uuid, saved] : state_.saved_gamma) {
        const DisplayId* found = nullptr;
        for (const DisplayId& display : online)
            if (GetDisplayUuidString(display) == uuid) {
                found = &display;
                break;
            }
        if (found == nullptr) {
            log("Display with UUID {} no longer online, skipping gamma restore", uuid);
            continue;
        }
        if (saved.size() / 3 == 0) continue;
        if (const int error = displays.set_gamma_tables(*found, split(saved)); error != 0) {
            log("Failed to restore gamma for display (ID: {}, UUID: {}, error: {})", *found, uuid, error);
            all_written = false;
        }
    }
    return all_written;
}

std::uint64_t PrivacyBlackout::now_ms() const {
    const auto unix_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count();
    // Milliseconds since 2001: a Unix time of 978307201500 gives 1500. Earlier times give 0, as a
    // negative difference would turn into a huge unsigned number.
    return unix_ms > kReferenceDateOffsetMs ? static_cast<std::uint64_t>(unix_ms - kReferenceDateOffsetMs) : 0;
}

bool PrivacyBlackout::active() const {
    std::lock_guard guard(privacy_lock_);
    return state_.active;
}

std::vector<std::string> PrivacyBlackout::saved_uuids() const {
    std::lock_guard guard(privacy_lock_);
    std::vector<std::string> uuids;
    for (const auto& [uuid, saved] : state_.saved_gamma) uuids.push_back(uuid);
    return uuids;
}

PrivacyBlackout& process_blackout() {
    // Never destroyed, so blocks still queued on the main queue at exit do not reach a dead
    // object.
    static auto* blackout = new PrivacyBlackout();
    return *blackout;
}

bool MacSetPrivacyMode(bool on) { return process_blackout().MacSetPrivacyMode(on); }

}  // namespace privacy_mode::blackout
