// The peer-credential, process and console queries against the real system, and their fakes.

#include <filesystem>
#include <fstream>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/console_user.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/peer_credentials.hpp"
#include "libs/platform/process.hpp"
#include "libs/platform/testing/fake_console_user.hpp"
#include "libs/platform/testing/fake_peer_credentials.hpp"
#include "libs/platform/testing/fake_processes.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/platform/unique_fd.hpp"

namespace platform {
namespace {

// A child that switches to user 65534 and then connects its end of a socket pair: the
// parent's end reports that user and the child's pid.
TEST(PeerCredentials, ReportTheConnectingProcess) {
    // Both ends are created by this process, so the peer seen from either one is the test itself.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]), theirs(ends[1]);
    EXPECT_EQ(peer_uid(mine.get()), ::geteuid());
    EXPECT_EQ(peer_pid(mine.get()), ::getpid());

    // User 65534 has to pass through this directory and write to the socket to connect, hence the
    // wider modes on both.
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.join("s");
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into a zeroed address, so the path stays NUL-terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(path.c_str(), 0666);
    // Listening starts before the fork, so the child's connect finds a listener however early it
    // runs.
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after giving up its user the child may no longer
        // change its group. Exit codes 1 and 2 tell a failed switch from a failed connect.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        // Blocks until the parent closes its end, which keeps the child alive while its uid and
        // pid are checked.
        char byte;
        (void)::read(fd, &byte, 1);
        ::_exit(0);
    }
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(peer_uid(accepted.get()), 65534u);
    EXPECT_EQ(peer_pid(accepted.get()), child);
    // Closing our end gives the child's read an end of file. Without it the waitpid below would
    // wait for a child that is itself waiting.
    accepted.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // A duplicate, so that UniqueFd closes the copy and not the test's own standard input.
    const UniqueFd not_a_socket(::dup(STDIN_FILENO));
    EXPECT_EQ(peer_uid(not_a_socket.get()), std::nullopt);
    EXPECT_EQ(peer_pid(not_a_socket.get()), std::nullopt);
}

TEST(Processes, PathsAndNamesOfRunningProcesses) {
    const auto own = current_executable();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(std::filesystem::path(*own).filename(), "platform_tests");
    EXPECT_EQ(process_executable_path(::getpid()), *own);
    EXPECT_EQ(process_name(::getpid()), "platform_tests");

    // The child forks without an exec, so it has the same executable and name as the test.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_EQ(process_name(child), "platform_tests");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The pid has been killed and also reaped, so no process entry is left to read a path or name
    // from.
    EXPECT_EQ(process_executable_path(child), std::nullopt);
    EXPECT_EQ(process_name(child), std::nullopt);
    EXPECT_EQ(process_executable_path(0), std::nullopt);
}

// A pidfd keeps naming its process: what is read through it is that process's while it runs,
// and nothing once it has ended or for any other pid.
TEST(Processes, ExecutablePinnedByAPidfd) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]), theirs(ends[1]);
    // The peer of a socket pair made here is this process, so the pidfd must agree with getpid()
    // below.
    auto own = peer_pidfd(mine.get());
    if (!own && own.error() == ENOPROTOOPT) GTEST_SKIP() << "the kernel gives no pidfd of a socket's peer";
    ASSERT_TRUE(own.has_value()) << std::strerror(own.error());
    EXPECT_EQ(process_executable_path(::getpid(), own->get()), process_executable_path(::getpid()));

    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // The child is ours and not yet reaped, so its pid cannot have passed to another process
    // before the pidfd is opened.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(pidfd);
    EXPECT_EQ(process_executable_path(child, pidfd.get()), process_executable_path(::getpid()));
    // The pid is alive and has a path, but the pidfd names the child; the mismatch alone must give
    // no answer.
    EXPECT_EQ(process_executable_path(::getpid(), pidfd.get()), std::nullopt) << "another process's pid";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(process_executable_path(child, pidfd.get()), std::nullopt);
}

TEST(ConsoleUser, OwnerOfTheConsoleDevice) {
    testing::TempDir dir;
    // The path record is shared by the whole process, so it is saved here and put back at the end
    // for the tests that follow.
    const Paths saved = paths();
    Paths changed = saved;
    changed.dev_console = dir.join("console");
    set_paths(changed);
    std::ofstream(changed.dev_console).put('\n');
    // Giving a file away to 65534 needs root; that owner is what console_uid() must report next.
    ASSERT_EQ(::chown(changed.dev_console.c_str(), 65534, 65534), 0);
    EXPECT_EQ(console_uid(), 65534u);
    ::unlink(changed.dev_console.c_str());
    EXPECT_EQ(console_uid(), std::nullopt);
    set_paths(saved);
}

TEST(Fakes, AnswerWhileInstalledAndForwardTheRest) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]), theirs(ends[1]);
    {
        testing::FakePeerCredentials credentials;
        // Only the pid is replaced, by "unknown"; the uid query below still reaches the real
        // socket.
        credentials.set_pid(std::nullopt);
        EXPECT_EQ(peer_pid(mine.get()), std::nullopt);
        EXPECT_EQ(peer_uid(mine.get()), ::geteuid());
        testing::FakeConsoleUser console(501);
        EXPECT_EQ(console_uid(), 501u);
        testing::FakeProcesses processes;
        processes.set_current_executable("/Applications/Q.app/Contents/MacOS/service");
        processes.set_name(42, "Q");
        EXPECT_EQ(current_executable(), "/Applications/Q.app/Contents/MacOS/service");
        EXPECT_EQ(current_executable_path(), std::filesystem::path("/Applications/Q.app/Contents/MacOS/service"));
        EXPECT_EQ(process_name(42), "Q");
        // Only pid 42 was given a name, so this pid is looked up in the real system.
        EXPECT_EQ(process_name(::getpid()), "platform_tests");
    }
    // The fakes went out of scope with the block above, and the real answers are back.
    EXPECT_EQ(peer_pid(mine.get()), ::getpid());
    EXPECT_EQ(std::filesystem::path(current_executable().value()).filename(), "platform_tests");
}

}  // namespace
}  // namespace platform
