/*
 * Simulates displays in a list of entries, each with its fixed profile, its current tables and an
 * online flag, all guarded by one lock. Reads and writes of tables go through the entry matching
 * the id and fail with the error the test set on it, or ENODEV when it is unknown or offline.
 * Calls that change or watch displays go to the shared log first, before the lock is taken, so the
 * log's observer never runs under it.
 */
#include "libs/platform/testing/fake_displays.hpp"

#include <algorithm>
#include <cerrno>

namespace platform::testing {

GammaTables ramp_tables(std::uint32_t n) {
    GammaTables tables;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Three samples give 0, 0.5 and 1. A single sample is set to 1, since the division would
        // be 0 by 0.
        const float v = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 1.0f;
        tables.red.push_back(v);
        tables.green.push_back(v);
        tables.blue.push_back(v);
    }
    return tables;
}

GammaTables flat_tables(std::uint32_t n, float value) {
    const std::vector<float> samples(n, value);
    return {samples, samples, samples};
}

FakeDisplays::FakeDisplays(CallLog& log) : log_(log) { set_displays(this); }

FakeDisplays::~FakeDisplays() { set_displays(nullptr); }

void FakeDisplays::add(FakeDisplay display) {
    std::lock_guard guard(lock_);
    // Copied before display is moved from on the next line. Keeping the profile apart from the
    // current tables lets a restore undo later writes.
    GammaTables start = display.profile;
    displays_.push_back({std::move(display), std::move(start), true});
}

void FakeDisplays::take_offline(DisplayId id) {
    std::lock_guard guard(lock_);
    // The entry stays in the list with its tables, so current and uuid_text still answer for it.
    for (auto& d : displays_)
        if (d.display.id == id) d.online = false;
}

void FakeDisplays::set_read_error(DisplayId id, int error) {
    std::lock_guard guard(lock_);
    for (auto& d : displays_)
        if (d.display.id == id) d.display.read_error = error;
}

void FakeDisplays::set_write_error(DisplayId id, int error) {
    std::lock_guard guard(lock_);
    for (auto& d : displays_)
        if (d.display.id == id) d.display.write_error = error;
}

GammaTables FakeDisplays::current(DisplayId id) const {
    std::lock_guard guard(lock_);
    for (const auto& d : displays_)
        if (d.display.id == id) return d.current;
    return {};
}

// Stands for a change made by something other than the code under test: it is neither logged nor
// added to writes.
void FakeDisplays::set_current(DisplayId id, GammaTables tables) {
    std::lock_guard guard(lock_);
    for (auto& d : displays_)
        if (d.display.id == id) d.current = std::move(tables);
}

std::vector<std::pair<DisplayId, GammaTables>> FakeDisplays::writes() const {
    std::lock_guard guard(lock_);
    return writes_;
}

bool FakeDisplays::callback_registered() const {
    std::lock_guard guard(lock_);
    return static_cast<bool>(callback_);
}

bool FakeDisplays::notify(DisplayId id, std::uint32_t flags) {
    DisplayReconfigurationCallback callback;
    {
        std::lock_guard guard(lock_);
        // The callback runs on a copy with the lock released, because it may well query the
        // displays or unregister itself, and both take the same non-recursive mutex.
        callback = callback_;
    }
    if (!callback) return false;
    callback(id, flags);
    return true;
}

std::vector<DisplayId> FakeDisplays::online_displays() {
    std::lock_guard guard(lock_);
    std::vector<DisplayId> ids;
    for (const auto& d : displays_)
        if (d.online) ids.push_back(d.display.id);
    return ids;
}

std::string FakeDisplays::uuid_text(DisplayId display) {
    std::lock_guard guard(lock_);
    for (const auto& d : displays_)
        if (d.display.id == display) return d.display.uuid;
    return {};
}

std::uint32_t FakeDisplays::gamma_table_capacity(DisplayId display) {
    std::lock_guard guard(lock_);
    for (const auto& d : displays_)
        if (d.display.id == display && d.online) return d.display.capacity;
    return 0;
}

std::expected<GammaTables, int> FakeDisplays::gamma_tables(DisplayId display, std::uint32_t capacity) {
    std::lock_guard guard(lock_);
    for (const auto& d : displays_) {
        if (d.display.id != display || !d.online) continue;
        if (d.display.read_error != 0) return std::unexpected(d.display.read_error);
        GammaTables out = d.current;
        // The red table's length decides for all three channels. Tables of 1024 samples read with
        // capacity 256 give the first 256; a larger capacity gives just the samples there are.
        const std::size_t n = std::min<std::size_t>(capacity, out.red.size());
        out.red.resize(n);
        out.green.resize(n);
        out.blue.resize(n);
        return out;
    }
    return std::unexpected(ENODEV);
}

int FakeDisplays::set_gamma_tables(DisplayId display, const GammaTables& tables) {
    // Logged before any check, so a failed write also shows in the log, while writes_ gets only
    // those that succeed.
    log_.add("set " + std::to_string(display));
    std::lock_guard guard(lock_);
    for (auto& d : displays_) {
        if (d.display.id != display || !d.online) continue;
        if (d.display.write_error != 0) return d.display.write_error;
        d.current = tables;
        writes_.emplace_back(display, tables);
        return 0;
    }
    return ENODEV;
}

void FakeDisplays::restore_color_sync_settings() {
    log_.add("restore color sync");
    std::lock_guard guard(lock_);
    // Offline displays keep their tables, and the restore does not count as a write.
    for (auto& d : displays_)
        if (d.online) d.current = d.display.profile;
}

void FakeDisplays::register_reconfiguration_callback(DisplayReconfigurationCallback callback) {
    log_.add("register");
    std::lock_guard guard(lock_);
    callback_ = std::move(callback);
}

void FakeDisplays::unregister_reconfiguration_callback() {
    log_.add("unregister");
    std::lock_guard guard(lock_);
    callback_ = nullptr;
}

}  // namespace platform::testing
