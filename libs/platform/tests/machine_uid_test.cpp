/*
 * Checks the ways a machine identifier is obtained: parsing the tool's output, running the tool,
 * reading identifier files, and a reader installed by a test. The tool and file tests redirect the
 * configured paths into a temporary directory through set_paths, so the host's own identifier does
 * not enter into them. Those settings outlast the test that made them, so each test sets the paths
 * it relies on.
 */
#include "libs/platform/machine_uid.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/temp_dir.hpp"

namespace platform {
namespace {

// What the tool prints on a current machine (trimmed to the interesting lines).
constexpr std::string_view kIoregOutput = R"(+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000218, registered, matched, active, busy 0 (4560 ms), retain 38>
    {
      "IOPolledInterface" = "AppleARMWatchdogTimerHibernateHandler is not serializable"
      "#address-cells" = <02000000>
      "IOPlatformSerialNumber" = "C02XYZ123ABC"
      "IOPlatformUUID" = "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809"
      "manufacturer" = <"Apple Inc.">
    }
)";

void write_file(const std::string& path, std::string_view text, std::filesystem::perms perms = std::filesystem::perms::owner_all) {
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, perms);
}

TEST(IoregParser, TakesThePlatformUuid) {
    EXPECT_EQ(parse_ioreg_platform_uuid(kIoregOutput), "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809");
    // Extra blanks before the value and a trailing carriage return are tolerated, and the quotes
    // are stripped.
    EXPECT_EQ(parse_ioreg_platform_uuid("\"IOPlatformUUID\" =   \"X\"  \r\n"), "X");
    const auto missing = parse_ioreg_platform_uuid("    \"IOPlatformSerialNumber\" = \"C02\"\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "IOPlatformUUID not found in ioreg output");
    EXPECT_FALSE(parse_ioreg_platform_uuid(""));
}

TEST(IoregReader, RunsTheToolByItsRecordedPath) {
    testing::TempDir dir;
    const auto tool = dir.join("ioreg");
    const auto args = dir.join("args");
    write_file(tool, "#!/bin/sh\necho \"$@\" > '" + args + "'\ncat <<'EOF'\n" + std::string(kIoregOutput) + "EOF\n");
    auto p = paths();
    p.ioreg = tool;
    set_paths(p);
    EXPECT_EQ(read_ioreg_machine_uid(), "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809");
    std::ifstream in(args);
    std::string line;
    std::getline(in, line);
    // The script's echo joined the arguments with spaces, so this one line checks all of them and
    // their order.
    EXPECT_EQ(line, "-rd1 -c IOPlatformExpertDevice");

    p.ioreg = dir.join("missing");
    set_paths(p);
    EXPECT_FALSE(read_ioreg_machine_uid());
}

// Points both machine-id files into `dir` (neither exists yet).
Paths machine_id_files_in(const testing::TempDir& dir) {
    // Copies the current paths and changes two fields, leaving the other paths as they were.
    auto p = paths();
    p.machine_id = dir.join("machine-id");
    p.dbus_machine_id = dir.join("dbus-machine-id");
    set_paths(p);
    return p;
}

TEST(MachineIdFiles, FirstReadableFileWins) {
    testing::TempDir dir;
    const auto p = machine_id_files_in(dir);

    EXPECT_FALSE(read_machine_id_files());
    // Only the second file exists now, so its content is used, with the surrounding blanks and the
    // newline trimmed.
    write_file(p.dbus_machine_id, "  dbus0123456789abcdef\n", std::filesystem::perms::owner_read);
    EXPECT_EQ(read_machine_id_files(), "dbus0123456789abcdef");
    write_file(p.machine_id, "\n");  // empty: the next file is taken
    EXPECT_EQ(read_machine_id_files(), "dbus0123456789abcdef");
    // Both files now hold an identifier, and the first in order is the one returned.
    write_file(p.machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    EXPECT_EQ(read_machine_id_files(), "3d1219c7c4c5404aaa1f6d2a48adfda4");
    EXPECT_EQ(read_machine_uid(), "3d1219c7c4c5404aaa1f6d2a48adfda4");
}

TEST(MachineUidReader, TestOverrideAnswersWhileSet) {
    set_machine_uid_reader([] { return MachineUidResult("fake"); });
    EXPECT_EQ(read_machine_uid(), "fake");
    // An empty function removes the override and brings back the normal lookup.
    set_machine_uid_reader({});
    testing::TempDir dir;
    // Points the lookup at files that do not exist, so the failure below shows that "fake" is no
    // longer answered.
    machine_id_files_in(dir);
    EXPECT_FALSE(read_machine_uid());
}

}  // namespace
}  // namespace platform
