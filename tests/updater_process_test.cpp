// Whole update cycles on this machine: the test build of the service runs under the stand-in
// launchd from an installed stand-in bundle, asks a loopback HTTPS update server, downloads a
// signed image, stages and verifies it, and its update script swaps the bundle, or rolls back.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "libs/platform/bundle_signature.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "src/platform/macos.hpp"
#include "src/platform/macos/installer.hpp"
#include "tests/http_test_support.hpp"
#include "tests/ipc_test_support.hpp"
#include "tests/release_signing_key.hpp"
#include "tests/service_process_support.hpp"
#include "tests/updater_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_testing::ChildProcess;
using service_testing::copy_executable;
using updater::testing::entries_with_prefix;
using updater::testing::read_file;
using updater::testing::write_file;

constexpr std::string_view kDmgPath = "/quorvane/quorvane/releases/download/1.5.1/quorvane-1.5.1-aarch64.dmg";

// Waits for a condition the processes bring about; the limit only keeps a broken run from
// hanging the suite.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 120s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// The service's update cycle against a world of its own.
class UpdateCycleTest : public ::testing::Test {
protected:
    UpdateCycleTest() {
        // An installation made here trusts what the test build of the service trusts.
        auto s = updater::settings();
        s.update_signing_public_key = service_testing::release_signing_key().public_key();
        updater::set_settings(s);
        write_bundle(root.join("old/Quorvane.app"), "1.5.0", {});
        fs::rename(root.join("old/Quorvane.app"), root.installed_bundle());
        // Stored in this root's file: the records start afresh with the root (UpdaterRoot).
        zelq_common::config::set_option("allow-auto-update", "Y");
        ChildProcess plists(root.installed_bundle() + "/Contents/MacOS/service", {"--write-plists"}, environment());
        EXPECT_EQ(plists.wait(), 0) << plists.standard_error();
    }

    // Nothing the test started outlives it: a script still running (a failed test) goes with
    // its process group, then every job of every domain.
    void TearDown() override {
        for (const auto& pid : script_pids()) ::kill(-pid, SIGKILL);
        stop_all_jobs();
        EXPECT_TRUE(eventually([&] { return processes_of_the_root().empty(); }))
            << "still running: " << fmt::format("{}", fmt::join(processes_of_the_root(), "; "));
    }

    // Every job the stand-in launchctl holds, in whichever domain it was loaded.
    void stop_all_jobs() {
        const auto jobs = root.join("tools/state/jobs");
        if (!fs::exists(jobs)) return;
        std::vector<std::string> targets;
        for (const auto& entry : fs::recursive_directory_iterator(jobs))
            if (entry.is_regular_file()) targets.push_back(fs::relative(entry.path(), jobs).string());
        for (const auto& target : targets) launchctl({"bootout", target});
    }

