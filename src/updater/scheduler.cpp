/*
 * Runs the updater thread: it waits out the start delay and any back-off, then repeats an update
 * cycle and sleeps for as long as the cycle says. A cycle goes from cheap refusals through the
 * lock and the sweep to the check, the download and the installation, and each way out picks its
 * own wait. Errors meet in run_update_cycle, which logs them and turns them into the failure wait,
 * so the loop goes on. The back-off rests on a marker file and therefore outlasts the process.
 */
#include "src/updater/scheduler.hpp"

#include <cerrno>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "libs/platform/paths.hpp"
#include "libs/platform/remove_tree.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "src/common/update_check.hpp"
#include "src/ipc/os_error.hpp"
#include "src/ipc/user_session.hpp"
#include "src/platform/macos/installer.hpp"
#include "src/updater/settings.hpp"

namespace updater {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

using zelq_common::Error;
using zelq_common::fail;
using std::chrono::nanoseconds;

// Whole seconds of sub-second durations are only for log lines.
long long whole_seconds(nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
// clock's tick allows: 5 s and 250000000 ns make 5.25 s.
platform::SystemTime modification_time(const struct stat& st) {
    return platform::SystemTime(std::chrono::duration_cast<platform::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// Measures the wait from the marker's modification time: with a back-off of 1800 s, a marker 600 s
// old leaves 1200 s, and one of 1800 s or more leaves nothing. A marker that cannot be read, or
// that is dated in the future after a clock change, costs the full back-off.
nanoseconds backoff_left(const std::string& marker, const platform::Clock& clock) {
    const auto backoff = settings().failure_backoff;
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0) return backoff;
    const auto modified = modification_time(st);
    const auto now = clock.system_now();
    if (modified > now) return backoff;
    const auto age = std::chrono::duration_cast<nanoseconds>(now - modified);
    return age >= backoff ? nanoseconds(0) : backoff - age;
}

// A failed removal is only logged, so it does not change the cycle's result; a later sweep may
// still take the directory.
void remove_download_dir(const std::string& dir) {
    if (const int err = platform::remove_tree(dir); err != 0)
        ZLOG_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", dir, ipc::os_error_text(err));
}

bool stale_candidate(std::string_view name) {
    return name.starts_with(kInstallerDirectoryPrefix) || name.starts_with(kDownloadDirectoryPrefix) ||
           name.starts_with(kMountDirectoryPrefix);
}

// The cycle up to its sleep; an error is a failed cycle.
Result<nanoseconds> cycle(const CycleSteps& steps, const platform::Clock& clock) {
    const auto timing = settings();
    ZLOG_INFO(kLogTarget, "[root-update] Running scheduled update check...");
    if (!steps.has_no_active_conns()) {
        ZLOG_INFO(kLogTarget, "[root-update] Active session in progress, retrying in 10 min.");
        return timing.after_active_session;
    }
    // Held until the function returns, so the sweep, the download and the installation all run
    // under it. If it is already taken, the cycle fails at once instead of waiting.
    auto lock = UpdateLock::take();
    if (!lock) return fail(lock.error());
    // Only exactly "Y" allows updates; any other value counts as disabled.
    if (zelq_common::config::get_option("allow-auto-update") != "Y") {
        ZLOG_INFO(kLogTarget, "[root-update] Auto update is disabled, skipping.");
        return timing.after_nothing_to_do;
    }
    if (zelq_common::config::APP_NAME->get() != kStockAppName) {
        ZLOG_INFO(kLogTarget, "[root-update] Custom client detected, skipping stock update.");
        return timing.after_nothing_to_do;
    }
    // Done under the lock and before this cycle makes a directory of its own, so no other cycle
    // that holds the lock can be using what is removed.
    sweep_stale_update_dirs(clock);
    if (auto checked = steps.check_software_update(); !checked)
        return fail(checked.error().context("[root-update] Failed to check for software update"));
    const auto release_url = steps.software_update_url();
    if (release_url.empty()) {
        ZLOG_INFO(kLogTarget, "[root-update] No update available.");
        return timing.after_nothing_to_do;
    }
    auto downloaded = steps.download_update_dmg(release_url);
    if (!downloaded) return fail(downloaded.error());
    // Asked a second time because a session may have begun during the download, and the
    // installation would stop the service under it. The image is dropped and the next attempt
    // waits for after_failure.
    if (!steps.has_no_active_conns()) {
        remove_download_dir(downloaded->dir);
        return fail(Error::other("[root-update] Active session started during download, deferring update."));
    }
    // The image goes as soon as its bundle is staged: the update script the installer starts
    // stops this service, so nothing of the cycle may be left for after that start.
    bool removed = false;
    const auto remove_image = [&] {
        // The flag is set before the removal, so the directory is removed once however often this
        // is called.
        if (!std::exchange(removed, true)) remove_download_dir(downloaded->dir);
    };
    auto installed = steps.install_update_from_dmg(downloaded->path, downloaded->version, remove_image);
    // Covers an installer that returned without calling back, for instance after an early error;
    // otherwise it does nothing.
    remove_image();
    if (!installed) return fail(installed.error());
    return timing.after_install;
}

}  // namespace

Result<UpdateLock> UpdateLock::take() {
    const auto path = update_lock_path();
    // Created 0600 at once: no moment in which another user could open it.
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(ipc::os_error(errno));
    struct stat st {};
    // Examines the opened descriptor, not the path, so the file that is checked is the one that
    // gets locked.
    if (::fstat(fd.get(), &st) != 0) return fail(ipc::os_error(errno));
    // A second link would make some file elsewhere the lock, and set its mode below.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1)
        return fail(Error::other("[root-update] update lock is not a root-owned regular file"));
    // The mode given to open applies only to a file it creates; one that already existed may have
    // a wider mode until this call.
    while (::fchmod(fd.get(), 0600) != 0) {
        if (errno != EINTR) return fail(ipc::os_error(errno));
    }
    // The lock belongs to the open file and goes when its last descriptor closes, even if the
    // process dies. O_CLOEXEC keeps the descriptor out of started tools, which could otherwise
    // hold the lock on; the file itself stays.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(Error::other("[root-update] another update is already running"));
        return fail(ipc::os_error(errno));
    }
    return UpdateLock(std::move(fd));
}

void sweep_stale_update_dirs(const platform::Clock& clock) {
    const auto tmp = platform::paths().tmp;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(tmp.c_str()));
    // The sweep is best effort: without a readable directory the cycle simply goes on.
    if (!dir) return;
    struct stat tmp_st {};
    if (::fstat(::dirfd(dir.get()), &tmp_st) != 0) return;
    for (;;) {
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        const std::string raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        const auto name = zelq_common::text::to_utf8_lossy(raw);
        if (!stale_candidate(name)) continue;
        const auto path = tmp + "/" + name;
        struct stat st {};
        // lstat does not follow a link, so a link shows its own type and fails the directory test
        // below.
        if (::lstat(path.c_str(), &st) != 0) continue;
        const auto modified = modification_time(st);
        const auto now = clock.system_now();
        // A modification time in the future gives no usable age, so the entry is left alone.
        if (now < modified) continue;
        // The age is cut to whole seconds: 1799.9 s counts as 1799 and stays, 1800 s goes.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() <= 1799) continue;
        // st_mode holds the type and the permission bits together, so one comparison refuses
        // files, links and any other mode, a set-group-ID or sticky bit included.
        if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != 0) continue;
        // Something mounted there shows its own device; removing would empty the image.
        if (st.st_dev != tmp_st.st_dev) continue;
        if (const int err = platform::remove_tree(path); err != 0)
            ZLOG_WARN(kLogTarget, "[root-update] Failed to remove stale temp dir {}: {}", path, ipc::os_error_text(err));
    }
}

