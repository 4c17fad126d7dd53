// The launchd property lists: templates, adaptation and the atomic writer, checked with a real
// property-list parser.

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/platform/testing/fake_main_bundle.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/platform/macos.hpp"
#include "tests/service_plist_parser.hpp"

namespace {

namespace fs = std::filesystem;
namespace macos = platform::macos;
using nlohmann::json;
using service_testing::parse_plist;
using zelq_common::testing::read_text;
using zelq_common::testing::write_text;

// Follows the launchd property lists from the embedded templates, through the replacement of names
// and identifiers, to the files on disk. Written lists are parsed and compared as JSON with these
// stock values, so layout and key order do not matter. The daemon file is written first and the
// agent file second, each by way of a temporary file beside its target, and the failure tests pin
// down what is left when either step fails. PlistTest points the library directory into the test's
// home before anything is written.
const json kDaemon = service_testing::stock_daemon_plist();
const json kAgent = service_testing::stock_agent_plist();

// An unknown name gives an empty text, which then fails the comparison in the calling test.
std::string resource_text(std::string_view name) {
    auto bytes = macos::embedded_resource(name);
    if (!bytes) return {};
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

// Returns 0 when stat fails, so a missing file cannot pass for one with mode 0644.
unsigned mode_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Names of the entries of a directory.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

class PlistTest : public zelq_common::testing::ConfigHome {
protected:
    PlistTest() {
        auto p = platform::paths();
        p.library = home.join("Library");
        // Has to happen before the first write_plists call; the other paths keep their values.
        platform::set_paths(p);
        fs::create_directories(daemons());
        fs::create_directories(agents());
    }
    std::string daemons() const { return home.join("Library/LaunchDaemons"); }
    std::string agents() const { return home.join("Library/LaunchAgents"); }
    std::string daemon_file() const { return daemons() + "/com.tovelin.Quorvane_service.plist"; }
    std::string agent_file() const { return agents() + "/com.tovelin.Quorvane_server.plist"; }
};

TEST(EmbeddedResources, LookUpByPathComponents) {
    struct Case {
        std::string_view name;
        bool found;
    };
    // Names are compared component by component: a trailing slash adds nothing, so "daemon.plist/"
    // is found, while a leading "./", "/" or "x/" makes a different path. Case and extension
    // count.
    const Case cases[] = {
        {"daemon.plist", true}, {"agent.plist", true},   {"daemon.plist/", true},   {"./daemon.plist", false},
        {"Daemon.plist", false}, {"daemon", false},       {"/daemon.plist", false},  {"", false},
        {"x/daemon.plist", false},
    };
    for (const auto& c : cases) EXPECT_EQ(macos::embedded_resource(c.name).has_value(), c.found) << c.name;
}

TEST_F(PlistTest, TemplatesParseWithTheStockValues) {
    // The parser takes a path, so the embedded text has to go to disk first.
    write_text(home.join("daemon.plist"), resource_text("daemon.plist"));
    write_text(home.join("agent.plist"), resource_text("agent.plist"));
    EXPECT_EQ(parse_plist(home.join("daemon.plist")), kDaemon);
    EXPECT_EQ(parse_plist(home.join("agent.plist")), kAgent);
    // The stock names and no bundle leave the templates as they are.
    EXPECT_EQ(macos::correct_plist_text(resource_text("daemon.plist")), resource_text("daemon.plist"));
}

TEST_F(PlistTest, WritesBothFilesWithMode0644WhateverTheUmask) {
    ::umask(077);
    ASSERT_TRUE(macos::write_plists());
    EXPECT_EQ(parse_plist(daemon_file()), kDaemon);
    EXPECT_EQ(parse_plist(agent_file()), kAgent);
    // Under a umask of 077 a file created with 0644 would end up as 0600, so this holds only if
    // the writer does not leave the mode to the mask.
    EXPECT_EQ(mode_of(daemon_file()), 0644u);
    EXPECT_EQ(mode_of(agent_file()), 0644u);
    // A single entry also shows that no temporary file stayed behind.
    EXPECT_EQ(entries(daemons()), std::vector<std::string>{"com.tovelin.Quorvane_service.plist"});
    EXPECT_EQ(entries(agents()), std::vector<std::string>{"com.tovelin.Quorvane_server.plist"});
}

TEST_F(PlistTest, ApplicationNameAndBundleIdentifierAreApplied) {
    // The name has a space and a capital sigma at the end of a word, so it exercises both paths
    // with spaces and lower-casing that depends on position: the sigma must become U+03C2 and not
    // U+03C3.
    zelq_common::config::APP_NAME->set("ΟΔΟΣ App");
    platform::testing::FakeMainBundle bundle(std::string("org.example.quorvane-helper"));
    ASSERT_TRUE(macos::write_plists());

    const std::string daemon_path = daemons() + "/com.tovelin.ΟΔΟΣ App_service.plist";
    const std::string agent_path = agents() + "/com.tovelin.ΟΔΟΣ App_server.plist";
    auto daemon = parse_plist(daemon_path);
    auto agent = parse_plist(agent_path);
    // A list that did not parse must stop the test here, since indexing a null JSON value below
    // would quietly turn it into an object.
    ASSERT_TRUE(daemon.is_object());
    ASSERT_TRUE(agent.is_object());
    EXPECT_EQ(daemon["Label"], "com.tovelin.ΟΔΟΣ App_service");
    // The labels the update script stops and starts the jobs by are the ones the lists carry.
    EXPECT_EQ(daemon["Label"], macos::daemon_label());
    EXPECT_EQ(agent["Label"], macos::agent_label());
    // The bundle identifier is replaced first, so its "quorvane" becomes the lower-cased name,
    // with the final sigma rule.
    EXPECT_EQ(daemon["AssociatedBundleIdentifiers"], "org.example.\u03bf\u03b4\u03bf\u03c2 app-helper");
    EXPECT_EQ(daemon["ProgramArguments"][2], "/Applications/ΟΔΟΣ App.app/Contents/MacOS/service");
    // The log path takes the lower-cased name while the application paths above keep its case, as
    // the stock list uses both spellings.
    EXPECT_EQ(daemon["StandardErrorPath"], "/var/log/\u03bf\u03b4\u03bf\u03c2 app_service.err");
    EXPECT_EQ(agent["ProgramArguments"][0], "/Applications/ΟΔΟΣ App.app/Contents/MacOS/ΟΔΟΣ App");
}

TEST_F(PlistTest, ForeignBundleIdentifierChangesOnlyTheAssociatedIdentifiers) {
    platform::testing::FakeMainBundle bundle(std::string("org.example.viewer"));
    ASSERT_TRUE(macos::write_plists());
    auto daemon = parse_plist(daemon_file());
    auto agent = parse_plist(agent_file());
    // Copies of the stock lists with one key replaced, so comparing whole lists also proves that
    // no other key changed.
    auto expected_daemon = kDaemon;
    auto expected_agent = kAgent;
    expected_daemon["AssociatedBundleIdentifiers"] = "org.example.viewer";
    expected_agent["AssociatedBundleIdentifiers"] = "org.example.viewer";
    EXPECT_EQ(daemon, expected_daemon);
    EXPECT_EQ(agent, expected_agent);
}

TEST_F(PlistTest, LeftoverTemporaryFileFailsOnceThenIsGone) {
    write_text(daemon_file(), "old daemon");
    // This is the very name the writer picks for its temporary file: the target, ".tmp." and the
    // process id.
    const std::string leftover = daemon_file() + ".tmp." + std::to_string(::getpid());
    write_text(leftover, "leftover");

    auto first = macos::write_plists();
    ASSERT_FALSE(first);
    // Error 17 is EEXIST: the temporary file is created exclusively, so an existing one is refused
    // and not reused.
    EXPECT_EQ(first.error().text(), std::string(std::strerror(EEXIST)) + " (os error 17)");
    // The failed call still removes the leftover, which is what lets the second call below
    // succeed. The old daemon file is untouched, and the agent is not reached because the daemon
    // comes first.
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(read_text(daemon_file()), "old daemon");
    EXPECT_FALSE(fs::exists(agent_file()));

    ASSERT_TRUE(macos::write_plists());
    EXPECT_EQ(parse_plist(daemon_file()), kDaemon);
}

TEST_F(PlistTest, AgentFailureAfterTheDaemonKeepsTheNewDaemon) {
    // This removes only an empty directory, which it still is before the first write. With a plain
    // file in its place, creating anything below that path fails with ENOTDIR.
    fs::remove(agents());
    write_text(agents(), "a file where the directory should be");

    auto result = macos::write_plists();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), std::string(std::strerror(ENOTDIR)) + " (os error 20)");
    // The two writes are not one transaction: the finished daemon file is not rolled back when the
    // agent fails.
    EXPECT_EQ(parse_plist(daemon_file()), kDaemon);
    EXPECT_EQ(entries(daemons()), std::vector<std::string>{"com.tovelin.Quorvane_service.plist"});
}

