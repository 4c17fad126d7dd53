/*
 * Runs the macOS update installer against a throwaway directory tree and checks what it reports,
 * what it leaves on disk and what it starts. A world object builds the tree, replaces the
 * installer's questions about sessions, users and time with scripted answers, packs an update
 * image and hands it to the installer. One table drives the failing runs, and single tests cover
 * signature order, version blanks, an attach that cannot start and the full success path. The last
 * test skips the image and calls the bundle walk directly on unpacked trees to pin down which
 * links and file types it accepts.
 */
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/platform/bundle_signature.hpp"
#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "src/platform/macos/installer.hpp"
#include "tests/updater_test_support.hpp"

namespace platform::macos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::testing::BundleFiles;
using updater::testing::entries_with_prefix;
using updater::testing::minimal_bundle;
using updater::testing::read_file;
using updater::testing::UpdaterRoot;
using updater::testing::write_file;

// One installation in a fresh root: an installed bundle and its property lists, an image of a
// signed 1.5.1 bundle, users that are never busy, and a stand-in bash that records what it
// was asked to run.
class InstallerWorld {
public:
    // The hooks set here capture this object and point at its sleeper, so a world has to stay
    // where it was built: a copy or a move would leave them referring to the old one.
    InstallerWorld() {
        updater::testing::write_bundle(root.installed_bundle(), minimal_bundle("1.5.0"));
        write_file(daemon_plist(), "daemon plist\n");
        write_file(agent_plist(), "agent plist\n");
        // The record appears whole, so that a test that sees it can read it at once.
        write_file(root.tools() + "/bash",
                   "#!/bin/sh\nstate=\"$(dirname \"$0\")/state\"\n"
                   "printf '%s\\n' \"$@\" > \"$state/started.part\" && /bin/mv \"$state/started.part\" \"$state/started\"\n",
                   0755);
        // The paths are read, changed in one field and set again as a whole, so the other tools
        // keep the locations they had. A test may point bash elsewhere later, as the row with an
        // absent bash does.
        auto p = platform::paths();
        p.bash = root.tools() + "/bash";
        platform::set_paths(p);
        image_bundle = minimal_bundle("1.5.1");
        // The count goes up before the comparison, so questions are numbered from 1. With busy_at
        // = 2 the first call compares 2 with 1 and answers idle, the second compares 2 with 2 and
        // answers busy. The default 0 never equals a count, so nobody is ever busy.
        hooks.has_no_active_conns = [this] {
            ++questions;
            return busy_at != questions;
        };
        // Only the second listing can differ: with users_change set, the first call gives {0}, the
        // second {0, 501} and a third would give {0} again. The installer compares the two
        // listings, which is how a login between them is played.
        hooks.session_users = [this] {
            ++user_lists;
            return user_lists == 2 && users_change ? std::vector<std::uint32_t>{0, 501} : std::vector<std::uint32_t>{0};
        };
        // The installer's pause goes to a sleeper that records the requested time, so the success
        // test can check its length.
        hooks.sleeper = &sleeper;
    }

    std::string daemon_plist() const { return root.join("Library/LaunchDaemons/com.tovelin.Quorvane_service.plist"); }
    std::string agent_plist() const { return root.join("Library/LaunchAgents/com.tovelin.Quorvane_server.plist"); }
    std::string image() const { return root.join("update.dmg"); }

    // Packs the image (signed unless told otherwise) and runs the installer.
    Result<void> install(std::optional<std::uint8_t> seed = updater::testing::kUpdateKeySeed,
                         const std::function<void(const std::string&)>& after_signing = {}) {
        // The source bundle lies apart from the installed one, so preparing an image leaves the
        // installed bundle as the constructor wrote it.
        const auto source = root.join("image/Quorvane.app");
        // A seed selects the signing key, and no seed leaves the bundle without a signature.
        updater::testing::write_bundle(source, image_bundle, seed);
        // This has to come between signing and packing: whatever the callback changes reaches the
        // image but is not covered by the signature, which is the state the tampering rows need.
        if (after_signing) after_signing(source);
        updater::testing::pack_image(source, image());
        return install_update_from_dmg(image(), expected_version, hooks);
    }

