// A real server process on a temporary "_service" socket, built as the product's "service"
// executable, against peers that are and are not the product's own processes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "tests/ipc_test_support.hpp"

namespace ipc {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProgram;
using testing::helper_path;
using testing::helper_peer;
using testing::IpcTestRoot;
using testing::kNobody;

// Whether the program writes `line` before its output ends or stalls.
bool reads_line(BackgroundProgram& program, std::string_view line) {
    while (auto next = program.read_line())
        if (*next == line) return true;
    return false;
}

TEST(ServiceProcess, ServesOnlyTheProductsOwnProcesses) {
    IpcTestRoot root("Quorvane");
    // The peers of another user run from where that user can reach them, and the server beside
    // them, so the sibling rule still holds.
    const std::string bin = testing::reachable_helpers(root.root() + "/bin");
    auto reachable = [&](std::string_view name) { return bin + "/" + std::string(name); };
    BackgroundProgram server({reachable("service"), "serve", root.tmp(), root.console(), "Quorvane"});
    ASSERT_EQ(server.read_line(), "INFO libquorvane::ipc Started protected ipc service server: postfix=_service");
    const std::string socket = zelq_common::config::ipc_path("_service");

    fs::create_directory(root.root() + "/elsewhere");
    const std::string copy = root.root() + "/elsewhere/Quorvane";
    fs::copy_file(reachable("Quorvane"), copy);

    struct Case {
        const char* name;
        std::string program;
        std::optional<uid_t> as_uid;
        uid_t console;
        bool served;
    };
    const std::vector<Case> cases = {
        {"the service's own executable", reachable("service"), std::nullopt, 0, true},
        {"the application beside it", reachable("Quorvane"), std::nullopt, 0, true},
        {"the application in capitals", reachable("QUORVANE"), std::nullopt, 0, true},
        {"a near miss of the name", reachable("Quorvanex"), std::nullopt, 0, false},
        {"a copy in another directory", copy, std::nullopt, 0, false},
        {"another user", reachable("Quorvane"), kNobody, 0, false},
        {"the console user", reachable("Quorvane"), kNobody, kNobody, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.set_console_owner(c.console);
        const auto outcome = helper_peer(c.program, socket, R"({"t":"SyncConfig","c":null})", c.as_uid);
        EXPECT_EQ(outcome.status, c.served ? 0 : 3);
        if (c.served) {
            EXPECT_TRUE(outcome.reply.starts_with(R"({"t":"SyncConfig","c":[{)")) << outcome.reply;
        }
    }
    // Only SyncConfig passes on the protected channel.
    EXPECT_EQ(helper_peer(reachable("Quorvane"), socket, R"({"t":"Close"})").status, 3);
    EXPECT_TRUE(reads_line(server,
                           "WARN libquorvane::ipc Rejected non-sync data on protected _service IPC channel: "
                           "postfix=_service, data_kind=Discriminant(7), peer_uid=Some(0)"));
    // The test program itself is none of the product's executables.
    EXPECT_EQ(testing::forked_peer(socket, "x").status, 3);
}

TEST(ServiceProcess, SecondServerFindsTheLiveOneAndFails) {
    IpcTestRoot root("Quorvane");
    BackgroundProgram first({helper_path("service"), "serve", root.tmp(), root.console(), "Quorvane"});
    ASSERT_EQ(first.read_line(), "INFO libquorvane::ipc Started protected ipc service server: postfix=_service");
    const std::string socket = zelq_common::config::ipc_path("_service");
    const auto second = testing::run_program({helper_path("service"), "serve", root.tmp(), root.console(), "Quorvane"});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.out, "ERROR libquorvane::ipc Failed to start ipc_service server at path " + socket +
                              ": Address already in use (os error 98)\n");
    EXPECT_EQ(helper_peer(helper_path("Quorvane"), socket, R"({"t":"SyncConfig","c":null})").status, 0);
}

}  // namespace
}  // namespace ipc