TEST_F(PlistTest, DaemonFailureWritesNothing) {
    fs::remove(daemons());
    write_text(daemons(), "a file where the directory should be");
    // Old content is put here so that an agent file left alone can be told from one written anew.
    write_text(agent_file(), "old agent");

    auto result = macos::write_plists();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), std::string(std::strerror(ENOTDIR)) + " (os error 20)");
    EXPECT_EQ(read_text(agent_file()), "old agent");
    EXPECT_EQ(entries(agents()), std::vector<std::string>{"com.tovelin.Quorvane_server.plist"});
}

TEST_F(PlistTest, UserWhoMayNotWriteGetsThePermissionError) {
    ::chmod(home.path().c_str(), 0755);
    // Giving up the user id would affect all later tests, so it happens in a child process. The
    // exit code names the step that failed: 2 for changing ids, 3 for an unexpected success, 4 for
    // a different error.
    const int status = zelq_common::testing::run_in_child([&] {
        // The group goes first, because after setuid the process would no longer have the
        // privilege to change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        auto result = macos::write_plists();
        if (result) return 3;
        if (result.error().text() != std::string(std::strerror(EACCES)) + " (os error 13)") return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(entries(daemons()).empty());
    EXPECT_TRUE(entries(agents()).empty());
}

TEST_F(PlistTest, AtomicWriteReplacesTheWholeFile) {
    const std::string target = home.join("target");
    // Longer than the new text, so writing in place without truncating would leave a visible tail.
    write_text(target, "a much longer old content than the new one");
    const std::string text = "new";
    ASSERT_TRUE(macos::write_file_atomically(
        target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_FALSE(fs::exists(target + ".tmp." + std::to_string(::getpid())));
}

}  // namespace
