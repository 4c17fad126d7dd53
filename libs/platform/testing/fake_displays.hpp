#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/platform/displays.hpp"
#include "libs/platform/testing/call_log.hpp"

namespace platform::testing {

struct FakeDisplay {
    DisplayId id = 0;
    std::string uuid;             // empty: the UUID cannot be had
    std::uint32_t capacity = 256;
    GammaTables profile;          // what a ColorSync restore puts back; also the start tables
    int read_error = 0;           // non-zero: reading the tables fails with it
    int write_error = 0;          // non-zero: writing the tables fails with it
};

// Tables of `n` samples rising from 0 to 1, as a calibrated display has them.
GammaTables ramp_tables(std::uint32_t n);
// Tables of `n` samples all equal to `value`.
GammaTables flat_tables(std::uint32_t n, float value);

// Displays a test sets up; records "register", "unregister", "set <id>" (a table write),
// "restore color sync" in `log`. Installed while it lives.
class FakeDisplays final : public Displays {
public:
    explicit FakeDisplays(CallLog& log);
    ~FakeDisplays() override;
    FakeDisplays(const FakeDisplays&) = delete;
    FakeDisplays& operator=(const FakeDisplays&) = delete;

    // Brings a display online (after those already online); its tables start as its profile.
    void add(FakeDisplay display);
    void take_offline(DisplayId id);
    void set_read_error(DisplayId id, int error);
    void set_write_error(DisplayId id, int error);
    // The tables as the display has them now (a write changes them; the system may too).
    GammaTables current(DisplayId id) const;
    void set_current(DisplayId id, GammaTables tables);
    // Every table write that reached a display, in order.
    std::vector<std::pair<DisplayId, GammaTables>> writes() const;
    bool callback_registered() const;
    // Calls the registered callback, as the system does after a change; false when none.
    bool notify(DisplayId id, std::uint32_t flags);

    std::vector<DisplayId> online_displays() override;
    std::string uuid_text(DisplayId display) override;
    std::uint32_t gamma_table_capacity(DisplayId display) override;
    std::expected<GammaTables, int> gamma_tables(DisplayId display, std::uint32_t capacity) override;
    int set_gamma_tables(DisplayId display, const GammaTables& tables) override;
    void restore_color_sync_settings() override;
    void register_reconfiguration_callback(DisplayReconfigurationCallback callback) override;
    void unregister_reconfiguration_callback() override;

private:
    struct State {
        FakeDisplay display;
        GammaTables current;
        bool online = true;
    };

    CallLog& log_;
    mutable std::mutex lock_;
    std::vector<State> displays_;
    std::vector<std::pair<DisplayId, GammaTables>> writes_;
    DisplayReconfigurationCallback callback_;
};

}  // namespace platform::testing
