/*
 * Answers for a machine without a screen: lists and texts are empty, and gamma reads and writes
 * fail with ENODEV. Each call of displays() chooses afresh between the installed replacement and
 * this object, so a reference kept from an earlier call does not follow a later set_displays.
 */
#include "libs/platform/displays.hpp"

#include <cerrno>

#include "libs/platform/hook.hpp"

namespace platform {

namespace {

// A headless machine: no display is online.
class HeadlessDisplays final : public Displays {
public:
    std::vector<DisplayId> online_displays() override { return {}; }
    std::string uuid_text(DisplayId) override { return {}; }
    std::uint32_t gamma_table_capacity(DisplayId) override { return 0; }
    std::expected<GammaTables, int> gamma_tables(DisplayId, std::uint32_t) override {
        return std::unexpected(ENODEV);
    }
    int set_gamma_tables(DisplayId, const GammaTables&) override { return ENODEV; }
    void restore_color_sync_settings() override {}
    // No display ever changes, so the callback is never needed.
    void register_reconfiguration_callback(DisplayReconfigurationCallback) override {}
    void unregister_reconfiguration_callback() override {}
};

Replaceable<Displays>& slot() {
    static Replaceable<Displays> instance;
    return instance;
}

}  // namespace

Displays& system_displays() {
    // Never deleted, so the reference holds even for code that runs while statics are destroyed at
    // exit.
    static auto* instance = new HeadlessDisplays();
    return *instance;
}

Displays& displays() { return slot().get(system_displays()); }

void set_displays(Displays* replacement) { slot().set(replacement); }

}  // namespace platform
