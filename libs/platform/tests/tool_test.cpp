/*
 * Runs real shell scripts and programs through the tool runner and checks what comes back: output,
 * exit status, time limits, errors and the environment a child starts in. Scripts are written into
 * a temporary directory and passed by absolute path. What cannot be seen through captured output,
 * such as the streams and process group of an unwaited child, the script writes to a report file
 * that the test reads afterwards. The last tests check who reaps the child.
 */
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libs/platform/testing/temp_dir.hpp"
#include "libs/platform/tool.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Made executable by its owner, since the runner starts the file directly and the kernel picks the
// shell from its first line.
std::string write_script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir.join(name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A script that writes the targets of its standard streams and its process group to the
// file its first argument names, in one step.
std::string streams_and_group_script(const testing::TempDir& dir) {
    // $$ is the script's own pid even inside $(...), so the links read are the script's streams
    // and not those of readlink, whose output is a pipe. The rename at the end means that a reader
    // who sees the file sees all of it.
    return write_script(dir, "streams-and-group",
                        "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                        "group=$(ps -o pgid= -p $$ | tr -d ' ')\n"
                        "printf '%s\\n%s\\n' \"$streams\" \"$group\" > \"$1.part\"\n"
                        "mv \"$1.part\" \"$1\"\n");
}

// Waits for a condition the child brings about; the limit only keeps a broken run from hanging.
template <class Condition>
bool eventually(Condition condition) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, in case the condition came true during the final sleep.
    return condition();
}

TEST(Tool, CollectsBothStreamsApartAndTheExitStatus) {
    testing::TempDir dir;
    // The argument "a b" must arrive whole as $1; splitting it at the space would print only
    // out:a.
    const auto script = write_script(dir, "tool", "printf 'out:%s' \"$1\"\necho err >&2\nexit 3\n");
    auto out = run_tool(script, {"a b"});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->standard_output, "out:a b");
    EXPECT_EQ(out->standard_error, "err\n");
    EXPECT_EQ(out->status, ExitStatus::exited(3));
    EXPECT_EQ(out->status.display(), "exit status: 3");
    EXPECT_FALSE(out->timed_out);
}

TEST(Tool, FullPipesOnBothStreamsDoNotStallTheTool) {
    // Far more than a pipe holds, on the stream that a one-at-a-time reader would read last.
    testing::TempDir dir;
    // Standard error is filled first and gets 5 more bytes at the end, 3000005 in all. A reader
    // waiting for the end of standard output first would leave the script blocked on its full
    // error pipe.
    const auto script =
        write_script(dir, "loud", "head -c 3000000 /dev/zero >&2\nhead -c 3000000 /dev/zero\nhead -c 5 /dev/zero >&2\n");
    auto out = run_tool(script, {}, RunLimits{60s});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->standard_error.size(), 3000005u);
    EXPECT_EQ(out->standard_output.size(), 3000000u);
}

TEST(Tool, NeverSearchesThePathAndReportsWhatFailed) {
    // A PATH lookup would find sh and succeed, so the failure shows that no lookup takes place.
    auto relative = run_tool("sh", {"-c", "true"});
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().text, "tool path is not absolute: sh");
    EXPECT_FALSE(Child::spawn("sh", {}));
    EXPECT_FALSE(spawn_detached("sh", {}));
    testing::TempDir dir;
    auto absent = run_tool(dir.join("absent"), {});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().err, ENOENT);
    EXPECT_NE(absent.error().text.find(dir.join("absent")), std::string::npos);
}

TEST(Tool, PastItsTimeLimitAToolIsKilledAndKeepsWhatItWrote) {
    testing::TempDir dir;
    // exec turns the shell into sleep under the same pid, so the kill reaches the sleeper itself
    // and no second process keeps the pipes open.
    const auto script = write_script(dir, "hangs", "echo partial\nexec sleep 30\n");
    auto out = run_tool(script, {}, RunLimits{300ms});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status, ExitStatus::signalled(SIGKILL));
    EXPECT_EQ(out->standard_output, "partial\n");
}

