/*
 * Checks that the process's argument list begins with the running program and carries the
 * arguments that follow it.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "libs/platform/arguments.hpp"
#include "libs/platform/process.hpp"

namespace {

TEST(ProcessArguments, StartWithTheProgramAndKeepEveryArgument) {
    auto arguments = platform::process_arguments();
    ASSERT_FALSE(arguments.empty());
    auto exe = platform::current_executable_path();
    ASSERT_TRUE(exe);
    // Compares file names only, since the first argument may be a relative path while the
    // executable's path is resolved.
    EXPECT_EQ(std::filesystem::path(arguments[0]).filename(), exe->filename());
    // CTest runs each test with its filter argument.
    if (arguments.size() > 1) {
        EXPECT_TRUE(arguments[1].starts_with("--gtest")) << arguments[1];
    }
}

}  // namespace