    // The command lines of the processes that run something of this root: a daemon, an agent,
    // a keeper of the stand-in launchctl, a script.
    std::vector<std::string> processes_of_the_root() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            auto cmdline = read_file(entry.path().string() + "/cmdline");
            if (cmdline.find(root.path()) == std::string::npos) continue;
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            found.push_back(name + ": " + cmdline);
        }
        return found;
    }

    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"QV_TEST_ROOT", root.path()},
                {"QV_TEST_TOOLS", root.tools()},
                {"QV_TEST_CA_FILE", server.certificates().ca_file},
                {"QV_TEST_UPDATE_PORT", std::to_string(server.port())}};
    }

    int launchctl(const std::vector<std::string>& args) {
        ChildProcess tool(root.tools() + "/launchctl", args, environment());
        return tool.wait().value_or(-1);
    }

    // A bundle of the test build of the service and the stand-in agent; `service` replaces
    // the service executable with a script that runs the real one as service-real.
    void write_bundle(const std::string& dir, const std::string& version, std::map<std::string, std::string> extra,
                      std::optional<std::string> service_script = std::nullopt) {
        updater::testing::BundleFiles files;
        files.files = std::move(extra);
        files.files["Contents/Info.plist"] = updater::testing::info_plist(version);
        updater::testing::write_bundle(dir, files, std::nullopt);
        copy_executable(QV_TEST_SERVICE_BINARY, dir + "/Contents/MacOS/" + (service_script ? "service-real" : "service"));
        if (service_script) write_file(dir + "/Contents/MacOS/service", "#!/bin/sh\n" + *service_script, 0755);
        copy_executable(ipc::testing::helper_path("Quorvane"), dir + "/Contents/MacOS/Quorvane");
        ASSERT_TRUE(platform::sign_bundle(dir, service_testing::release_signing_key().secret_key()));
    }

    // The release 1.5.1, whose service reports that version. A `foreign` one, with a framework
    // and its link, is packed as a careless or hostile release host might: every entry owned
    // by uid 65534 and writable by group and others, and signed so.
    void publish(std::optional<std::string> service_script = std::nullopt, bool foreign = false) {
        const auto bundle = root.join("release/Quorvane.app");
        write_bundle(bundle, "1.5.1", {{"Contents/Resources/test-version", "1.5.1"}}, service_script);
        if (foreign) {
            const auto framework = bundle + "/Contents/Frameworks/Kit.framework/Versions";
            write_file(framework + "/A/Kit", "kit");
            fs::create_directory_symlink("A", framework + "/Current");
            std::vector<fs::path> entries{bundle};
            for (const auto& entry : fs::recursive_directory_iterator(bundle)) entries.push_back(entry.path());
            for (const auto& entry : entries) {
                struct stat st {};
                ASSERT_EQ(::lstat(entry.c_str(), &st), 0) << entry;
                if (!S_ISLNK(st.st_mode)) ::chmod(entry.c_str(), (st.st_mode & 07777) | 022);
            }
            ASSERT_TRUE(platform::sign_bundle(bundle, service_testing::release_signing_key().secret_key()));
            for (const auto& entry : entries) ASSERT_EQ(::lchown(entry.c_str(), kForeignUid, kForeignUid), 0) << entry;
        }
        updater::testing::pack_image(bundle, root.join("release.dmg"));
        std::lock_guard guard(lock);
        image = read_file(root.join("release.dmg"));
    }

    zelqs_http::testing::CannedResponse answer(const zelqs_http::testing::ReceivedRequest& request) {
        if (request.method == "POST" && request.target == "/version/latest")
            return zelqs_http::testing::respond(
                200, R"({"url":"https://code.quorvane.test/quorvane/quorvane/releases/tag/1.5.1"})");
        std::lock_guard guard(lock);
        if (request.target == kDmgPath && !image.empty()) return zelqs_http::testing::respond(200, image);
        return zelqs_http::testing::respond(404);
    }

    void start() {
        ASSERT_EQ(launchctl({"load", "-w", root.join("Library/LaunchDaemons/com.tovelin.Quorvane_service.plist")}), 0);
        ASSERT_EQ(launchctl({"load", "-w", "-S", "LoginWindow", root.join("Library/LaunchAgents/com.tovelin.Quorvane_server.plist")}), 0);
    }

    // A real SyncConfig from the bundle's own peer program to the daemon's socket.
    bool serving() {
        ChildProcess peer(root.installed_bundle() + "/Contents/MacOS/Quorvane",
                          {"send", root.join("tmp/Quorvane-service/ipc_service"), R"({"t":"SyncConfig"})"});
        return peer.wait(20s) == 0 && peer.standard_output().starts_with(R"({"t":"SyncConfig","c":[)");
    }

    std::optional<int> daemon_pid() { return job_pid("system/com.tovelin.Quorvane_service"); }

    // The pid the stand-in launchctl shows for "<domain>/<label>".
    std::optional<int> job_pid(const std::string& target) {
        ChildProcess listing(root.tools() + "/launchctl", {"print", target}, environment());
        if (listing.wait() != 0) return std::nullopt;
        const auto& text = listing.standard_output();
        const auto at = text.find("pid = ");
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(text.substr(at + 6));
    }

    bool installed_is_new() const { return fs::exists(root.installed_bundle() + "/Contents/Resources/test-version"); }
    std::vector<std::string> tmp_dirs() const { return entries_with_prefix(root.join("tmp"), ".quorvaneupdate-root-"); }
    std::string script_log() const {
        const auto dirs = tmp_dirs();
        return dirs.empty() ? std::string() : read_file(dirs.front() + "/quorvane_root_update.log");
    }
    bool marker_present() const { return fs::exists(root.join("var/root/.quorvaneupdate_failed")); }

    std::string service_log() const {
        std::string text;
        const auto dir = root.join("home/Library/Logs");
        if (!fs::exists(dir)) return text;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file()) text += read_file(entry.path().string());
        return text;
    }

    // What a failure report needs: the service's log, the stand-ins' calls, the script's log.
    std::string everything_logged() const {
        return "service:\n" + service_log() + "\nstand-in calls:\n" + root.calls() + "\nscript:\n" + script_log();
    }

    // The update scripts of this root that are running.
    std::vector<pid_t> script_pids() const {
        std::vector<pid_t> pids;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto cmdline = read_file(entry.path().string() + "/cmdline");
            if (cmdline.find("quorvane_update.sh") != std::string::npos && cmdline.find(root.path()) != std::string::npos)
                pids.push_back(std::stoi(name));
        }
        return pids;
    }

    // What the stand-in mv recorded: each move with every entry it moved, as it was then.
    struct Move {
        std::string from;
        std::string to;
        std::vector<std::string> entries;  // "<uid> <mode> <type> <path>"
    };
    std::vector<Move> moves() const {
        std::vector<Move> found;
        std::istringstream log(read_file(root.join("tools/state/moves.log")));
        for (std::string line; std::getline(log, line);) {
            if (line.starts_with("mv ")) {
                const auto blank = line.find(' ', 3);
                found.push_back({line.substr(3, blank - 3), line.substr(blank + 1), {}});
            } else if (!found.empty()) {
                found.back().entries.push_back(line);
            }
        }
        return found;
    }

    // The script is done with the rollback's last line `verdict`, `line` logged on the way,
    // and the marker set.
    void expect_rollback_ended(const std::string& verdict, const std::string& line) {
        ASSERT_TRUE(eventually([&] { return script_log().find(verdict) != std::string::npos && script_pids().empty(); }))
            << everything_logged();
        EXPECT_NE(script_log().find(line), std::string::npos) << script_log();
        EXPECT_TRUE(marker_present());
    }

    // Rolled back: the old bundle is in place and served.
    void expect_rolled_back(const std::string& abort_line) {
        expect_rollback_ended("[root-update] Rollback daemon and agents verified healthy", abort_line);
        if (HasFatalFailure()) return;
        EXPECT_FALSE(installed_is_new());
        EXPECT_FALSE(fs::exists(root.installed_bundle() + ".bak"));
        EXPECT_TRUE(serving());
    }

    // Whatever the rollback could not put back stays where it is.
    void expect_restoration_failed(const std::string& line) {
        expect_rollback_ended("[root-update] CRITICAL: rollback restoration failed", line);
    }

    static constexpr uid_t kForeignUid = 65534;

    updater::testing::UpdaterRoot root;
    std::mutex lock;
    std::string image;
    updater::testing::ProductServer server{root, [this](const zelqs_http::testing::ReceivedRequest& r) { return answer(r); }};
};

