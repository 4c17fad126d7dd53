/*
 * Asks the graphical users' applications whether they have no active connections, and expects true
 * only when every user asked says so. The single-user tests answer from a thread of this process,
 * with the installed executable linked to the test program so that the peer check accepts it. The
 * two-user tests run a helper from inside the bundle, once as this user and once as another, which
 * needs root privileges. Where a counter of questions is kept, it separates a peer that was asked
 * from one that was turned away.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/testing/fake_peer_credentials.hpp"
#include "src/ipc/user_session.hpp"
#include "tests/ipc_test_support.hpp"
#include "tests/updater_test_support.hpp"

namespace ipc {
namespace {

namespace fs = std::filesystem;
using testing::AgentAnswer;
using updater::testing::UpdaterRoot;

// The installed application's executable: a link to the running test program, so a listener
// of this process is "the application" to the peer check.
void install_this_program_as_the_application(const UpdaterRoot& root) {
    const auto macos = root.installed_bundle() + "/Contents/MacOS";
    fs::create_directories(macos);
    // The link is resolved first because /proc/self/exe names whichever process looks it up; the
    // stored target has to be this program's real path.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), macos + "/Quorvane");
}

// The login window is the only session: the question goes to this user's (root's) channel.
TEST(UserSessionQuery, OneUsersAnswerDecides) {
    struct Row {
        std::string name;
        AgentAnswer answer;
        bool expected;
    };
    // Only an explicit true counts. An empty reply, a different kind of reply and silence all give
    // false, the same as a user with active connections.
    const std::vector<Row> rows = {
        {"no active connection", AgentAnswer::True, true},
        {"active connections", AgentAnswer::False, false},
        {"an answer without content", AgentAnswer::NoContent, false},
        {"another variant", AgentAnswer::OtherVariant, false},
        {"silent past the time-out", AgentAnswer::Silent, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UpdaterRoot root;
        install_this_program_as_the_application(root);
        // The counter is atomic and shared because the server's thread raises it while the test
        // reads it.
        auto questions = std::make_shared<std::atomic<int>>(0);
        testing::ServerThread server("", testing::agent_connections([&] { return row.answer; }, questions));
        ASSERT_TRUE(server.started()) << server.started().error().text();
        EXPECT_EQ(has_no_active_conns_blocking(), row.expected);
        // Exactly one question is expected in each row, so a silent or unsuitable answer must not
        // lead to a second attempt.
        EXPECT_EQ(questions->load(), 1);
    }
}

TEST(UserSessionQuery, APeerThatIsNotTheInstalledApplicationIsNeverAsked) {
    struct Row {
        std::string name;
        std::function<void(const UpdaterRoot&)> arrange;
        std::optional<uid_t> peer_uid;
    };
    // Each row breaks one condition: the first has the right executable but a different uid, the
    // second the right user but a bundle holding a copy, the third no bundle at all. The copy has
    // the same bytes, so the row shows that equal content is not enough.
    const std::vector<Row> rows = {
        {"served by another user", install_this_program_as_the_application, 65534},
        {"a copy of the application elsewhere",
         [](const UpdaterRoot& root) {
             const auto macos = root.installed_bundle() + "/Contents/MacOS";
             fs::create_directories(macos);
             fs::copy_file("/proc/self/exe", macos + "/Quorvane");
         },
         std::nullopt},
        {"the application not installed", [](const UpdaterRoot&) {}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UpdaterRoot root;
        row.arrange(root);
        auto questions = std::make_shared<std::atomic<int>>(0);
        // The agent would answer true, so a false result cannot come from its reply.
        testing::ServerThread server("", testing::agent_connections([] { return AgentAnswer::True; }, questions));
        ASSERT_TRUE(server.started());
        // The fake credentials are created only for a row that names a uid; the others use the
        // real ones. Being local to the loop, they are gone before the next row.
        std::optional<platform::testing::FakePeerCredentials> credentials;
        if (row.peer_uid) {
            credentials.emplace();
            credentials->set_uid(*row.peer_uid);
        }
        EXPECT_FALSE(has_no_active_conns_blocking());
        // Zero questions shows that the peer was rejected before anything was asked, not that its
        // answer was ignored.
        EXPECT_EQ(questions->load(), 0);
    }
}

TEST(UserSessionQuery, NoSocketIsFalseAtOnce) {
    UpdaterRoot root;
    // The application is installed here, so the missing socket is the only thing that stands in
    // the way.
    install_this_program_as_the_application(root);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(has_no_active_conns_blocking());
    // Far below the connect time-out: nothing was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

// Two GUI users, each served by the application running as that user (a helper program
// copied into the bundle, so the other user can run it).
class TwoUsers : public ::testing::Test {
protected:
    TwoUsers() {
        // These three files make nobody a user with a GUI domain, while root counts through owning
        // the console file. The query therefore has two users to ask, 0 and 65534.
        root.set_state("who", "nobody   console      2026-01-01 09:00\n");
        root.set_state("users", "nobody 65534\n");
        root.set_state("gui_uids", "65534");
        const auto macos = root.installed_bundle() + "/Contents/MacOS";
        fs::create_directories(macos);
        fs::copy_file(testing::helper_path("Quorvane"), macos + "/Quorvane");
        // The mode is 0711: the second user can execute the copy without being able to read it.
        fs::permissions(macos + "/Quorvane", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    // Starts the program from its installed path, where the peer check expects it, as `as_uid` or
    // as the current user when that is empty. The caller must hold the returned pointer for as
    // long as the agent is to answer.
    std::unique_ptr<testing::BackgroundProgram> agent(std::string answer, std::optional<uid_t> as_uid) {
        auto program = std::make_unique<testing::BackgroundProgram>(
            std::vector<std::string>{root.installed_bundle() + "/Contents/MacOS/Quorvane", "agent", root.join("tmp"),
                                     std::move(answer)},
            as_uid);
        // Waiting for this line keeps the query from running before the agent has reported that it
        // is ready.
        EXPECT_EQ(program->read_line(), "ready");
        return program;
    }

    UpdaterRoot root;
};

TEST_F(TwoUsers, EveryUserMustAnswerThatNothingIsActive) {
    // The agents are locals of the test, so they are destroyed before the fixture's root, which
    // holds their executable and their tmp directory.
    auto first = agent("true", std::nullopt);
    auto second = agent("true", testing::kNobody);
    EXPECT_TRUE(has_no_active_conns_blocking());
}

TEST_F(TwoUsers, ASecondUserWhoDoesNotAnswerMakesItFalse) {
    auto first = agent("true", std::nullopt);
    // The first user's true is not enough: the silent second user turns the whole result to false.
    auto second = agent("silent", testing::kNobody);
    EXPECT_FALSE(has_no_active_conns_blocking());
}

TEST_F(TwoUsers, TheFirstBusyUserEndsTheQuery) {
    auto first = agent("false", std::nullopt);
    EXPECT_FALSE(has_no_active_conns_blocking());
}

}  // namespace
}  // namespace ipc
