#pragma once

// Some tests look at what a process does once in its life: the retries for the machine
// identifier, the logger's installation, the first device fingerprint. Under CTest each test
// has a process of its own. In a run of many tests (the binary started directly) such a test
// starts the binary again for itself alone and takes that run's outcome as its own.

#include <string>

#include <gtest/gtest.h>

#include "libs/platform/process.hpp"
#include "libs/platform/tool.hpp"

namespace zelq_common::testing {

// True when the calling test was run in a process of its own and its outcome is recorded: the
// caller then returns at once. False when this process runs that test alone: it goes on.
inline bool ran_in_own_process() {
    auto* unit = ::testing::UnitTest::GetInstance();
    if (unit->test_to_run_count() == 1) return false;
    const auto* test = unit->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const auto executable = platform::current_executable_path();
    if (!executable) {
        ADD_FAILURE() << "no path to this test program";
        return true;
    }
    const auto run = platform::run_tool(executable->string(), {"--gtest_filter=" + name, "--gtest_color=no"});
    if (!run) {
        ADD_FAILURE() << "starting " << name << " alone: " << run.error().text;
        return true;
    }
    // Exactly this one test must have run, so a filter that matched nothing is no pass.
    const bool passed = run->status.success() && run->standard_output.find("[  PASSED  ] 1 test.") != std::string::npos;
    EXPECT_TRUE(passed) << name << " alone, " << run->status.display() << ":\n"
                        << run->standard_output << run->standard_error;
    return true;
}

}  // namespace zelq_common::testing