TEST_F(UpdateCycleTest, OneCycleInstallsTheSignedReleaseAndTheNewDaemonServes) {
    publish();
    // The application's GUI, open for the login window's user: a program of the old bundle
    // named like the application that is not the agent.
    const auto gui = root.installed_bundle() + "/Contents/Helpers/Quorvane";
    copy_executable("/bin/sleep", gui);
    ChildProcess app(gui, {"600"});
    start();
    ASSERT_TRUE(eventually([&] { return serving(); }));
    const auto old_pid = daemon_pid();
    ASSERT_TRUE(eventually([&] {
        (void)app.wait(0ms);  // reaped once the script stops it
        return installed_is_new() && tmp_dirs().empty() && script_pids().empty();
    })) << everything_logged();
    // Stopped before the swap, opened again for its user after the commit, once.
    EXPECT_EQ(app.wait(0ms), 128 + SIGKILL);
    const auto calls = root.calls();
    const auto reopened = calls.find("\nasuser 0 open -a " + root.installed_bundle() + "\n");
    EXPECT_NE(reopened, std::string::npos) << calls;
    EXPECT_EQ(calls.find("asuser", reopened + 2), std::string::npos) << calls;
    EXPECT_TRUE(eventually([&] { return serving(); }));
    EXPECT_NE(daemon_pid(), old_pid);
    EXPECT_FALSE(fs::exists(root.installed_bundle() + ".bak"));
    EXPECT_FALSE(fs::exists(root.installed_bundle() + ".failed-update"));
    EXPECT_FALSE(marker_present());
    EXPECT_TRUE(entries_with_prefix(root.join("tmp"), ".quorvanedownload-").empty());
    EXPECT_TRUE(entries_with_prefix(root.join("tmp"), ".quorvanemount-").empty());
    // The new daemon is the 1.5.1 build: its own first check finds nothing newer.
    EXPECT_TRUE(eventually([&] { return service_log().find("[root-update] No update available.") != std::string::npos; }))
        << everything_logged();
    struct stat st {};
    ASSERT_EQ(::stat((root.installed_bundle() + "/Contents/MacOS/service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
}

// A racer of the release's owner, trying all through the cycle to put its own file at the
// installed service executable, or to open that one for writing. Its tries and wins.
constexpr std::string_view kRacer = R"(
import os, sys
bundle, stop, evil = sys.argv[1], sys.argv[2], sys.argv[3]
target = os.path.join(bundle, "Contents/MacOS/service")
tries = wins = 0
print("ready", flush=True)
while not os.path.exists(stop):
    tries += 1
    try:
        with open(evil, "w") as f:
            f.write("#!/bin/sh\necho owned\n")
        os.rename(evil, target)
        wins += 1
    except OSError:
        pass
    try:
        os.close(os.open(target, os.O_WRONLY))
        wins += 1
    except OSError:
        pass
print(tries, wins, flush=True)
)";

TEST_F(UpdateCycleTest, AReleaseOfAnotherOwnerIsRootsAndClosedBeforeItIsInPlace) {
    publish(std::nullopt, true);
    const auto stop = root.join("tmp/racer-stop");
    ipc::testing::BackgroundProgram racer(
        {"/usr/bin/python3", "-c", std::string(kRacer), root.installed_bundle(), stop, root.join("tmp/racer-evil")},
        kForeignUid);
    ASSERT_EQ(racer.read_line(), "ready");
    start();
    ASSERT_TRUE(eventually([&] { return installed_is_new() && tmp_dirs().empty() && script_pids().empty(); }))
        << everything_logged();
    write_file(stop, "");
    const auto result = racer.read_line();
    ASSERT_TRUE(result);
    const auto blank = result->find(' ');
    EXPECT_GT(std::stoll(result->substr(0, blank)), 0);
    EXPECT_EQ(result->substr(blank + 1), "0") << "tries and wins: " << *result;
    EXPECT_EQ(read_file(root.installed_bundle() + "/Contents/MacOS/service"), read_file(QV_TEST_SERVICE_BINARY));

    // Whatever came to the installed path was root's and closed to others as it came.
    std::size_t arrivals = 0;
    for (const auto& move : moves()) {
        if (move.to != root.installed_bundle()) continue;
        ++arrivals;
        for (const auto& entry : move.entries) {
            std::istringstream fields(entry);
            std::string uid, mode, type;
            fields >> uid >> mode >> type;
            EXPECT_EQ(uid, "0") << entry;
            if (type != "l") {
                EXPECT_EQ(std::stoul(mode, nullptr, 8) & 022, 0u) << entry;
            }
        }
    }
    EXPECT_EQ(arrivals, 1u) << read_file(root.join("tools/state/moves.log"));
    for (const auto& entry : fs::recursive_directory_iterator(root.installed_bundle())) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
        }
    }
    EXPECT_TRUE(eventually([&] { return serving(); }));
}

