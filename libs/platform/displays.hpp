#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace platform {

using DisplayId = std::uint32_t;

// Change flags of a display reconfiguration notification.
inline constexpr std::uint32_t kDisplayBeginConfigurationFlag = 0x01;
inline constexpr std::uint32_t kDisplaySetModeFlag = 0x08;
inline constexpr std::uint32_t kDisplayAddFlag = 0x10;
inline constexpr std::uint32_t kDisplayRemoveFlag = 0x20;

// The red, green and blue transfer tables of one display, the same number of samples each.
struct GammaTables {
    std::vector<float> red;
    std::vector<float> green;
    std::vector<float> blue;
    bool operator==(const GammaTables&) const = default;
};

using DisplayReconfigurationCallback = std::function<void(DisplayId display, std::uint32_t flags)>;

// The displays of the machine and their gamma transfer tables. On Linux the service runs
// headless: no display is online, so there is nothing to read, write or watch.
class Displays {
public:
    virtual ~Displays() = default;
    // The online displays in the system's order; empty when none is or the list fails.
    virtual std::vector<DisplayId> online_displays() = 0;
    // The display's UUID as text; empty when any step of getting it fails.
    virtual std::string uuid_text(DisplayId display) = 0;
    virtual std::uint32_t gamma_table_capacity(DisplayId display) = 0;
    // The display's tables, at most `capacity` samples each; the system's error code when the
    // read fails.
    virtual std::expected<GammaTables, int> gamma_tables(DisplayId display, std::uint32_t capacity) = 0;
    // Writes the three tables; 0 or the system's error code.
    virtual int set_gamma_tables(DisplayId display, const GammaTables& tables) = 0;
    // Puts every display's tables back to its ColorSync profile.
    virtual void restore_color_sync_settings() = 0;
    // One callback at a time; it is called on the main thread until it is unregistered.
    virtual void register_reconfiguration_callback(DisplayReconfigurationCallback callback) = 0;
    virtual void unregister_reconfiguration_callback() = 0;
};

Displays& system_displays();
// The system's displays or the installed replacement.
Displays& displays();
// Routes the queries to `replacement`; nullptr restores the system's.
void set_displays(Displays* replacement);

}  // namespace platform
