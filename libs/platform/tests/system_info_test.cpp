/*
 * Checks the processor, memory and physical core queries, first against made-up files and then
 * against the running system. The fixture points the process-wide path record at a temporary
 * directory, the tests write cpuinfo and topology files there, and the queries read them back.
 * Both the fixture and the last test restore the record when they end.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/system_info.hpp"
#include "libs/platform/testing/temp_dir.hpp"

namespace platform {
namespace {

void write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

class LinuxSystemInfo : public ::testing::Test {
protected:
    // Neither file is created here, so a test that writes nothing sees them as missing.
    LinuxSystemInfo() {
        auto p = paths();
        p.proc_cpuinfo = dir.join("cpuinfo");
        p.sys_cpu = dir.join("cpu");
        set_paths(p);
    }
    ~LinuxSystemInfo() override { set_paths(saved_); }
    void cpu(int n, std::string_view package, std::string_view core) {
        const auto base = dir.join("cpu/cpu" + std::to_string(n) + "/topology/");
        write(base + "physical_package_id", std::string(package) + "\n");
        write(base + "core_id", std::string(core) + "\n");
    }
    // Taken before the constructor body changes the record, so it holds what the destructor has to
    // restore.
    const Paths saved_ = paths();
    testing::TempDir dir;
};

TEST_F(LinuxSystemInfo, ReadsProcessorEntries) {
    write(dir.join("cpuinfo"),
          "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 2445.414\n\n"
          "processor\t: 1\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 1800.000\n\n");
    const auto info = system_info();
    ASSERT_EQ(info.cpus.size(), 2u);
    EXPECT_EQ(info.cpus[0].brand, "AMD EPYC 7B13");
    // The fraction is dropped: 2445.414 becomes 2445.
    EXPECT_EQ(info.cpus[0].frequency_mhz, 2445u);
    EXPECT_EQ(info.cpus[1].frequency_mhz, 1800u);
    EXPECT_GT(info.total_memory, 0u);
}

TEST_F(LinuxSystemInfo, UnreadableCpuinfoStillCountsOnlineCpus) {
    const auto info = system_info();
    EXPECT_FALSE(info.cpus.empty());
    for (const auto& c : info.cpus) EXPECT_EQ(c.brand, "");
}

TEST_F(LinuxSystemInfo, PhysicalCoresAreDistinctPackageCorePairs) {
    // No topology exists yet, and the answer is "unknown" rather than zero.
    EXPECT_EQ(physical_cpu_count(), std::nullopt);
    cpu(0, "0", "0");
    cpu(1, "0", "0");  // a second thread of core 0
    cpu(2, "0", "1");
    cpu(3, "1", "0");
    write(dir.join("cpu/cpufreq/policy0"), "");  // not a CPU directory
    write(dir.join("cpu/cpu4/online"), "0\n");   // no topology: not counted
    // The pairs are (0,0), (0,0), (0,1) and (1,0); three are distinct. Core 0 of package 1 is not
    // core 0 of package 0.
    EXPECT_EQ(physical_cpu_count(), 3);
}

TEST(SystemInfo, RealQueriesAnswer) {
    // The system's own files, whatever an earlier test pointed the record at.
    struct SystemFiles {
        const Paths saved = paths();
        SystemFiles() {
            auto p = saved;
            p.proc_cpuinfo = Paths{}.proc_cpuinfo;
            p.sys_cpu = Paths{}.sys_cpu;
            set_paths(p);
        }
        // Restoring in a destructor also covers the early return of a failed ASSERT below.
        ~SystemFiles() { set_paths(saved); }
    } system_files;
    const auto info = system_info();
    EXPECT_FALSE(info.cpus.empty());
    EXPECT_GT(info.total_memory, 0u);
    const auto physical = physical_cpu_count();
    ASSERT_TRUE(physical.has_value());
    EXPECT_GE(*physical, 1);
    // A physical core carries at least one logical CPU, so there cannot be more cores than
    // entries.
    EXPECT_LE(static_cast<std::size_t>(*physical), info.cpus.size());
}

}  // namespace
}  // namespace platform
