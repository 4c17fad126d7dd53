// The close sequence in a process of its own (it ends the process), and the removal of the
// user socket it makes.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/ipc/ipc_fs.hpp"
#include "tests/service_process_support.hpp"

namespace {

using namespace std::chrono_literals;
using zelq_common::testing::read_text;
using zelq_common::testing::write_text;

// The peer runs as the same user as the test, so the test's own effective user id gives the
// directory name.
std::string user_socket(const std::string& root) {
    return root + "/tmp/Quorvane-" + std::to_string(::geteuid()) + "/ipc";
}

class ClosePeer : public ::testing::Test {
protected:
    // "open" notes its arguments, its three streams (a pipe without its number) and its
    // process group.
    ClosePeer() {
        const std::string report = root.join("open.args");
        // In the script `$$` stays the main shell's id even inside `$(...)`, so its own streams
        // are read and not those of the substitution. The sed call cuts "pipe:[4711]" to "pipe:".
        // The report is written under another name and then renamed, so a reader never finds half
        // of it.
        write_text(open_script(), "#!/bin/sh\n"
                                  "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | sed 's/\\[.*//')\n"
                                  "group=$(ps -o pgid= -p $$ | tr -d ' ')\n"
                                  "printf '%s\\n%s\\n%s\\n' \"$*\" \"$streams\" \"$group\" > '" + report + ".part'\n"
                                  "mv '" + report + ".part' '" + report + "'\n");
        ::chmod(open_script().c_str(), 0755);
    }
    std::string open_script() { return root.join("open"); }
    // What "open" noted, once it has run; none when it did not within a while.
    std::optional<std::string> open_arguments() {
        // The script may still be running after the peer has ended, so this polls for up to 2000
        // times 5 ms, about ten seconds.
        for (int i = 0; i < 2000; ++i) {
            if (auto text = read_text(root.join("open.args")); text && !text->empty()) return text;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    // Gives the exit status, or none if the peer has not ended within 30 seconds, and fills
    // `output` and `errors` for the checks that follow.
    std::optional<int> run(std::vector<std::string> arguments) {
        service_testing::ChildProcess peer(QV_CLOSE_PEER, arguments, {{"QV_CLOSE_ROOT", root.path()}});
        EXPECT_TRUE(peer.started());
        auto status = peer.wait(30s);
        output = peer.standard_output();
        errors = peer.standard_error();
        return status;
    }

    platform::testing::TempDir root;
    std::string output;
    std::string errors;
};

TEST_F(ClosePeer, TheServiceReleasesKeysRemovesItsSocketAndRestartsTheApplication) {
    EXPECT_EQ(run({}), 255) << errors;
    EXPECT_EQ(output,
              "post 59 100\n"
              "post 56 100\n"
              "pause 1500\n"
              "pause 300\n"
              "terminate\n");
    // symlink_status looks at the entry itself, so even a dangling link left at this path would
    // count as still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(user_socket(root.path()))));
    // The peer's own streams (standard input on /dev/null, the others pipes) and group.
    EXPECT_EQ(open_arguments(), "-n " + root.path() + "/Applications/Quorvane.app\n/dev/null\npipe:\npipe:\n" +
                                    std::to_string(::getpgrp()) + "\n");
}

TEST_F(ClosePeer, ThePerUserProcessTurnsPrivacyModeOffAndEndsAtOnce) {
    EXPECT_EQ(run({"--server"}), 255) << errors;
    ASSERT_TRUE(output.starts_with("tap create\ntap enable\nregister\nset 1\nprivacy on\n")) << output;
    // Cuts off the start-up lines, so the second "set 1" is checked as part of the close. The
    // assertion before it guarantees that the searched line exists.
    const auto after = output.substr(output.find("privacy on\n"));
    EXPECT_TRUE(after.starts_with("privacy on\npost 59 100\npost 56 100\nunregister\nset 1\nrestore color sync\n"))
        << output;
    // Unlike the service, this process neither waits nor terminates the application, and its
    // socket stays.
    EXPECT_EQ(after.find("pause"), std::string::npos);
    EXPECT_EQ(after.find("terminate"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(user_socket(root.path()))));
}

// --- The user socket's removal

class OwnSocket : public ::testing::Test {
protected:
    OwnSocket() { std::filesystem::create_directory(dir()); }
    std::string dir() { return root.join("user"); }
    std::string socket_path() { return dir() + "/ipc"; }
    // Leaves a socket file with nobody listening: closing the descriptor does not remove the entry
    // that bind made.
    void bind_socket(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroed because the copy below adds no terminator. The path has to be shorter than
        // sun_path.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    static bool exists(const std::string& path) {
        return std::filesystem::exists(std::filesystem::symlink_status(path));
    }

    platform::testing::TempDir root;
};

TEST_F(OwnSocket, RemovedFromTheUsersOwnDirectory) {
    bind_socket(socket_path());
    EXPECT_TRUE(ipc::ipc_fs::remove_own_socket(socket_path()));
    EXPECT_FALSE(exists(socket_path()));
    // Success means that no socket remains, so an entry that is already gone and a directory that
    // does not exist both give true.
    EXPECT_TRUE(ipc::ipc_fs::remove_own_socket(socket_path())) << "nothing left to remove";
    EXPECT_TRUE(ipc::ipc_fs::remove_own_socket(root.join("missing/ipc")));
}

TEST_F(OwnSocket, NotThroughALinkNorFromSomeoneElsesDirectory) {
    bind_socket(socket_path());
    const std::string link = root.join("link");
    // The link leads to the user's own directory, where removal would work, so the refusal is due
    // to the link alone.
    std::filesystem::create_directory_symlink(dir(), link);
    EXPECT_FALSE(ipc::ipc_fs::remove_own_socket(link + "/ipc"));
    EXPECT_TRUE(exists(socket_path()));

    // The skip comes after the link checks, which need no privileges and have already run.
    if (::geteuid() != 0) GTEST_SKIP() << "giving the directory away needs root";
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ipc::ipc_fs::remove_own_socket(socket_path()));
    EXPECT_TRUE(exists(socket_path()));
}

// An entry of another kind at the socket's path is refused and kept, even in the user's own
// directory.
TEST_F(OwnSocket, AnEntryThatIsNoSocketStays) {
    write_text(socket_path(), "a file");
    EXPECT_FALSE(ipc::ipc_fs::remove_own_socket(socket_path()));
    EXPECT_TRUE(exists(socket_path()));
}

}  // namespace