    // Leftovers are found by the name prefix in this root's own tmp, so each test counts only what
    // its own run left behind.
    std::vector<std::string> tmp_dirs() const { return entries_with_prefix(root.join("tmp"), ".quorvaneupdate-root-"); }
    std::vector<std::string> mount_points() const { return entries_with_prefix(root.join("tmp"), ".quorvanemount-"); }

    // Declared first, so it is built before the other members and destroyed after them.
    UpdaterRoot root;
    // Tests edit this description before calling install(), which writes and signs it. A change
    // made here is therefore covered by the signature, unlike one made through after_signing.
    BundleFiles image_bundle;
    std::string expected_version = "1.5.1";
    InstallerHooks hooks;
    platform::testing::FakeSleeper sleeper;
    // A complete run asks four times, so busy_at values 1 to 4 reach each check in turn. A new
    // check in the installer shifts these numbers, and with them the rows that use them.
    int questions = 0;
    int busy_at = 0;  // the question (1-based) answered with an active session
    int user_lists = 0;
    bool users_change = false;
};

TEST(Installer, EveryFailureHasItsTextAndLeavesTmpAsItShould) {
    // One failing run: arrange changes the world, run installs, and the remaining fields say what
    // has to be seen afterwards.
    struct Row {
        std::string name;
        std::function<void(InstallerWorld&)> arrange;
        std::string error;  // a regular expression over the error text
        // True means the staging directory is still there after the failure, false that it was
        // created and removed again. The loop expects no directory for both false and none.
        std::optional<bool> tmp_stays;  // none: never created
        // Most rows need only the plain call. Those that vary the signature or alter the signed
        // bundle bring their own.
        std::function<Result<void>(InstallerWorld&)> run = [](InstallerWorld& w) { return w.install(); };
    };
    // Takes a pointer to a member of Paths, so one helper can redirect any tool while the rest
    // keep their values.
    auto set_path = [](auto member, std::string value) {
        auto p = platform::paths();
        p.*member = std::move(value);
        platform::set_paths(p);
    };
    const std::vector<Row> rows = {
        {"unsafe name", [](InstallerWorld&) { zelq_common::config::APP_NAME->set("Quor vane"); },
         R"(\[root-update\] unsafe application name)", std::nullopt},
        {"mktemp cannot start", [&](InstallerWorld& w) { set_path(&platform::Paths::mktemp, w.root.join("absent")); },
         R"(No such file or directory \(os error 2\))", std::nullopt},
        {"mktemp prints nothing",
         [&](InstallerWorld& w) {
             write_file(w.root.tools() + "/mktemp", "#!/bin/sh\necho '  '\n", 0755);
             set_path(&platform::Paths::mktemp, w.root.tools() + "/mktemp");
         },
         R"(\[root-update\] Failed to create temp directory)", std::nullopt},
        {"mktemp prints no UTF-8",
         [&](InstallerWorld& w) {
             // The shell's printf turns the octal escape into the single byte 0xFF, which can
             // never occur in UTF-8. That is why the expected text blames one byte at index 0.
             write_file(w.root.tools() + "/mktemp", "#!/bin/sh\nprintf '\\377'\n", 0755);
             set_path(&platform::Paths::mktemp, w.root.tools() + "/mktemp");
         },
         R"(\[root-update\] mktemp output error: invalid utf-8 sequence of 1 bytes from index 0)", std::nullopt},
        {"busy at once", [](InstallerWorld& w) { w.busy_at = 1; },
         R"(\[root-update\] Active session detected, deferring update\.)", true},
        {"attach fails", [](InstallerWorld& w) { w.root.set_state("refuse-attach"); },
         R"(Failed to attach DMG image at .*/update\.dmg: ExitStatus \{ code: 1 \})", true},
        {"copy fails", [](InstallerWorld& w) { w.root.set_state("refuse-ditto"); },
         R"(Failed to copy application from .*/\.quorvanemount-\w{6}/Quorvane\.app to .*/\.quorvaneupdate-root-\w{6}/Quorvane\.app: ExitStatus \{ code: 1 \})",
         true},
        {"link in the bundle", [](InstallerWorld& w) { w.image_bundle.links["Contents/Resources/escape"] = "/etc"; },
         R"(\[root-update\] symlink in update bundle: .*/Quorvane\.app/Contents/Resources/escape)", true},
        {"unsigned", [](InstallerWorld&) {}, R"(\[root-update\] staged bundle signature check failed: no signature at .*)",
         false, [](InstallerWorld& w) { return w.install(std::nullopt); }},
        {"foreign signer", [](InstallerWorld&) {},
         R"(\[root-update\] staged bundle signature check failed: the signature does not verify with the trusted key)",
         false, [](InstallerWorld& w) { return w.install(7); }},
        {"tampered after signing", [](InstallerWorld&) {},
         R"(\[root-update\] staged bundle signature check failed: the bundle's contents differ from what was signed)",
         false,
         [](InstallerWorld& w) {
             return w.install(updater::testing::kUpdateKeySeed, [](const std::string& bundle) {
                 write_file(bundle + "/Contents/MacOS/service", "#!/bin/sh\necho owned\n", 0755);
             });
         }},
        {"signature file over its bound", [](InstallerWorld&) {},
         R"(\[root-update\] staged bundle signature check failed: signature file too large)", false,
         [](InstallerWorld& w) {
             return w.install(updater::testing::kUpdateKeySeed, [](const std::string& bundle) {
                 // One byte past the limit is the smallest size that must be refused. The expected
                 // error is about size, not about a signature that fails to verify, so the bound
                 // is applied first.
                 fs::resize_file(bundle + "/" + std::string(platform::kBundleSignaturePath),
                                 platform::kMaxSignatureFileSize + 1);
             });
         }},
        {"file added after signing", [](InstallerWorld&) {},
         R"(\[root-update\] staged bundle signature check failed: the bundle's contents differ from what was signed)",
         false,
         [](InstallerWorld& w) {
             // Every signed file is left untouched here. The addition alone has to count as a
             // difference, so the signature must cover the set of files and not just the contents
             // of those it knows.
             return w.install(updater::testing::kUpdateKeySeed,
                              [](const std::string& bundle) { write_file(bundle + "/Contents/MacOS/extra", "x"); });
         }},
        {"no version key", [](InstallerWorld& w) { w.image_bundle.files["Contents/Info.plist"] = "<plist><dict/></plist>"; },
         R"(\[root-update\] failed to read staged bundle version: Print: Entry, ":CFBundleShortVersionString", Does Not Exist)",
         false},
        {"other version", [](InstallerWorld& w) { w.expected_version = "1.5.2"; },
         R"(\[root-update\] staged bundle version mismatch: expected 1\.5\.2, found 1\.5\.1)", false},
        {"version differing in case", [](InstallerWorld& w) {
             // Both sides differ only in RC against rc, so a comparison that ignored case would
             // let this bundle through.
             w.image_bundle.files["Contents/Info.plist"] = updater::testing::info_plist("1.5.1-RC");
             w.expected_version = "1.5.1-rc";
         },
         R"(\[root-update\] staged bundle version mismatch: expected 1\.5\.1-rc, found 1\.5\.1-RC)", false},
        {"backup left over", [](InstallerWorld& w) { fs::create_directories(w.root.installed_bundle() + ".bak"); },
         R"(\[root-update\] stale application recovery path requires inspection: .*/Quorvane\.app\.bak)", false},
        {"failed update left over", [](InstallerWorld& w) { write_file(w.root.installed_bundle() + ".failed-update", ""); },
         R"(\[root-update\] stale application recovery path requires inspection: .*/Quorvane\.app\.failed-update)", false},
        {"daemon list missing", [](InstallerWorld& w) { fs::remove(w.daemon_plist()); },
         R"(\[root-update\] required installed plist is missing: .*/com\.tovelin\.Quorvane_service\.plist)", true},
        {"agent list a link", [](InstallerWorld& w) {
             // The old file has to go first, since a symlink cannot be created over an existing
             // path. The link leads to a perfectly regular file, so a check that followed it would
             // pass; the row holds only if the link itself is examined.
             fs::remove(w.agent_plist());
             fs::create_symlink(w.daemon_plist(), w.agent_plist());
         },
         R"(\[root-update\] plist is not a regular file: .*/com\.tovelin\.Quorvane_server\.plist)", true},
        {"no service executable", [](InstallerWorld& w) { w.image_bundle.files.erase("Contents/MacOS/service"); },
         R"(\[root-update\] staged service binary is missing: .*/Quorvane\.app/Contents/MacOS/service)", true},
        {"busy after extraction", [](InstallerWorld& w) { w.busy_at = 2; },
         R"(\[root-update\] Active session detected after extraction, deferring update\.)", false},
        {"busy after the pause", [](InstallerWorld& w) { w.busy_at = 3; },
         R"(\[root-update\] active session started before update launch)", true},
        {"chmod fails",
         [&](InstallerWorld& w) {
             write_file(w.root.tools() + "/chmod", "#!/bin/sh\nexit 1\n", 0755);
             set_path(&platform::Paths::chmod, w.root.tools() + "/chmod");
         },
         R"(\[root-update\] failed to make update script executable: exit status: 1)", true},
        {"a user logs in", [](InstallerWorld& w) { w.users_change = true; },
         R"(\[root-update\] GUI session set changed before update launch)", true},
        {"busy just before the start", [](InstallerWorld& w) { w.busy_at = 4; },
         R"(\[root-update\] active session started before update launch)", true},
        {"bash cannot start", [&](InstallerWorld& w) { set_path(&platform::Paths::bash, w.root.join("absent")); },
         R"(No such file or directory \(os error 2\))", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The name is process-wide and the first row leaves it as "Quor vane". Without this reset
        // before each world, the later rows would stop at the unsafe name error.
        zelq_common::config::APP_NAME->set("Quorvane");
        InstallerWorld world;
        row.arrange(world);
        // Read after arrange, so that a row's own preparation is not mistaken for a change made by
        // the installer.
        const auto installed_before = read_file(world.root.installed_bundle() + "/Contents/MacOS/service");
        auto result = row.run(world);
        ASSERT_FALSE(result);
        // regex_match needs the pattern to cover the whole text, so extra words before or after
        // the expected message fail the row as well.
        EXPECT_TRUE(std::regex_match(result.error().text(), std::regex(row.error))) << result.error().text();
        EXPECT_EQ(world.tmp_dirs().size(), row.tmp_stays.value_or(false) ? 1u : 0u);
        EXPECT_TRUE(world.mount_points().empty());
        EXPECT_FALSE(fs::exists(world.root.join("tools/state/started")));
        // The installed bundle and property lists are never the installer's to change.
        EXPECT_EQ(read_file(world.root.installed_bundle() + "/Contents/MacOS/service"), installed_before);
    }
}

TEST(Installer, NothingOfAnUnsignedBundleIsReadBeforeItsSignatureFails) {
    InstallerWorld world;
    ASSERT_FALSE(world.install(std::nullopt));
    EXPECT_EQ(world.root.calls().find("PlistBuddy"), std::string::npos);
}

TEST(Installer, AVersionWithBlanksAroundItMatches) {
    InstallerWorld world;
    // Only the blanks at the ends are forgiven: "  1.5.1\n" has to compare equal to 1.5.1.
    world.image_bundle.files["Contents/Info.plist"] = updater::testing::info_plist("  1.5.1\n");
    EXPECT_TRUE(world.install());
}

// Differs from the "attach fails" row, where hdiutil runs and refuses and no mount point remains.
// Here the program cannot be started at all, and the mount point created beforehand stays.
TEST(Installer, AnAttachThatCannotStartLeavesTheMountPoint) {
    InstallerWorld world;
    auto p = platform::paths();
    p.hdiutil = world.root.join("absent");
    platform::set_paths(p);
    auto result = world.install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(world.mount_points().size(), 1u);
}

TEST(Installer, OnSuccessTheScriptRunsWithTheElevenValuesInOrder) {
    // Created before the world, so that it captures messages from the whole installation.
    zelq_common::testing::LogCapture logs;
    InstallerWorld world;
    // Released once the bundle is staged and the image detached, before the script exists.
    std::vector<std::string> at_release;
    // The hook stores a line of text for each call instead of asserting on the spot. Comparing the
    // whole vector afterwards also proves that it was called exactly once.
    world.hooks.image_released = [&] {
        const auto tmp = world.tmp_dirs();
        // The size test comes first in both conditions, so front() is never reached on an empty
        // list.
        at_release.push_back(fmt::format(
            "staged {} mount points {} script {}", tmp.size() == 1 && fs::is_directory(tmp.front() + "/Quorvane.app"),
            world.mount_points().size(), tmp.size() == 1 && fs::exists(tmp.front() + "/quorvane_update.sh")));
    };
    ASSERT_TRUE(world.install());
    EXPECT_EQ(at_release, std::vector<std::string>{"staged true mount points 0 script false"});
    // Unlike many failures, success has to keep the directory: the script that was just started
    // lies in it, next to the staged bundle and the backups.
    ASSERT_EQ(world.tmp_dirs().size(), 1u);
    const auto tmp = world.tmp_dirs().front();
    const auto script = tmp + "/quorvane_update.sh";

    // The stand-in bash ran detached; wait for its record.
    for (int i = 0; i < 2000 && !fs::exists(world.root.join("tools/state/started")); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(read_file(world.root.join("tools/state/started")), script + "\n");
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    const auto text = read_file(script);
    const std::vector<std::string> assignments = {
        "AGENT_PLIST='" + world.agent_plist() + "'",
        "GUI_UIDS='0'",
        "AGENT_LABEL='com.tovelin.Quorvane_server'",
        "APP='Quorvane'",
        "DAEMON_LABEL='com.tovelin.Quorvane_service'",
        "DAEMON_PLIST='" + world.daemon_plist() + "'",
        "TMP_DIR='" + tmp + "'",
        "INSTALLED_BUNDLE='" + world.root.installed_bundle() + "'",
        "DAEMON_PLIST_BACKUP='" + tmp + "/daemon_plist.bak'",
        "AGENT_PLIST_BACKUP='" + tmp + "/agent_plist.bak'",
        "STAGED_BUNDLE='" + tmp + "/Quorvane.app'",
    };
    // The search resumes one character after the match, not after its end. Adjacent assignments
    // share a newline, the one that ends a line and begins the next pattern: after a match at 100
    // the search goes on at 101, with that newline still ahead. Moving only forward is what
    // enforces the order.
    std::size_t at = 0;
    for (const auto& line : assignments) {
        const auto found = text.find("\n" + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + 1;
    }
    // These are the texts the constructor put into the installed lists, so the backups are true
    // copies made before the script starts.
    EXPECT_EQ(read_file(tmp + "/daemon_plist.bak"), "daemon plist\n");
    EXPECT_EQ(read_file(tmp + "/agent_plist.bak"), "agent plist\n");
    EXPECT_TRUE(fs::is_regular_file(tmp + "/Quorvane.app/Contents/MacOS/service"));
    EXPECT_TRUE(world.mount_points().empty());
    // The busy_at and users_change rows rest on these two counts and on the pause below. If one
    // changes, check that those rows still hit the moment they name.
    EXPECT_EQ(world.questions, 4);
    EXPECT_EQ(world.user_lists, 2);
    EXPECT_EQ(world.sleeper.sleeps(), std::vector<std::chrono::nanoseconds>{3s});
    EXPECT_TRUE(logs.contains(zelq_common::log::Level::Info, "libquorvane::platform::macos",
                              "[root-update] Update script launched."));
}

// A link is judged by where it leads once resolved, not by how it is written: an absolute target
// inside the framework passes, while a relative one that leaves it fails.
TEST(BundleWalk, OnlyFrameworkLinksThatStayInsideTheirFramework) {
    UpdaterRoot root;
    // @ROOT@ in a link target or an error stands for the bundle's own path, which is known only
    // once the row runs.
    struct Row {
        std::string name;
        std::map<std::string, std::string> links;
        bool pipe;
        std::string error;  // empty: passes
    };
    // Links are resolved from the directory that holds them. For Versions/out, "../../../MacOS"
    // climbs to Kit.framework, then Frameworks, then Contents, and ends at Contents/MacOS, outside
    // the framework although still inside the bundle.
    const std::string fw = "Contents/Frameworks/Kit.framework";
    const std::vector<Row> rows = {
        {"plain files", {}, false, ""},
        {"Versions/Current to A", {{fw + "/Versions/Current", "A"}}, false, ""},
        {"absolute link inside", {{fw + "/Kit", "@ROOT@/" + fw + "/Versions/A/Kit"}}, false, ""},
        {"link outside a framework", {{"Contents/Resources/up", "../MacOS"}}, false,
         "[root-update] symlink in update bundle: @ROOT@/Contents/Resources/up"},
        {"climbs out of the framework", {{fw + "/Versions/out", "../../../MacOS"}}, false,
         "[root-update] symlink outside framework: @ROOT@/" + fw + "/Versions/out"},
        {"dangling", {{fw + "/Versions/gone", "nothing-here"}}, false, "No such file or directory (os error 2)"},
        // A link is never a framework root, whatever its name.
        {"a link named like a framework, to /", {{"Contents/Frameworks/Evil.framework", "/"}}, false,
         "[root-update] symlink in update bundle: @ROOT@/Contents/Frameworks/Evil.framework"},
        {"a link named like a framework, out of the bundle", {{"Contents/Frameworks/Out.framework", "@ROOT@/.."}}, false,
         "[root-update] symlink in update bundle: @ROOT@/Contents/Frameworks/Out.framework"},
        {"a link named like a framework, to a framework of the bundle", {{"Contents/Frameworks/In.framework", "Kit.framework"}},
         false, "[root-update] symlink in update bundle: @ROOT@/Contents/Frameworks/In.framework"},
        {"such a link inside a framework, to /", {{fw + "/Frameworks/Evil.framework", "/"}}, false,
         "[root-update] symlink outside framework: @ROOT@/" + fw + "/Frameworks/Evil.framework"},
        {"such a link inside a framework, out of the bundle", {{fw + "/Frameworks/Out.framework", "@ROOT@/.."}}, false,
         "[root-update] symlink outside framework: @ROOT@/" + fw + "/Frameworks/Out.framework"},
        {"such a link inside a framework, to a directory of it", {{fw + "/Frameworks/In.framework", "../Versions/A"}}, false,
         ""},
        {"named pipe", {}, true, "[root-update] unsupported file in update bundle: @ROOT@/Contents/Resources/fifo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The root is shared by all rows, so the row's name gives each bundle a directory of its
        // own. A slash in a name only nests it deeper.
        const auto bundle = root.join(row.name + "/Quorvane.app");
        auto files = minimal_bundle("1.5.1");
        // Gives Versions/A something to exist for. Without it the links to A or to Kit would
        // dangle and fail for the wrong reason.
        files.files[fw + "/Versions/A/Kit"] = "kit";
        for (const auto& [path, target] : row.links) files.links[path] = std::regex_replace(target, std::regex("@ROOT@"), bundle);
        // The bundles are unsigned, and some still have to pass: this walk looks at file types and
        // links, not at the signature.
        updater::testing::write_bundle(bundle, files, std::nullopt);
        if (row.pipe) {
            // A pipe is neither a file nor a link of the bundle description, so it is added by
            // hand once the tree is written.
            fs::create_directories(bundle + "/Contents/Resources");
            ASSERT_EQ(::mkfifo((bundle + "/Contents/Resources/fifo").c_str(), 0600), 0);
        }
        auto walked = validate_update_bundle(bundle, std::nullopt);
        if (row.error.empty()) {
            EXPECT_TRUE(walked) << walked.error().text();
        } else {
            ASSERT_FALSE(walked);
            EXPECT_EQ(walked.error().text(), std::regex_replace(row.error, std::regex("@ROOT@"), bundle));
        }
    }
}

}  // namespace
}  // namespace platform::macos
