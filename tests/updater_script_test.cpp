/*
 * Fills the root-update shell script from a set of values and checks both outcomes: good values
 * give text that dash can parse and shellcheck accepts, bad ones give an exact refusal message. A
 * baseline set of valid values is used either unchanged or with one field edited, so a refusal can
 * be traced to that edit. The text also depends on the process-wide paths record, so the tests
 * arrange that record, by hand or through a temporary root, before they fill the script.
 */
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/tool.hpp"
#include "src/platform/macos/update_script.hpp"
#include "tests/updater_test_support.hpp"

namespace platform::macos {
namespace {

using updater::testing::UpdaterRoot;
using updater::testing::write_file;

// The initialiser is positional and nearly all fields are strings, so two swapped entries would
// still compile; keep the order of the struct. The backups and the staged bundle are derived from
// `tmp`, so a caller moves all of them with one argument.
UpdateScriptValues values_for(const std::string& tmp) {
    return {"/Library/LaunchAgents/com.tovelin.Quorvane_server.plist",
            {0, 501},
            "com.tovelin.Quorvane_server",
            "Quorvane",
            "com.tovelin.Quorvane_service",
            "/Library/LaunchDaemons/com.tovelin.Quorvane_service.plist",
            tmp,
            "/Applications/Quorvane.app",
            tmp + "/daemon_plist.bak",
            tmp + "/agent_plist.bak",
            tmp + "/Quorvane.app"};
}

// Both checkers over a filled script: the syntax as a POSIX shell reads it, and the lints.
void expect_clean(const std::string& text, const std::string& dir) {
    const auto path = dir + "/quorvane_update.sh";
    write_file(path, text, 0700);
    // With -n the shell only parses the file and runs none of its commands, so checking an update
    // script changes nothing on the machine.
    auto syntax = platform::run_tool("/usr/bin/dash", {"-n", path});
    // A tool that could not be run ends this helper, since there is no status to read; a non-zero
    // exit is only recorded, so the linter still gets its turn after a syntax error.
    ASSERT_TRUE(syntax) << syntax.error().text;
    EXPECT_TRUE(syntax->status.success()) << syntax->standard_error;
    // The dialect is fixed to plain sh, so the linter also reports extensions that dash itself
    // would accept.
    auto lint = platform::run_tool("/usr/bin/shellcheck", {"--shell=sh", path});
    ASSERT_TRUE(lint) << lint.error().text;
    EXPECT_TRUE(lint->status.success()) << lint->standard_output;
}

TEST(UpdateScript, TheProductionTextPassesTheShellAndTheLinter) {
    platform::testing::TempDir dir;
    // This test wants the real /tmp and /var/root in the text, so it edits the paths record by
    // hand instead of using a temporary root.
    const auto saved = platform::paths();
    auto p = saved;
    p.tmp = "/tmp";
    p.var_root = "/var/root";
    platform::set_paths(p);
    auto text = fill_update_script(values_for("/tmp/.quorvaneupdate-root-a1B2c3"));
    // The record is put back before the first assertion, because a failed ASSERT returns at once
    // and would leave the changed paths to later tests.
    platform::set_paths(saved);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_TRUE(text->starts_with("#!/bin/sh\n"));
    // The closing quote and newline belong to each expected string, so a value with anything
    // appended does not match. The user ids {0, 501} come out as one space-separated word list, '0
    // 501'.
    for (const auto* line : {"APP='Quorvane'\n", "GUI_UIDS='0 501'\n", "TMP_DIR='/tmp/.quorvaneupdate-root-a1B2c3'\n",
                             "SOCKET_ROOT='/tmp'\n", "FAILURE_MARKER='/var/root/.quorvaneupdate_failed'\n",
                             "SHORT_SLEEP='1'\n", "LONG_SLEEP='2'\n", "PATH='/usr/bin:/bin:/usr/sbin:/sbin'\n",
                             "STAGED_BUNDLE='/tmp/.quorvaneupdate-root-a1B2c3/Quorvane.app'\n"})
        EXPECT_NE(text->find(line), std::string::npos) << line;
    // A remaining "{{" would be a placeholder that the filling did not replace.
    EXPECT_EQ(text->find("{{"), std::string::npos);
    expect_clean(*text, dir.path());
}

TEST(UpdateScript, ATestRootTextPassesToo) {
    UpdaterRoot root;
    // The settings are changed after the root is built, since its constructor installs a fresh
    // set; its destructor restores the earlier ones.
    auto s = updater::settings();
    s.script_short_sleep = "0.05";
    s.script_long_sleep = "0.1";
    updater::set_settings(s);
    auto text = fill_update_script(values_for(root.join("tmp/.quorvaneupdate-root-XyZ123")));
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_NE(text->find("SOCKET_ROOT='" + root.join("tmp") + "'\n"), std::string::npos);
    EXPECT_NE(text->find("PATH='" + root.tools() + ":/usr/bin:/bin:/usr/sbin:/sbin'\n"), std::string::npos);
    expect_clean(*text, root.path());
}

TEST(UpdateScript, HostileValuesAreRefusedBeforeAnythingIsWritten) {
    UpdaterRoot root;
    const std::string tmp = root.join("tmp/.quorvaneupdate-root-AbC123");
    using Edit = std::function<void(UpdateScriptValues&)>;
    // The first member is the value as the refusal prints it, which differs from the raw value
    // only where control characters are escaped. The last rows vary the directory name: the
    // baseline suffix AbC123 has six characters, while AbC12 has five, AbC1234 has seven, Ab.123
    // contains a dot and other-AbC123 lacks the expected prefix.
    const std::vector<std::pair<std::string, Edit>> cases = {
        {"a b", [](UpdateScriptValues& v) { v.app = "a b"; }},
        {"Q;rm -rf /", [](UpdateScriptValues& v) { v.app = "Q;rm -rf /"; }},
        {"$(id)", [](UpdateScriptValues& v) { v.app = "$(id)"; }},
        {"`id`", [](UpdateScriptValues& v) { v.daemon_label = "`id`"; }},
        // Control characters are shown escaped: the refusal's log line stays one line.
        {R"(Q\nid)", [](UpdateScriptValues& v) { v.agent_label = "Q\nid"; }},
        {R"(/x\u{1b}[2J\r[root-update] Done!)", [](UpdateScriptValues& v) { v.daemon_plist = "/x\x1b[2J\r[root-update] Done!"; }},
        {"Q'x", [](UpdateScriptValues& v) { v.app = "Q'x"; }},
        {"-Quorvane", [](UpdateScriptValues& v) { v.app = "-Quorvane"; }},
        {"", [](UpdateScriptValues& v) { v.app = ""; }},
        {"/Applications/../etc", [](UpdateScriptValues& v) { v.installed_bundle = "/Applications/../etc"; }},
        {"/Library/a b.plist", [](UpdateScriptValues& v) { v.daemon_plist = "/Library/a b.plist"; }},
        {"relative/path", [](UpdateScriptValues& v) { v.agent_plist = "relative/path"; }},
        {"/x/$(id)", [](UpdateScriptValues& v) { v.staged_bundle = "/x/$(id)"; }},
        {"/tmp/.quorvaneupdate-root-AbC12", [](UpdateScriptValues& v) { v.tmp = "/tmp/.quorvaneupdate-root-AbC12"; }},
        {root.join("tmp/.quorvaneupdate-root-AbC1234"),
         [&](UpdateScriptValues& v) { v.tmp = root.join("tmp/.quorvaneupdate-root-AbC1234"); }},
        {root.join("tmp/.quorvaneupdate-root-Ab.123"),
         [&](UpdateScriptValues& v) { v.tmp = root.join("tmp/.quorvaneupdate-root-Ab.123"); }},
        {root.join("tmp/other-AbC123"), [&](UpdateScriptValues& v) { v.tmp = root.join("tmp/other-AbC123"); }},
    };
    for (const auto& [shown, edit] : cases) {
        // Each round starts from a new valid set, so edits do not add up from row to row.
        auto v = values_for(tmp);
        edit(v);
        auto text = fill_update_script(v);
        ASSERT_FALSE(text) << shown;
        EXPECT_EQ(text.error().text(), "[root-update] unsafe update script value: " + shown);
    }
    // The unedited values must still pass; otherwise the refusals above could stem from the
    // baseline instead of the edits.
    EXPECT_TRUE(fill_update_script(values_for(tmp)));
}

}  // namespace
}  // namespace platform::macos
