/*
 * Checks the helper that makes private directories through mktemp, once with the tool working and
 * once for each way it can let the caller down. Both tests pass the same prefix and error texts,
 * and they compare the results with the file system and with the exact error kind and text.
 */
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/updater/tools.hpp"
#include "tests/updater_test_support.hpp"

namespace updater {
namespace {

constexpr std::string_view kPrefix = ".quorvanetest-";

// The caller supplies the wording. With exit status 3 and "no space\n" on standard error, the
// first entry yields "failed (exit status: 3): no space\n".
const PrivateDirectoryTexts kTexts = {
    [](const platform::ToolOutput& out) { return fmt::format("failed ({}): {}", out.status.display(), out.standard_error); },
    "not utf-8: ", "empty"};

// Under a umask that would leave the owner without write access, a fresh directory each time,
// of the shared temporary directory and the prefix, and exactly 0700.
TEST(PrivateDirectory, IsFreshAndRootsAloneWhateverTheUmask) {
    testing::UpdaterRoot root;
    // Under this mask a plain 0700 creation would end as 0500, so the exact mode below shows that
    // the helper does not depend on the umask. The mask belongs to the whole process and is put
    // back before the first ASSERT, which could leave the test early.
    const mode_t saved = ::umask(0277);
    auto first = make_private_directory(kPrefix, kTexts);
    auto second = make_private_directory(kPrefix, kTexts);
    ::umask(saved);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(*first, *second);
    for (const auto& dir : {*first, *second}) {
        const std::filesystem::path path(dir);
        EXPECT_EQ(path.parent_path().string(), root.join("tmp"));
        EXPECT_TRUE(path.filename().string().starts_with(kPrefix));
        EXPECT_EQ(path.filename().string().size(), kPrefix.size() + 6);
        struct stat st {};
        // lstat does not follow links, so a symlink to a directory would fail the next check.
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The wide mask also catches set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST(PrivateDirectory, AMktempThatGivesNoDirectoryIsTheCallersError) {
    struct Row {
        std::string name;
        std::string script;  // the stand-in mktemp; empty: none at all
        zelq_common::ErrorKind kind;
        std::string error;
    };
    // The last row's tool succeeds and prints a plausible path to nothing, so a zero exit status
    // alone is not accepted as proof of a directory.
    const std::vector<Row> rows = {
        {"cannot start", "", zelq_common::ErrorKind::NotFound, "No such file or directory (os error 2)"},
        {"fails", "echo 'no space' >&2\nexit 3\n", zelq_common::ErrorKind::Other, "failed (exit status: 3): no space\n"},
        {"prints no UTF-8", "printf '\\377'\n", zelq_common::ErrorKind::InvalidData,
         "not utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"prints blanks", "echo '  '\n", zelq_common::ErrorKind::Other, "empty"},
        {"names no directory", "echo /nonexistent/.quorvanetest-ABCDEF\n", zelq_common::ErrorKind::NotFound,
         "No such file or directory (os error 2)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::UpdaterRoot root;
        auto p = platform::paths();
        p.mktemp = root.tools() + "/mktemp";
        if (!row.script.empty()) testing::write_file(p.mktemp, "#!/bin/sh\n" + row.script, 0755);
        platform::set_paths(p);
        auto made = make_private_directory(kPrefix, kTexts);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), row.kind);
        EXPECT_EQ(made.error().text(), row.error);
        // A failed call must leave nothing behind in the shared directory.
        EXPECT_TRUE(std::filesystem::is_empty(root.join("tmp")));
    }
}

}  // namespace
}  // namespace updater
