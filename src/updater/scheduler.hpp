#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "libs/platform/clock.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "src/updater/download.hpp"

namespace updater {

using zelq_common::Result;

// What one update cycle calls; tests replace them.
struct CycleSteps {
    std::function<bool()> has_no_active_conns;
    std::function<Result<void>()> check_software_update;
    std::function<std::string()> software_update_url;
    std::function<Result<DownloadedUpdate>(const std::string& release_url)> download_update_dmg;
    // `image_released` is called once the image is no longer needed, before the update
    // script starts.
    std::function<Result<void>(const std::string& dmg_path, const std::string& version,
                               const std::function<void()>& image_released)>
        install_update_from_dmg;
};

// The real ones.
CycleSteps system_cycle_steps();

// The updater thread's body: the start delay, the back-off after a failed installation, then
// one update cycle after another with its sleep between them. Never returns.
[[noreturn]] void auto_update_scheduler();

// The update check on a current-thread runtime of its own.
Result<void> check_software_update_blocking();

// The thread start before the first cycle: the start delay, then, when the failure marker
// exists, the rest of its back-off; the marker is removed afterwards.
void start_scheduler(platform::Sleeper& sleeper, const platform::Clock& clock);

// One update cycle; the result is how long to sleep before the next one. Holds the update
// lock from its third step to its end.
std::chrono::nanoseconds run_update_cycle(const CycleSteps& steps, const platform::Clock& clock);

// Removes the private update, download and mount-point directories under the shared
// temporary directory that are root's, mode 0700 exactly, untouched for more than 1799 whole
// seconds and not a mount point.
void sweep_stale_update_dirs(const platform::Clock& clock = platform::real_clock());

// The exclusive lock of one update cycle on the root-owned lock file; released when dropped.
class UpdateLock {
public:
    static Result<UpdateLock> take();

private:
    explicit UpdateLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

}  // namespace updater