// A staging copy that is still not root's alone after its hardening (a chown or a chmod
// that did nothing) is refused before anything of it moves or runs.
class LooseStagingCopy : public UpdateCycleTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LooseStagingCopy, IsRefusedBeforeTheSwap) {
    write_file(root.tools() + "/" + GetParam(), "#!/bin/sh\nexit 0\n", 0755);
    publish(std::nullopt, true);
    start();
    expect_rolled_back("[root-update] staged bundle hardening failed, aborting");
    for (const auto& move : moves()) EXPECT_NE(move.to, root.installed_bundle()) << move.from;
    ASSERT_EQ(tmp_dirs().size(), 1u);
    EXPECT_FALSE(fs::exists(tmp_dirs().front() + "/staged.app"));
}

INSTANTIATE_TEST_SUITE_P(UpdateCycle, LooseStagingCopy, ::testing::Values("chown", "chmod"));

// A user logged in at the console rather than the login window: the agent runs as that user
// in the user's gui/ domain, and the user's application is open.
TEST_F(UpdateCycleTest, AGuiUsersApplicationAndAgentAreStoppedAndReopened) {
    const std::string uid = std::to_string(kForeignUid);
    const std::string agent = "gui/" + uid + "/com.tovelin.Quorvane_server";
    root.set_state("who", "nobody   console      2026-01-01 09:00\n");
    root.set_state("users", "nobody " + uid + "\n");
    root.set_state("gui_uids", uid);
    ASSERT_EQ(::chown(root.join("dev/console").c_str(), kForeignUid, 0), 0);
    publish();
    const auto gui = root.installed_bundle() + "/Contents/Helpers/Quorvane";
    copy_executable("/bin/sleep", gui);
    ChildProcess app("/usr/bin/setpriv", {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", gui, "600"});
    ASSERT_EQ(launchctl({"load", "-w", root.join("Library/LaunchDaemons/com.tovelin.Quorvane_service.plist")}), 0);
    ASSERT_EQ(launchctl({"bootstrap", "gui/" + uid, root.join("Library/LaunchAgents/com.tovelin.Quorvane_server.plist")}), 0);
    const auto old_agent = job_pid(agent);
    ASSERT_TRUE(old_agent);
    // The agent is known in its own domain only.
    for (const auto* other : {"system/", "user/", "login/100008/"}) {
        const std::string target = std::string(other) + (std::string_view(other) == "user/" ? uid + "/" : "") +
                                   "com.tovelin.Quorvane_server";
        EXPECT_NE(launchctl({"print", target}), 0) << target;
    }
    ASSERT_TRUE(eventually([&] { return serving(); }));

    ASSERT_TRUE(eventually([&] {
        (void)app.wait(0ms);
        return installed_is_new() && tmp_dirs().empty() && script_pids().empty();
    })) << everything_logged();
    EXPECT_EQ(app.wait(0ms), 128 + SIGKILL);
    const auto calls = root.calls();
    const auto reopened = calls.find("\nasuser " + uid + " open -a " + root.installed_bundle() + "\n");
    EXPECT_NE(reopened, std::string::npos) << calls;
    EXPECT_EQ(calls.find("asuser", reopened + 2), std::string::npos) << calls;
    EXPECT_EQ(calls.find("asuser 0 "), std::string::npos) << calls;
    // A new agent, of the new bundle, as that user in that user's domain.
    const auto new_agent = job_pid(agent);
    ASSERT_TRUE(new_agent) << everything_logged();
    EXPECT_NE(new_agent, old_agent);
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(*new_agent)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kForeignUid);
    EXPECT_NE(read_file("/proc/" + std::to_string(*new_agent) + "/cmdline").find(root.installed_bundle()), std::string::npos);
    EXPECT_TRUE(eventually([&] { return serving(); }));
}

TEST_F(UpdateCycleTest, AFailingWritePlistsRollsBack) {
    publish(R"([ "$1" = --write-plists ] && exit 1
exec "$0-real" "$@"
)");
    start();
    expect_rolled_back("[root-update] CRITICAL: new binary failed to write plists");
}

TEST_F(UpdateCycleTest, AHangingWritePlistsIsStoppedAndRolledBack) {
    publish(R"([ "$1" = --write-plists ] && exec sleep 600
exec "$0-real" "$@"
)");
    start();
    expect_rolled_back("[root-update] CRITICAL: new binary failed to write plists");
}

TEST_F(UpdateCycleTest, ANewDaemonThatNeverListensRollsBack) {
    publish(R"([ "$1" = --write-plists ] && exec "$0-real" "$@"
exec sleep 600
)");
    start();
    expect_rolled_back("[root-update] CRITICAL: daemon failed readiness check, restoring");
}

TEST_F(UpdateCycleTest, ALeftoverStagingCopyAbortsBeforeTheBundleIsTouched) {
    root.set_state("plant-staged");
    publish();
    start();
    expect_rolled_back("[root-update] staged bundle path already exists, aborting");
}

TEST_F(UpdateCycleTest, AnOccupiedFailedUpdatePathKeepsEveryBundle) {
    publish(R"([ "$1" = --write-plists ] && exec "$0-real" "$@"
mkdir -p "$QV_TEST_ROOT/Applications/Quorvane.app.failed-update"
exec sleep 600
)");
    start();
    expect_restoration_failed("[root-update] CRITICAL: could not vacate failed bundle safely");
    // Nothing was deleted: the old bundle waits at .bak, the new one at the installed path.
    EXPECT_TRUE(fs::is_regular_file(root.installed_bundle() + ".bak/Contents/MacOS/service"));
    EXPECT_FALSE(fs::exists(root.installed_bundle() + ".bak/Contents/Resources/test-version"));
    EXPECT_TRUE(installed_is_new());
}

// A backup that became a link is no bundle to restore: it stays a link, and the new bundle
// stays at the installed path.
TEST_F(UpdateCycleTest, ABackupThatIsALinkIsNeverRestored) {
    publish(R"([ "$1" = --write-plists ] && exec "$0-real" "$@"
b="$QV_TEST_ROOT/Applications/Quorvane.app.bak"
if [ -d "$b" ] && [ ! -L "$b" ]; then /bin/mv "$b" "$b-moved" && ln -s "$b-moved" "$b"; fi
exec sleep 600
)");
    start();
    expect_restoration_failed("[root-update] CRITICAL: valid application backup is unavailable");
    EXPECT_TRUE(fs::is_symlink(root.installed_bundle() + ".bak"));
    EXPECT_TRUE(fs::is_regular_file(root.installed_bundle() + ".bak-moved/Contents/MacOS/service"));
    EXPECT_FALSE(fs::exists(root.installed_bundle() + ".bak-moved/Contents/Resources/test-version"));
    EXPECT_TRUE(installed_is_new());
    EXPECT_FALSE(fs::exists(root.installed_bundle() + ".failed-update"));
}

// The backup cannot move back: the failed bundle returns to the installed path rather than
// leave it empty, and the old one waits at .bak.
TEST_F(UpdateCycleTest, ABackupThatCannotMoveBackLeavesBothBundles) {
    root.set_state("refuse-mv", root.installed_bundle() + ".bak");
    publish(R"([ "$1" = --write-plists ] && exec "$0-real" "$@"
exec sleep 600
)");
    start();
    expect_restoration_failed("[root-update] CRITICAL: failed to restore application bundle");
    EXPECT_TRUE(installed_is_new());
    EXPECT_TRUE(fs::is_regular_file(root.installed_bundle() + ".bak/Contents/MacOS/service"));
    EXPECT_FALSE(fs::exists(root.installed_bundle() + ".bak/Contents/Resources/test-version"));
    EXPECT_FALSE(fs::exists(root.installed_bundle() + ".failed-update"));
}

// Killed at a point of the transaction, the script leaves a working bundle at the installed
// path, or one at the recovery path that the next installation refuses to go past.
TEST_F(UpdateCycleTest, AKilledScriptNeverLeavesNoBundle) {
    struct Point {
        std::string name;
        std::function<bool()> reached;
    };
    const std::vector<Point> points = {
        {"daemon stopped", [&] { return !script_pids().empty() && !daemon_pid(); }},
        {"bundle swapped", [&] { return fs::exists(root.installed_bundle() + ".bak"); }},
        {"new property lists written", [&] { return script_log().find("Plist definitions written") != std::string::npos; }},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        stop_all_jobs();
        fs::remove_all(root.installed_bundle());
        fs::remove_all(root.installed_bundle() + ".bak");
        for (const auto& dir : tmp_dirs()) fs::remove_all(dir);
        write_bundle(root.join("old/Quorvane.app"), "1.5.0", {});
        fs::rename(root.join("old/Quorvane.app"), root.installed_bundle());
        // The new daemon never listens, so the script stays long in its transaction.
        publish(R"([ "$1" = --write-plists ] && exec "$0-real" "$@"
exec sleep 600
)");
        start();
        ASSERT_TRUE(eventually(point.reached)) << script_log();
        for (const auto pid : script_pids()) ::kill(pid, SIGKILL);
        ASSERT_TRUE(eventually([&] { return script_pids().empty(); }));

        const bool installed = fs::is_regular_file(root.installed_bundle() + "/Contents/MacOS/service");
        const bool backup = fs::is_regular_file(root.installed_bundle() + ".bak/Contents/MacOS/service");
        EXPECT_TRUE(installed || backup);
        if (backup) {
            platform::macos::InstallerHooks hooks{[] { return true; }, [] { return std::vector<std::uint32_t>{0}; },
                                                  &platform::real_sleeper(), {}};
            auto again = platform::macos::install_update_from_dmg(root.join("release.dmg"), "1.5.1", hooks);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().text(), "[root-update] stale application recovery path requires inspection: " +
                                                root.installed_bundle() + ".bak");
        }
    }
}

