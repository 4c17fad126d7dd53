// The probe child: started once per process when allowed, watched, killed after its time.

#include <atomic>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/platform/testing/fake_processes.hpp"
#include "libs/vcodec/src/common/hwcodec.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vcodec::common::hwcodec;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;
namespace config = zelq_common::config;

// These prefixes must match the probe's log texts, because finished() recognises an ended probe by
// them.
constexpr std::string_view kExitWith = "Check hwcodec config, exit with: ";
constexpr std::string_view kWaitResult = "Check hwcodec config, wait result: ";

// Runs probes against a shell script that stands in for the service executable. Each start appends
// one line to a file, so the lines count the starts, while the captured log tells how many probes
// have ended.
class ProbeTest : public zelq_common::testing::ConfigHome {
protected:
    // The "executable": a script that notes each start with its arguments, then runs `body`.
    void use_program(const std::string& body) {
        const std::string script = home.join("service");
        // Appending with >> lets the starts of several probes add up, and echo joins the arguments
        // of one start into one line.
        zelq_common::testing::write_text(script, "#!/bin/sh\necho \"$@\" >> '" + starts_file() + "'\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        processes.set_current_executable(script);
    }
    std::string starts_file() const { return home.join("starts"); }
    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        // Before the first start there is no file, which reads as an empty text and gives an empty
        // list.
        std::istringstream in(zelq_common::testing::read_text(starts_file()).value_or(""));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A probe that saw its child end logs exactly one of the two texts, so the sum does not count
    // it twice.
    std::size_t finished() const { return logs.count_containing(kExitWith) + logs.count_containing(kWaitResult); }
    // Waits for `n` probes to have ended; tests never time the probe itself.
    void wait_finished(std::size_t n) {
        // Polls for at most 3000 times 5 ms, about 15 seconds. The check after it fails on too
        // many ended probes as well as on too few.
        for (int i = 0; i < 3000 && finished() < n; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(finished(), n);
    }

    platform::testing::FakeProcesses processes;
    platform::testing::FakeSleeper sleeper;
    LogCapture logs;
};

// Lets the blocked child go on the third look, and waits until it has ended without reaping
// it, so the look that follows sees its status.
class ReleasingSleeper final : public platform::Sleeper {
public:
    ReleasingSleeper(std::string fifo, std::string pid_file) : fifo_(std::move(fifo)), pid_file_(std::move(pid_file)) {}
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::lock_guard guard(lock_);
        sleeps_.push_back(duration);
        // The current call is already in the list, so this acts on exactly the third look. The
        // first two find the child still blocked on the fifo.
        if (sleeps_.size() != 3) return;
        // Opening for writing blocks until the script opens the fifo for reading. The script
        // writes its pid before that, so the pid file is complete once this returns.
        const int fd = ::open(fifo_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
        const pid_t pid = std::stoi(zelq_common::testing::read_text(pid_file_).value());
        siginfo_t info{};
        // WNOWAIT leaves the ended child waitable. Without it the probe's own try_wait would find
        // nothing left to reap.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    std::vector<std::chrono::nanoseconds> sleeps() {
        std::lock_guard guard(lock_);
        return sleeps_;
    }

private:
    std::string fifo_;
    std::string pid_file_;
    std::mutex lock_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

// Holds each probe's first look until its child has noted its start, so a kill that comes
// before the child ran does not hide the start from the count.
class StartSleeper final : public platform::Sleeper {
public:
    explicit StartSleeper(std::function<std::size_t()> starts) : starts_(std::move(starts)) {}
    // Call this before starting the probe, or its first look may pass without waiting for the new
    // start.
    void expect_start() { ++expected_; }
    void sleep_for(std::chrono::nanoseconds) override {
        // Waits at most 2000 times 5 ms, about 10 seconds. Once the start is noted, the later
        // looks return at once, so the child may well be killed before it exits; the tests accept
        // either ending.
        for (int i = 0; i < 2000 && starts_() < expected_; ++i) std::this_thread::sleep_for(5ms);
    }

private:
    std::function<std::size_t()> starts_;
    // Atomic because the test raises it while a probe thread reads it.
    std::atomic<std::size_t> expected_{0};
};

TEST_F(ProbeTest, AChildThatEndsByItselfIsNotSignalled) {
    const std::string fifo = home.join("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // $$ is the shell's own pid, which is the probe's direct child, as waitid requires. The read
    // holds the script until the sleeper writes its line.
    use_program("echo $$ > '" + home.join("pid") + "'\nread line < '" + fifo + "'\nexit 3");
    ReleasingSleeper releasing(fifo, home.join("pid"));
    run_hwcodec_config_check(releasing);
    // The status is found at the third look, so the loop stops there and only the final pause
    // follows.
    EXPECT_EQ(releasing.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s, 30ms}));
    EXPECT_EQ(starts(), (std::vector<std::string>{"--check-hwcodec-config"}));
    EXPECT_EQ(logs.count(Level::Info, kLogTarget, "Check hwcodec config, exit with: exit status: 3"), 1u);
}

TEST_F(ProbeTest, AChildThatNeverEndsIsKilledAfterItsTime) {
    // exec puts sleep in the shell's place, so the kill hits it directly. Otherwise the shell
    // could die and leave sleep running.
    use_program("exec sleep 1000");
    run_hwcodec_config_check(sleeper);
    // Thirty looks and the final pause make 31 sleeps in all.
    std::vector<std::chrono::nanoseconds> expected(30, 1s);
    expected.push_back(30ms);
    EXPECT_EQ(sleeper.sleeps(), expected);
    const bool seen_at_once = logs.contains(Level::Info, kLogTarget, "Check hwcodec config, exit with: signal: 9 (SIGKILL)");
    const bool waited = logs.contains(Level::Info, kLogTarget, "Check hwcodec config, status not ready yet, let's really wait") &&
                        logs.count_containing("Check hwcodec config, wait result: Ok(") == 1;
    // Whether the killed child is already gone at the last look depends on the system's timing, so
    // either ending is right, but not both or neither.
    EXPECT_TRUE(seen_at_once != waited) << "one of the two endings";
}

TEST_F(ProbeTest, NoExecutableNoChild) {
    // Covers both early returns: first there is no path to run, then there is a path but the spawn
    // fails. Neither gets as far as a sleep or a log line.
    processes.fail_current_executable(ENOENT);
    run_hwcodec_config_check(sleeper);
    processes.set_current_executable(home.join("no-such-program"));
    run_hwcodec_config_check(sleeper);
    EXPECT_TRUE(sleeper.sleeps().empty());
    EXPECT_EQ(logs.count_containing("Check hwcodec config"), 0u);
}

TEST_F(ProbeTest, StartedAtMostOncePerProcess) {
    use_program("exit 0");
    StartSleeper looks([this] { return starts().size(); });
    HwCodecState state;
    looks.expect_start();
    start_hwcodec_probe(state, looks);
    start_hwcodec_probe(state, looks);
    wait_finished(1);
    EXPECT_EQ(starts().size(), 1u);
    // The guard is not reset when a probe ends, so a call after the end is refused just like one
    // during the run.
    start_hwcodec_probe(state, looks);
    EXPECT_EQ(finished(), 1u);
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ProbeTest, OnlyTheExactOptionValueNStopsIt) {
    use_program("exit 0");
    StartSleeper looks([this] { return starts().size(); });
    std::size_t expected = 0;
    for (const char* value : {"n", "No", "Y", ""}) {
        config::set_option("enable-hwcodec", value);
        // A new state for each value, because one state allows a single start. The log and the
        // starts file carry over, so the expected counts keep rising.
        HwCodecState state;
        looks.expect_start();
        start_hwcodec_probe(state, looks);
        wait_finished(++expected);
    }
    EXPECT_EQ(starts().size(), 4u);

    HwCodecState state;
    config::set_option("enable-hwcodec", "N");
    start_hwcodec_probe(state, looks);
    // The option is checked before the guard is set, which is why the same state can still start a
    // probe below.
    EXPECT_FALSE(state.probe_started);
    config::set_option("enable-hwcodec", "Y");
    looks.expect_start();
    start_hwcodec_probe(state, looks);
    wait_finished(++expected);
    EXPECT_EQ(starts().size(), 5u) << "a refused call leaves the probe to a later one";
}

TEST_F(ProbeTest, AReceivedConfigurationMakesTheProbeNeedless) {
    use_program("exit 0");
    HwCodecState state;
    // An empty object is a valid configuration with every member at its default, and taking it
    // marks the state as received.
    save_hwcodec_config("{}", state);
    start_hwcodec_probe(state, sleeper);
    EXPECT_FALSE(state.probe_started);
    EXPECT_TRUE(starts().empty());
}

TEST_F(ProbeTest, OnlyATextOverTheLimitLeavesTheProbeToDo) {
    use_program("exit 0");
    // Signature 9 differs from the default 0, so a reset file can be told from an untouched one.
    const std::string previous = "config = '{\"signature\": 9}'\n";
    const std::string defaults = HwCodecConfig{}.to_pretty_json();
    struct Case {
        const char* name;
        std::string text;
        bool taken;  // the default record is current and in the file; the probe is needless
    };
    // The last text is 65538 bytes, two over the limit, and would parse as an empty object, so
    // only its length can get it refused.
    const Case cases[] = {
        {"an empty text", "", true},
        {"a text that does not parse", "{\"signature\":", true},
        {"a text over 64 KiB", "{" + std::string(kMaxConfigTextBytes, ' ') + "}", false},
    };
    StartSleeper looks([this] { return starts().size(); });
    std::size_t started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(kConfigFileSuffix, previous);
        HwCodecState state;
        save_hwcodec_config(c.text, state);
        if (c.taken) {
            EXPECT_EQ(current_hwcodec_config(state), HwCodecConfig{});
            EXPECT_EQ(string_at(document(kConfigFileSuffix), "config"), defaults);
        } else {
            EXPECT_EQ(current_hwcodec_config(state), std::nullopt);
            EXPECT_EQ(file(kConfigFileSuffix), previous);
            looks.expect_start();
        }
        start_hwcodec_probe(state, looks);
        EXPECT_EQ(state.probe_started.load(), !c.taken);
        if (state.probe_started) ++started;
    }
    // Waits while `looks` still exists, since the probe thread uses it by reference.
    wait_finished(started);
    EXPECT_EQ(started, 1u);
    EXPECT_EQ(starts().size(), 1u);
}

}  // namespace
