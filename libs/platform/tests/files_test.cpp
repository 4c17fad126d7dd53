/*
 * Exercises directory listing, path resolution and complete writes against real files, links and
 * pipes in temporary directories. Failures are compared with exact errno values, so the functions
 * have to pass the system's error through. The large write test runs a writer thread against a
 * reader on the test's thread, which also sends the signals that interrupt the writer.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libs/platform/files.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/platform/unique_fd.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Directory order is unspecified, so listings are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ListDirectory, GivesEveryEntryButTheDotsByPathAndByDescriptor) {
    testing::TempDir dir;
    fs::create_directory(dir.join("sub"));
    std::ofstream(dir.join("file")) << "x";
    // Its target does not exist, so a listing that followed links would lose or fail on this
    // entry.
    fs::create_symlink("/nonexistent", dir.join("dangling"));
    const std::vector<std::string> expected = {"dangling", "file", "sub"};

    auto by_path = list_directory(dir.path());
    ASSERT_TRUE(by_path);
    EXPECT_EQ(sorted(*by_path), expected);

    // Twice through one descriptor: each listing starts at the top, and the descriptor stays ours.
    UniqueFd open_dir(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(open_dir);
    for (int round = 0; round < 2; ++round) {
        auto by_fd = list_directory(open_dir.get());
        ASSERT_TRUE(by_fd);
        EXPECT_EQ(sorted(*by_fd), expected);
    }
    // Would be -1 had a listing closed the descriptor; it also shows that close-on-exec is still
    // set.
    EXPECT_EQ(::fcntl(open_dir.get(), F_GETFD), FD_CLOEXEC);

    auto empty = list_directory(dir.join("sub"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ListDirectory, FailsWithTheSystemsError) {
    testing::TempDir dir;
    std::ofstream(dir.join("file")) << "x";
    struct Case {
        std::string path;
        int err;
    };
    for (const auto& [path, err] : std::vector<Case>{{dir.join("absent"), ENOENT}, {dir.join("file"), ENOTDIR}}) {
        auto listed = list_directory(path);
        ASSERT_FALSE(listed) << path;
        EXPECT_EQ(listed.error(), err) << path;
    }
    auto closed = list_directory(-1);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), EBADF);
}

TEST(ResolvedPath, FollowsEveryLinkAndDotDot) {
    testing::TempDir dir;
    // The temporary directory may itself be reached through a link, so the expected path starts
    // from its resolved form.
    const auto real = fs::canonical(dir.path()).string();
    fs::create_directories(dir.join("a/b"));
    fs::create_symlink("a/b", dir.join("link"));
    fs::create_symlink(dir.join("link"), dir.join("a/back"));

    // Here a/back leads to link and on to a/b; the ".." then gives a, and "b/./" ends at a/b.
    auto resolved = resolved_path(dir.join("a/back/../b/./"));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, real + "/a/b");

    auto absent = resolved_path(dir.join("link/absent"));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), ENOENT);
    // A link that names itself can never be resolved, hence ELOOP.
    fs::create_symlink("loop", dir.join("loop"));
    auto loop = resolved_path(dir.join("loop"));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error(), ELOOP);
}

void ignore_signal(int) {}

// Far more than a pipe holds, written while signals interrupt the writer: it goes on after
// each interruption and each partial write, and every byte arrives once, in order.
TEST(WriteAll, WritesEveryByteThroughInterruptionsAndPartialWrites) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: a blocked write returns early
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    std::vector<std::uint8_t> bytes(4 << 20);
    // The term i * 7 alone repeats every 256 bytes, so a lost 4096-byte block would go unseen.
    // Adding i / 4093 shifts the pattern: byte 0 is 0, but byte 4096 is 28672 + 1, which is 1
    // modulo 256.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);

    std::atomic<bool> done = false;
    std::expected<void, WriteFailure> written;
    std::thread writer([&] {
        written = write_all(write_end.get(), std::span<const std::uint8_t>(bytes));
        // Closing the only write end is what gives the reader its end of file; without it the loop
        // below would block forever once the pipe is drained.
        write_end.reset();
        done = true;
    });
    std::vector<std::uint8_t> received;
    std::uint8_t buffer[4096];
    for (;;) {
        // The thread is joined only after the loop, so its handle is still valid here even if it
        // finishes just after the check.
        if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GE(n, 0);
        if (n == 0) break;
        received.insert(received.end(), buffer, buffer + n);
    }
    // The join also orders the writer's store to the result before the checks below.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(written);
    EXPECT_TRUE(received == bytes);
}

TEST(WriteAll, FailsWithTheSystemsError) {
    testing::TempDir dir;
    std::ofstream(dir.join("file")) << "x";
    UniqueFd read_only(::open(dir.join("file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only);
    auto written = write_all(read_only.get(), std::string_view("text"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().err, EBADF);
    // An error from the system is not reported as a write that accepted no bytes.
    EXPECT_FALSE(written.error().wrote_nothing);
    // Nothing needs writing, so an empty text succeeds even on a descriptor that cannot be
    // written.
    EXPECT_TRUE(write_all(read_only.get(), std::string_view()));
}

}  // namespace
}  // namespace platform