// The thread as the operating system names it: the longest prefix of "quorvane-auto-update"
// that Linux allows.
TEST(UpdaterThread, TheOperatingSystemKnowsItByItsName) {
    auto s = updater::settings();
    s.start_delay = std::chrono::hours(1);
    updater::set_settings(s);
    platform::macos::start_updater_thread();
    EXPECT_TRUE(eventually(
        [] {
            for (const auto& task : fs::directory_iterator("/proc/self/task"))
                if (read_file(task.path().string() + "/comm") == "quorvane-auto-u\n") return true;
            return false;
        },
        20s));
}

TEST(UpdaterThread, AFailedStartIsLoggedOnceAndTheServiceStillServes) {
    updater::testing::UpdaterRoot root;
    const auto macos = root.installed_bundle() + "/Contents/MacOS";
    copy_executable(QV_TEST_SERVICE_BINARY, macos + "/service");
    copy_executable(ipc::testing::helper_path("Quorvane"), macos + "/Quorvane");
    ChildProcess service(macos + "/service", {}, {{"QV_TEST_ROOT", root.path()}, {"QV_TEST_UPDATER_THREAD_FAILS", "1"}});
    ASSERT_TRUE(eventually([&] {
        ChildProcess peer(macos + "/Quorvane", {"send", root.join("tmp/Quorvane-service/ipc_service"), R"({"t":"SyncConfig"})"});
        return peer.wait(20s) == 0;
    }, 60s));
    std::string log;
    for (const auto& entry : fs::recursive_directory_iterator(root.join("home/Library/Logs")))
        if (entry.is_regular_file()) log += read_file(entry.path().string());
    const std::string line = "[root-update] Failed to start scheduler thread: Resource temporarily unavailable (os error 11)";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
    EXPECT_EQ(log.find("Auto-update scheduler thread started"), std::string::npos);
    service.stop();
}

}  // namespace
