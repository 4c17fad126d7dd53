/*
 * Exercises remove_tree on real directories, each built inside a temporary directory of its own.
 * The trees hold the entries that make deletion hard: pipes, dangling links, links to directories
 * outside the tree, and nesting deeper than a full path can express. A result of 0 means success
 * and a failure comes back as an errno value. Each test then looks at the disk to see what went
 * and what stayed.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/remove_tree.hpp"
#include "libs/platform/testing/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(RemoveTree, RemovesFilesLinksPipesAndNestedDirectories) {
    testing::TempDir dir;
    const auto tree = dir.join("tree");
    fs::create_directories(tree + "/a/b/c");
    touch(tree + "/top");
    touch(tree + "/a/b/c/deep");
    ASSERT_EQ(::mkfifo((tree + "/a/pipe").c_str(), 0600), 0);
    // The target does not exist, so a removal that looked through the link would find nothing to
    // delete.
    fs::create_symlink("/nonexistent", tree + "/a/dangling");
    // A directory nobody may write into is still emptied: root or not, the entries go.
    fs::permissions(tree + "/a/b", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::owner_write);
    EXPECT_EQ(remove_tree(tree), 0);
    // symlink_status does not follow links, so a link left at this path would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(dir.path()));
}

TEST(RemoveTree, NeverFollowsALinkOutOfTheTree) {
    testing::TempDir dir;
    const auto outside = dir.join("outside");
    fs::create_directories(outside + "/keep");
    touch(outside + "/keep/file");
    const auto tree = dir.join("tree");
    fs::create_directories(tree + "/inner");
    // One link sits inside a subdirectory and the other directly under the root, so both levels
    // are covered.
    fs::create_directory_symlink(outside, tree + "/inner/link");
    fs::create_directory_symlink(outside + "/keep", tree + "/link2");
    EXPECT_EQ(remove_tree(tree), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside + "/keep/file"));

    // The path itself being a link: the link goes, its target stays.
    const auto link = dir.join("link-to-outside");
    fs::create_directory_symlink(outside, link);
    EXPECT_EQ(remove_tree(link), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(outside + "/keep/file"));
}

TEST(RemoveTree, ADeepTreeNeedsNoDeepStack) {
    testing::TempDir dir;
    const auto tree = dir.join("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
    // Built with relative steps: the full path would pass PATH_MAX long before this depth.
    const int base = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(base, 0);
    // The loop closes the descriptor it steps from, so it starts on a duplicate and base stays
    // open.
    int fd = ::dup(base);
    // Each level adds the two bytes "/d", so 3000 levels need 6000 bytes, past the 4096 of
    // PATH_MAX on Linux.
    for (int depth = 0; depth < 3000; ++depth) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);
    ::close(base);
    EXPECT_EQ(remove_tree(tree), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

TEST(RemoveTree, ReportsAMissingPathAndRemovesAPlainFile) {
    testing::TempDir dir;
    EXPECT_EQ(remove_tree(dir.join("absent")), ENOENT);
    touch(dir.join("file"));
    EXPECT_EQ(remove_tree(dir.join("file")), 0);
    EXPECT_FALSE(fs::exists(dir.join("file")));
}

}  // namespace
}  // namespace platform
