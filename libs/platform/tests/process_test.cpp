/*
 * Checks that the running program's path is found, is absolute and ends in the test binary's name.
 */
#include "libs/platform/process.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(CurrentExecutablePath, IsThisTestProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "platform_tests");
}

}  // namespace
}  // namespace platform
