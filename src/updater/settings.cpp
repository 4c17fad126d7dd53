#include "src/updater/settings.hpp"

#include <mutex>
#include <shared_mutex>

#include "libs/platform/paths.hpp"

#ifndef QV_UPDATE_ENDPOINT
#define QV_UPDATE_ENDPOINT ""
#endif
#ifndef QV_RELEASE_HOST
#define QV_RELEASE_HOST ""
#endif
#ifndef QV_SERVICE_VERSION
#define QV_SERVICE_VERSION ""
#endif

namespace updater {

namespace {

struct SettingsCell {
    std::shared_mutex lock;
    // No release key: the executable puts in its own (src/main.cpp), so code that has none
    // accepts no bundle.
    Settings value{QV_UPDATE_ENDPOINT, QV_RELEASE_HOST, QV_SERVICE_VERSION, {}};
};

// Never freed: threads that outlive main (the updater's, a request's) may still read it
// while the process exits.
SettingsCell& cell() {
    static auto* instance = new SettingsCell();
    return *instance;
}

}  // namespace

Settings settings() {
    auto& c = cell();
    std::shared_lock guard(c.lock);
    return c.value;
}

std::string failure_marker_path() { return platform::paths().var_root + "/.quorvaneupdate_failed"; }

std::string update_lock_path() { return platform::paths().var_run + "/quorvane-update.lock"; }

void set_settings(Settings settings) {
    auto& c = cell();
    std::unique_lock guard(c.lock);
    c.value = std::move(settings);
}

}  // namespace updater
