/*
 * Runs the update scheduler against a fake clock, files under a test root and scripted steps. One
 * update cycle takes its steps from FakeSteps, and the tests compare the sleep it returns, the log
 * lines it leaves and the order in which the steps ran. The start-up wait and the sweep of stale
 * directories work on real files whose modification times are set relative to the fake clock. The
 * steps, the settings and the captured log carry over between cycles, so the loops reset what they
 * depend on before each row. Several cases change file owners and one mounts a tmpfs, which takes
 * root privileges.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "src/updater/scheduler.hpp"
#include "tests/updater_test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
namespace config = zelq_common::config;
using namespace std::chrono_literals;
using zelq_common::Error;
using zelq_common::fail;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;

constexpr std::string_view kTarget = "libquorvane::updater";

// Sets a file's modification time to `when`.
void set_mtime(const std::string& path, platform::SystemTime when) {
    // Whole seconds and the rest go into separate timespec fields. The cast truncates toward zero,
    // so a time with a fraction before the epoch would give negative nanoseconds, which utimensat
    // rejects; times here must lie after the epoch.
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds.count();
    times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    // Without AT_SYMLINK_NOFOLLOW a link entry would pass its age on to its target and keep its
    // own fresh time. A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The fakes of one cycle: each step does what the row says and records that it ran.
struct FakeSteps {
    // Used up from the front, one answer per question, and an empty list means true. The two
    // defaults cover the question before the lock and the one after the download; {false} ends a
    // cycle at the first.
    std::vector<bool> active_answers{true, true};
    Result<void> check{};
    // Empty means that nothing newer was found.
    std::string release_url = "https://code.quorvane.test/quorvane/quorvane/releases/tag/1.5.1";
    std::optional<Error> download_error;
    Result<void> install{};
    bool release_image = false;  // the installer says when it is done with the image
    // Must be set before a cycle runs. Assigning a fresh FakeSteps empties it, so the loops fill
    // it in again after each reset.
    std::string download_dir;
    std::vector<std::string> ran;

    // The lambdas hold a pointer to this object, so it must outlive the returned steps. Changes
    // made to the fields after the call are still seen.
    CycleSteps steps() {
        return {
            [this] {
                ran.push_back("ask");
                const bool answer = active_answers.empty() ? true : active_answers.front();
                if (!active_answers.empty()) active_answers.erase(active_answers.begin());
                return answer;
            },
            [this] {
                ran.push_back("check");
                return check;
            },
            [this] { return release_url; },
            [this](const std::string& url) -> Result<DownloadedUpdate> {
                ran.push_back("download " + url);
                // Fails before the directory is created, so a failed download leaves nothing on
                // disk from this step.
                if (download_error) return fail(*download_error);
                // Creates the directory alone; the image path returned below names a file that is
                // never written. Presence checks therefore look at the directory.
                fs::create_directories(download_dir);
                return DownloadedUpdate{download_dir, download_dir + "/image.dmg", "1.5.1"};
            },
            [this](const std::string& path, const std::string& version, const std::function<void()>& image_released) {
                ran.push_back("install " + path + " " + version);
                if (release_image) {
                    // The directory is sampled on both sides of the callback, so these two results
                    // are the last entries in ran.
                    ran.push_back(fs::exists(download_dir) ? "image there" : "image gone early");
                    image_released();
                    // What the installer does next, the update script's start included.
                    ran.push_back(fs::exists(download_dir) ? "image still there" : "image gone");
                }
                // Returned after the callback, which lets a test have the installer fail once the
                // image has already been released.
                return install;
            },
        };
    }
};

class SchedulerTest : public ::testing::Test {
protected:
    SchedulerTest() {
        // The value is case-sensitive: the table below expects a lower-case "y" to count as
        // disabled.
        config::OVERRIDE_SETTINGS->insert("allow-auto-update", "Y");
        fake.download_dir = root.join("tmp/.quorvanedownload-ABCDEF");
    }

    // Builds new steps on each call but keeps the state in fake. A second call without a reset
    // finds the default answers used up and gets true from then on.
    std::chrono::nanoseconds cycle() { return run_update_cycle(fake.steps(), clock); }

    testing::UpdaterRoot root;
    platform::testing::FakeClock clock;
    LogCapture logs;
    FakeSteps fake;
};

// A busy session before the lock costs 600 s; disabled, custom client and nothing newer cost 86400
// s; failures cost 1800 s, and so does a started script. A session that appears during the
// download counts as a failure, so it is logged as an error and waits 1800 s, not 600 s.
TEST_F(SchedulerTest, EveryOutcomeOfACycleHasItsLineAndItsSleep) {
    struct Row {
        std::string name;
        // May change the global settings as well as the steps, which is why the loop restores
        // both.
        std::function<void(FakeSteps&)> arrange;
        Level level;
        std::string line;
        std::chrono::seconds sleep;
        // Compared as a whole, so a step that runs after the cycle should have stopped fails the
        // row just as a missing one does.
        std::vector<std::string> ran;
    };
    // Taken from the path set by the fixture. The loop must assign the same path again, or the
    // expected install entries would not match.
    const std::string dmg = fake.download_dir + "/image.dmg";
    const std::string url = "https://code.quorvane.test/quorvane/quorvane/releases/tag/1.5.1";
    const std::vector<Row> rows = {
        {"busy before the lock", [](FakeSteps& f) { f.active_answers = {false}; }, Level::Info,
         "[root-update] Active session in progress, retrying in 10 min.", 600s, {"ask"}},
        {"disabled", [](FakeSteps&) { config::OVERRIDE_SETTINGS->insert("allow-auto-update", "y"); }, Level::Info,
         "[root-update] Auto update is disabled, skipping.", 86400s, {"ask"}},
        {"custom client", [](FakeSteps&) { config::APP_NAME->set("Quorvane2"); }, Level::Info,
         "[root-update] Custom client detected, skipping stock update.", 86400s, {"ask"}},
        {"check fails", [](FakeSteps& f) { f.check = fail(Error::other("endpoint down")); }, Level::Error,
         "[root-update] Update check failed: [root-update] Failed to check for software update: endpoint down", 1800s,
         {"ask", "check"}},
        {"nothing newer", [](FakeSteps& f) { f.release_url.clear(); }, Level::Info, "[root-update] No update available.",
         86400s, {"ask", "check"}},
        {"download fails", [](FakeSteps& f) { f.download_error = Error::other("[root-update] Failed to download: 404 Not Found"); },
         Level::Error, "[root-update] Update check failed: [root-update] Failed to download: 404 Not Found", 1800s,
         {"ask", "check", "download " + url}},
        {"busy after the download", [](FakeSteps& f) { f.active_answers = {true, false}; }, Level::Error,
         "[root-update] Update check failed: [root-update] Active session started during download, deferring update.",
         1800s, {"ask", "check", "download " + url, "ask"}},
        {"installer fails", [](FakeSteps& f) { f.install = fail(Error::other("[root-update] unsafe application name")); },
         Level::Error, "[root-update] Update check failed: [root-update] unsafe application name", 1800s,
         {"ask", "check", "download " + url, "ask", "install " + dmg + " 1.5.1"}},
        {"script started", [](FakeSteps&) {}, Level::Info, "[root-update] Running scheduled update check...", 1800s,
         {"ask", "check", "download " + url, "ask", "install " + dmg + " 1.5.1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the answers, errors and recorded calls of the previous row.
        fake = FakeSteps{};
        fake.download_dir = root.join("tmp/.quorvanedownload-ABCDEF");
        config::OVERRIDE_SETTINGS->insert("allow-auto-update", "Y");
        config::APP_NAME->set("Quorvane");
        row.arrange(fake);
        // The line checked for each row below is the same text, so without this a match could come
        // from an earlier cycle.
        logs.clear();
        EXPECT_EQ(cycle(), row.sleep);
        EXPECT_EQ(fake.ran, row.ran);
        EXPECT_TRUE(logs.contains(row.level, kTarget, row.line));
        // Expected even when the first question ends the cycle. The last row has no line of its
        // own and names this one.
        EXPECT_TRUE(logs.contains(Level::Info, kTarget, "[root-update] Running scheduled update check..."));
        // The download directory never outlives its cycle, and the lock is free again.
        EXPECT_FALSE(fs::exists(fake.download_dir));
        // The result is a temporary that is gone after this statement, so the next row can take
        // the lock.
        EXPECT_TRUE(UpdateLock::take());
    }
}

// The update script stops this service soon after it starts, so the image and its directory
// must be gone before, whatever the installer's outcome.
TEST_F(SchedulerTest, TheImageIsRemovedWhenTheInstallerReleasesItAndOnlyThen) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "script started" : "installer failed after staging");
        fake = FakeSteps{};
        fake.download_dir = root.join("tmp/.quorvanedownload-ABCDEF");
        fake.release_image = true;
        if (!succeeds) fake.install = fail(Error::other("[root-update] GUI session set changed before update launch"));
        logs.clear();
        EXPECT_EQ(cycle(), 1800s);
        // With fewer than two entries the unsigned index below would wrap around.
        ASSERT_GE(fake.ran.size(), 2u);
        EXPECT_EQ(fake.ran[fake.ran.size() - 2], "image there") << "kept until the installer is done with it";
        // Recorded inside the install step, so it shows that the callback itself removed the
        // directory. The check after the cycle would also pass if removal came only at the end.
        EXPECT_EQ(fake.ran.back(), "image gone");
        EXPECT_FALSE(fs::exists(fake.download_dir));
        // The clean-up at the end of the cycle must accept that the directory is already gone.
        EXPECT_EQ(logs.count_containing("Failed to remove temp dir"), 0u);
    }
}

// The sleep is 1800 s whether the lock is taken or refused, so the log line, the file's state and
// the recorded steps tell the cases apart. A lone "ask" in ran means the cycle stopped at the
// lock, before the update check.
TEST_F(SchedulerTest, TheLockRefusesLinksForeignOwnersAndASecondHolder) {
    const auto lock = root.join("var/run/quorvane-update.lock");
    const std::string failed = "[root-update] Update check failed: ";

    // Absent: created 0600, and a root-owned 0644 one is set to 0600.
    EXPECT_EQ(cycle(), 1800s);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::chmod(lock.c_str(), 0644);
    EXPECT_EQ(cycle(), 1800s);
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Held by another process.
    int ready[2];
    // The pipe is a handshake: the read below blocks until the child holds the lock. Otherwise the
    // cycle could run first and find the lock free.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Opened after the fork because flock belongs to the open file description; this one is
        // the child's own and conflicts with the one the cycle opens. The child then pauses,
        // keeping the lock until it is killed.
        const int fd = ::open(lock.c_str(), O_RDWR);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    logs.clear();
    EXPECT_EQ(cycle(), 1800s);
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, failed + "[root-update] another update is already running"));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    // Owned by someone else: refused and left as it was.
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    ::chmod(lock.c_str(), 0644);
    logs.clear();
    // Earlier cycles recorded their full run of steps here, which would spoil the exact comparison
    // below.
    fake.ran.clear();
    EXPECT_EQ(cycle(), 1800s);
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, failed + "[root-update] update lock is not a root-owned regular file"));
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // The root-owned file above went from 0644 to 0600, so an unchanged 0644 shows that the
    // refusal came before any mode change.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(fake.ran, std::vector<std::string>{"ask"});

    // A hard link to a root-owned file elsewhere: refused, and that file keeps its mode.
    fs::remove(lock);
    // Both names share one inode, so a mode change made through the lock path would show up here.
    // The file is regular and has the 0644 mode accepted earlier; what differs is its link count
    // of 2.
    const auto outside = root.join("outside-lock");
    testing::write_file(outside, "", 0644);
    fs::create_hard_link(outside, lock);
    logs.clear();
    fake.ran.clear();
    EXPECT_EQ(cycle(), 1800s);
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, failed + "[root-update] update lock is not a root-owned regular file"));
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(fake.ran, std::vector<std::string>{"ask"});

    // A link in its place, even to a root-owned file: the open fails.
    fs::remove(lock);
    testing::write_file(root.join("elsewhere"), "");
    fs::create_symlink(root.join("elsewhere"), lock);
    logs.clear();
    EXPECT_EQ(cycle(), 1800s);
    // This is ELOOP on Linux, which open gives when O_NOFOLLOW meets a symbolic link as the last
    // path component.
    EXPECT_EQ(logs.count_containing(failed + "Too many levels of symbolic links (os error 40)"), 1u);
    EXPECT_EQ(testing::read_file(root.join("elsewhere")), "");
}

// The second sleep is what remains of 1800 s after the marker's age: 100 s old leaves 1700 s, and
// 2000 s old leaves none. A marker 60 s in the future waits 1800 s, not 1860 s.
TEST_F(SchedulerTest, TheStartWaitsOutTheFailureMarkerOnce) {
    const auto marker = root.join("var/root/.quorvaneupdate_failed");
    const auto now = platform::SystemTime(std::chrono::seconds(1'800'000'000));
    struct Row {
        std::string name;
        // Without a value no marker is written. None is left from an earlier row either, since
        // each row ends by checking that it is gone.
        std::optional<platform::SystemTime> marker_time;
        std::vector<std::chrono::nanoseconds> sleeps;
        bool backoff_line;
    };
    const std::vector<Row> rows = {
        {"no marker", std::nullopt, {30s}, false},
        {"100 s old", now - 100s, {30s, 1700s}, true},
        {"2000 s old", now - 2000s, {30s}, false},
        {"in the future", now + 60s, {30s, 1800s}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock.set_system(now);
        if (row.marker_time) {
            testing::write_file(marker, "");
            set_mtime(marker, *row.marker_time);
        }
        logs.clear();
        platform::testing::FakeSleeper sleeper;
        start_scheduler(sleeper, clock);
        EXPECT_EQ(sleeper.sleeps(), row.sleeps);
        EXPECT_TRUE(logs.contains(Level::Info, kTarget, "[root-update] Auto-update scheduler thread started."));
        if (row.backoff_line) {
            // The back-off is the last sleep of such a row, after the fixed 30 s.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(row.sleeps.back()).count();
            EXPECT_TRUE(logs.contains(Level::Info, kTarget,
                                      fmt::format("[root-update] Previous update failed; retrying in {} seconds.", seconds)));
        } else {
            EXPECT_EQ(logs.count_containing("Previous update failed"), 0u);
        }
        // Depends on the marker having been there, not on a wait: the 2000 s row logs it without a
        // second sleep.
        EXPECT_EQ(logs.count_containing("[root-update] Previous update retry interval elapsed."), row.marker_time ? 1u : 0u);
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(SchedulerTest, AMarkerThatVanishesDuringTheBackOffIsNoWarning) {
    const auto marker = root.join("var/root/.quorvaneupdate_failed");
    testing::write_file(marker, "");
    // The marker has just been given the real current time, so the fake clock is set to match and
    // the marker counts as fresh.
    clock.set_system(std::chrono::system_clock::now());
    struct RemovingSleeper final : platform::Sleeper {
        std::string path;
        // Removing a path that no longer exists is not an error, so this can run for more than one
        // sleep.
        void sleep_for(std::chrono::nanoseconds) override { fs::remove(path); }
    } sleeper;
    sleeper.path = marker;
    start_scheduler(sleeper, clock);
    EXPECT_EQ(logs.count_containing("Failed to clear failure marker"), 0u);
    // The line belongs to a marker that the start clears itself, so it is absent when the file has
    // already gone.
    EXPECT_EQ(logs.count_containing("retry interval elapsed"), 0u);
}

// The age limit is inclusive: 1800 s goes and 1799 s stays. The fixed fake time makes that
// one-second border exact.
TEST_F(SchedulerTest, TheSweepRemovesOnlyOldRootOwnedPrivateDirectories) {
    const auto now = platform::SystemTime(std::chrono::seconds(1'800'000'000));
    clock.set_system(now);
    const auto outside = root.join("outside");
    testing::write_file(outside + "/keep", "keep");
    struct Entry {
        std::string name;
        // Negative means a modification time in the future, which the sweep must leave alone.
        std::chrono::seconds age;
        unsigned mode;
        uid_t owner;
        // For a link the mode and owner are not applied; the link itself must survive, whatever
        // its target looks like.
        bool link;
        bool removed;
    };
    // Each kept entry misses a condition: age, mode 0700, root ownership, being a real directory
    // or a full name prefix. A bare prefix with nothing after it still matches, while
    // ".quorvanemoun" is one letter and a dash short.
    const std::vector<Entry> entries = {
        {".quorvanedownload-aaaaaa", 1800s, 0700, 0, false, true},
        {".quorvanedownload-bbbbbb", 1799s, 0700, 0, false, false},
        {".quorvanedownload-cccccc", 1800s, 0755, 0, false, false},
        {".quorvanedownload-dddddd", 1800s, 0700, 65534, false, false},
        {".quorvanedownload-eeeeee", 1800s, 0700, 0, true, false},
        {".quorvanedownload-", 1800s, 0700, 0, false, true},
        {".quorvaneupdate-root-ffffff", 7200s, 0700, 0, false, true},
        {".quorvaneupdate-root-", 1800s, 0700, 0, false, true},
        {".quorvanemount-gggggg", 7200s, 0700, 0, false, true},
        {".quorvanemount-", 1800s, 0700, 0, false, true},
        {".quorvanemount-iiiiii", 1799s, 0700, 0, false, false},
        {".quorvanemount-jjjjjj", 1800s, 0755, 0, false, false},
        {".quorvanemount-kkkkkk", 1800s, 0700, 65534, false, false},
        {".quorvanemount-llllll", 1800s, 0700, 0, true, false},
        {".quorvanemoun", 7200s, 0700, 0, false, false},
        {".quorvanedownload-hhhhhh", -60s, 0700, 0, false, false},
    };
    for (const auto& e : entries) {
        const auto path = root.join("tmp/" + e.name);
        if (e.link) {
            fs::create_directory_symlink(outside, path);
        } else {
            fs::create_directory(path);
            // A link planted inside must not lead the removal out.
            fs::create_directory_symlink(outside, path + "/planted");
            ::chmod(path.c_str(), e.mode);
            ASSERT_EQ(::lchown(path.c_str(), e.owner, e.owner), 0);
        }
        // Must come last: creating the planted link updates the directory's modification time and
        // would make it look new.
        set_mtime(path, now - e.age);
    }
    sweep_stale_update_dirs(clock);
    for (const auto& e : entries) {
        // symlink_status looks at the entry itself. Following the link would report on the outside
        // directory instead.
        EXPECT_EQ(fs::exists(fs::symlink_status(root.join("tmp/" + e.name))), !e.removed) << e.name;
    }
    // Both the linked entries and the planted links lead here, so a removal that followed either
    // would delete this file.
    EXPECT_EQ(testing::read_file(outside + "/keep"), "keep");
}

// A mount point whose image is still attached shows the image's root, which may well look
// like a stale private directory: the sweep must not empty the image through it.
TEST_F(SchedulerTest, TheSweepLeavesAMountPointWhileSomethingIsMountedOnIt) {
    const auto now = platform::SystemTime(std::chrono::seconds(1'800'000'000));
    clock.set_system(now);
    const auto point = root.join("tmp/.quorvanemount-mmmmmm");
    fs::create_directory(point);
    ::chmod(point.c_str(), 0700);
    // The mode option makes the tmpfs root a 0700 directory, so apart from being a mount point it
    // fits what the sweep removes.
    if (::mount("none", point.c_str(), "tmpfs", 0, "mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Unmounts even when an assertion leaves the test early, and before the fixture is destroyed.
    // After the explicit unmount below, this second attempt simply fails and its result is
    // ignored.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{point};
    testing::write_file(point + "/Quorvane.app", "image");
    // Set after the file is written, since that updates the directory's time. While mounted, the
    // path reaches the tmpfs root and not the directory underneath.
    set_mtime(point, now - 7200s);
    sweep_stale_update_dirs(clock);
    EXPECT_EQ(testing::read_file(point + "/Quorvane.app"), "image");
    // The mount point must be passed over quietly, not tried and reported as a failed removal.
    EXPECT_EQ(logs.count_containing("Failed to remove stale temp dir"), 0u);

    // Detached, the same directory goes.
    ASSERT_EQ(::umount2(point.c_str(), 0), 0);
    // The path now shows the underlying directory, whose time the earlier call did not touch, so
    // it has to be aged separately.
    set_mtime(point, now - 7200s);
    sweep_stale_update_dirs(clock);
    EXPECT_FALSE(fs::exists(point));
}

}  // namespace
}  // namespace updater