TEST(Tool, ChildrenGetNoDescriptorOfOursAndSigpipeAtItsDefault) {
    testing::TempDir dir;
    const int inherited = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    // Numbers 0 to 2 are the standard streams, which a child does get, so the probe needs a higher
    // one.
    ASSERT_GE(inherited, 3);
    // An ignored signal stays ignored across exec, so without a reset in the runner the child
    // would inherit this.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const auto script = write_script(dir, "probe",
                                     "test -e /proc/self/fd/$1 && echo open || echo closed\n"
                                     "grep '^SigIgn' /proc/self/status\n");
    auto out = run_tool(script, {std::to_string(inherited)});
    std::signal(SIGPIPE, previous);
    ::close(inherited);
    ASSERT_TRUE(out) << out.error().text;
    std::istringstream lines(out->standard_output);
    std::string fd_state, ignored;
    std::getline(lines, fd_state);
    // The first read takes the label "SigIgn:" and the second overwrites it with the hexadecimal
    // mask.
    lines >> ignored >> ignored;
    EXPECT_EQ(fd_state, "closed");
    const auto mask = std::stoull(ignored, nullptr, 16);
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so bit 12, or 0x1000, has to be
    // clear.
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Tool, ExitStatusForms) {
    struct Case {
        ExitStatus status;
        std::string display;
        std::string debug;
        int number;
    };
    // As a number, a signal death follows the shell's rule of 128 plus the signal: 128 + 9 = 137
    // and 128 + 15 = 143.
    const Case cases[] = {
        {ExitStatus::exited(0), "exit status: 0", "ExitStatus { code: 0 }", 0},
        {ExitStatus::exited(1), "exit status: 1", "ExitStatus { code: 1 }", 1},
        {ExitStatus::signalled(SIGKILL), "signal: 9 (SIGKILL)", "ExitStatus { signal: 9 }", 137},
        {ExitStatus::signalled(SIGTERM), "signal: 15 (SIGTERM)", "ExitStatus { signal: 15 }", 143},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.display(), c.display);
        EXPECT_EQ(c.status.debug(), c.debug);
        EXPECT_EQ(c.status.as_number(), c.number);
        EXPECT_EQ(c.status.success(), c.number == 0);
    }
    // A wait status holds the exit code in its second byte, so 3 << 8, or 768, is exit code 3.
    EXPECT_EQ(ExitStatus::from_wait_status(3 << 8), ExitStatus::exited(3));
}

TEST(Child, WaitsWithAndWithoutALimitAndKills) {
    testing::TempDir dir;
    const auto quick = write_script(dir, "quick", "exit 4\n");
    auto done = Child::spawn(quick, {});
    ASSERT_TRUE(done) << done.error().text;
    auto status = done->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::exited(4));
    // The child is already reaped, so this answer comes from the status kept by wait().
    EXPECT_EQ(done->try_wait().value(), ExitStatus::exited(4));
    // After reaping, the pid may belong to another process, so kill must refuse.
    EXPECT_FALSE(done->kill());

    auto slow = Child::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(slow) << slow.error().text;
    EXPECT_EQ(slow->try_wait().value(), std::nullopt);
    // Running out of time is not an error: the result holds an empty optional, and the child keeps
    // running.
    EXPECT_EQ(slow->wait_for(50ms).value(), std::nullopt);
    ASSERT_TRUE(slow->kill());
    auto killed = slow->wait_for(20s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(*killed, ExitStatus::signalled(SIGKILL));
}

TEST(Child, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        auto child = Child::spawn("/bin/sleep", {"30"});
        ASSERT_TRUE(child) << child.error().text;
        pid = child->pid();
        // Ownership passes to moved, so of the two objects destroyed at the end of the block only
        // this one has a child to kill.
        Child moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
    }
    // Signal 0 only probes for the process. A zombie would still be found, so ESRCH shows that the
    // child was reaped as well as killed.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Child, NullDeviceStreams) {
    testing::TempDir dir;
    const auto report = dir.join("streams");
    // The list is collected in a variable first, so that the redirection to the report applies to
    // echo alone and does not show up in the links.
    const auto script = write_script(dir, "streams", "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                                        "echo \"$streams\" > \"$1\"\n");
    auto child = Child::spawn(script, {report}, ChildStreams::NullDevice);
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_EQ(child->wait().value(), ExitStatus::exited(0));
    EXPECT_EQ(read_file(report), "/dev/null\n/dev/null\n/dev/null\n");
}

// The targets of our own standard streams, one a line; as with readlink, one we lack is left out.
std::string our_streams() {
    std::string ours;
    for (const char* fd : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
        // Passing an error code keeps a closed stream from throwing; its line is skipped instead.
        std::error_code closed;
        const auto target = std::filesystem::read_symlink(fd, closed);
        if (!closed) ours += target.string() + "\n";
    }
    return ours;
}

// Neither form is waited for; a background waiter reaps the child, so its process entry goes
// away entirely.
TEST(Child, UnwaitedFormsLeaveNoZombie) {
    using Spawn = ToolResult<pid_t> (*)(const std::string&, const std::vector<std::string>&);
    struct Case {
        const char* name;
        Spawn spawn;
        std::function<std::string(pid_t)> report;  // streams, then process group
    };
    // A detached child leads its own group, so the group it reports equals its pid; an unwaited
    // one reports the group of the test.
    const Case cases[] = {
        {"detached: the null device and a group of its own", spawn_detached,
         [](pid_t pid) { return "/dev/null\n/dev/null\n/dev/null\n" + std::to_string(pid) + "\n"; }},
        {"unwaited: our streams and our group", spawn_unwaited,
         [](pid_t) { return our_streams() + std::to_string(::getpgrp()) + "\n"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto report = dir.join("report");
        auto pid = c.spawn(streams_and_group_script(dir), {report});
        ASSERT_TRUE(pid) << pid.error().text;
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
        EXPECT_EQ(read_file(report), c.report(*pid));
        // A zombie keeps its /proc entry until it is reaped, which happens on another thread, so
        // the test has to poll for it.
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid)); }));
        EXPECT_FALSE(c.spawn("sh", {})) << "an absolute path only";
    }
}

}  // namespace
}  // namespace platform