Result<void> check_software_update_blocking() {
    std::optional<zelq_common::runtime::Runtime> runtime;
    try {
        // Only the construction stands inside the try, so an exception from the check itself is
        // not reported as a failed runtime.
        runtime.emplace();
    } catch (const std::exception&) {
        return fail(Error::other("Failed building the Runtime"));
    }
    return runtime->block_on(common::check_for_update());
}

CycleSteps system_cycle_steps() {
    // The members are filled by position, so this order must follow the fields of CycleSteps.
    return {
        ipc::has_no_active_conns_blocking,
        check_software_update_blocking,
        common::software_update_url,
        download_update_dmg,
        [](const std::string& dmg, const std::string& version, const std::function<void()>& image_released) {
            auto hooks = platform::macos::system_installer_hooks();
            // Just this hook is replaced; through it the installer reaches the cycle's removal of
            // the image.
            hooks.image_released = image_released;
            return platform::macos::install_update_from_dmg(dmg, version, hooks);
        },
    };
}

void start_scheduler(platform::Sleeper& sleeper, const platform::Clock& clock) {
    ZLOG_INFO(kLogTarget, "[root-update] Auto-update scheduler thread started.");
    sleeper.sleep_for(settings().start_delay);
    const auto marker = failure_marker_path();
    struct stat st {};
    // Without a marker the first cycle starts right after the delay. This has to be tested first,
    // since backoff_left takes a missing marker for a fresh one and would give the full wait.
    if (::stat(marker.c_str(), &st) != 0) return;
    const auto wait = backoff_left(marker, clock);
    if (wait.count() != 0) {
        ZLOG_INFO(kLogTarget, "[root-update] Previous update failed; retrying in {} seconds.", whole_seconds(wait));
        sleeper.sleep_for(wait);
    }
    if (::unlink(marker.c_str()) == 0) {
        ZLOG_INFO(kLogTarget, "[root-update] Previous update retry interval elapsed.");
    } else if (errno != ENOENT) {
        // A marker that someone else removed in the meantime (ENOENT) needs no warning: it is
        // gone, as wanted.
        ZLOG_WARN(kLogTarget, "[root-update] Failed to clear failure marker: {}", ipc::os_error_text(errno));
    }
}

std::chrono::nanoseconds run_update_cycle(const CycleSteps& steps, const platform::Clock& clock) {
    auto next = cycle(steps, clock);
    if (next) return *next;
    ZLOG_ERROR(kLogTarget, "[root-update] Update check failed: {}", next.error().text());
    return settings().after_failure;
}

void auto_update_scheduler() {
    auto& sleeper = platform::real_sleeper();
    const auto& clock = platform::real_clock();
    start_scheduler(sleeper, clock);
    const auto steps = system_cycle_steps();
    for (;;) sleeper.sleep_for(run_update_cycle(steps, clock));
}

}  // namespace updater
