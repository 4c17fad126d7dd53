/*
 * Checks the logger from its specification text to the files it leaves on disk. A specification
 * gives a default level, levels per module and an optional text pattern; the filter built from it
 * decides which records reach the file logger. That logger writes to one current file and renames
 * it when it is full, when the local day changes or when a new run begins, keeping a limited
 * number of older files. Fake time, a fixed time zone and a temporary directory make names and
 * lines predictable. The tests at the end install the process-wide logger and therefore run in a
 * process of their own.
 */
#include "libs/zelq_common/src/logger.hpp"

#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/testing/own_process.hpp"

namespace zelq_common::logger {
namespace {

namespace fs = std::filesystem;
using log::Level;
using namespace std::chrono_literals;

// A fixed zone 5 h 30 min east of UTC, so local times and offsets in names are known.
class FixedZone {
public:
    // A POSIX zone string counts westward, so the minus sign in it means east of UTC. The old
    // value is copied before setenv, which may invalidate the pointer from getenv.
    FixedZone() {
        if (const char* tz = std::getenv("TZ")) old_ = tz;
        ::setenv("TZ", "QVT-05:30", 1);
        ::tzset();
    }
    // Restores the environment for later tests; tzset makes the C library read it again.
    ~FixedZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which is restored by unsetting it and not by an empty
    // value.
    std::optional<std::string> old_;
};

// Local wall-clock time in the fixed zone.
platform::SystemTime local(int year, int month, int day, int hour, int minute, int second,
                           std::chrono::microseconds micros = 0us) {
    // timegm reads the fields as if they were UTC, and taking off the zone's offset gives the real
    // instant: 14:30 local becomes 09:00 UTC. The result does not depend on TZ.
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const auto utc = platform::SystemTime(std::chrono::seconds(::timegm(&tm)));
    return utc - 5h - 30min + micros;
}

// Owns a fresh directory for one test and removes it with all its contents at the end.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so it needs a string it may
        // change.
        std::string pattern = (fs::temp_directory_path() / "logger_test.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error code remove_all reports trouble without throwing, which a destructor must
        // not do.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Gives the whole file, or an empty string if it cannot be opened, so a missing log shows up as a
// failed comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The set makes comparisons independent of the order in which the directory lists its entries.
std::set<std::string> file_names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Fills in a location for tests that do not care about it; it appears in the expected lines as
// src/x.cpp:7.
log::Record record(Level level, std::string_view target, std::string_view message, const char* file = "src/x.cpp",
                   std::uint32_t line = 7) {
    return {level, target, message, file, line};
}

// For specifications that must be valid. A bad one fails the test but still returns an empty
// specification, so the caller can go on.
LogSpecification spec(std::string_view text) {
    auto parsed = parse_log_specification(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(*parsed) : LogSpecification{};
}

// Only the full level names count, in any mix of upper and lower case: warning is no level, and
// surrounding spaces are not trimmed here. The error repeats the text as it was given.
TEST(ParseLevelFilter, Names) {
    struct Case {
        std::string_view text;
        std::optional<LevelFilter> level;
    } cases[] = {
        {"off", LevelFilter::Off},     {"ERROR", LevelFilter::Error}, {"Warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},   {"dEbUg", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
        {"warning", std::nullopt},     {"", std::nullopt},            {" info", std::nullopt},
        {"Verbose", std::nullopt},
    };
    for (const auto& c : cases) {
        auto level = parse_level_filter(c.text);
        if (c.level) {
            ASSERT_TRUE(level.has_value()) << c.text;
            EXPECT_EQ(*level, *c.level) << c.text;
        } else {
            ASSERT_FALSE(level.has_value()) << c.text;
            EXPECT_EQ(level.error().text(), fmt::format("unknown level filter: {}", c.text));
        }
    }
}

TEST(ParseLogSpecification, Items) {
    using L = LevelFilter;
    // An item without an equals sign is the default level if it names one, and otherwise a module
    // at Trace. Spaces around items are dropped and empty items ignored, but a space inside a name
    // is an error. One slash starts the pattern, a second one is an error, and of several default
    // levels the last wins.
    struct Case {
        std::string_view text;
        bool valid;
        std::optional<L> default_level = std::nullopt;
        std::vector<ModuleFilter> modules = {};
        std::optional<std::string> text_filter = std::nullopt;
    } cases[] = {
        {"info", true, L::Info},
        {"TRACE", true, L::Trace},
        {"", true},
        {" debug , a::b=warn ,c ", true, L::Debug, {{"a::b", L::Warn}, {"c", L::Trace}}},
        {"a,,b,", true, std::nullopt, {{"a", L::Trace}, {"b", L::Trace}}},
        {"warn,info", true, L::Info},
        {"a=OFF", true, std::nullopt, {{"a", L::Off}}},
        {"=warn", true, std::nullopt, {{"", L::Warn}}},
        {"info/^Conn", true, L::Info, {}, "^Conn"},
        {"info,foo=loud", false},
        {"a=", false},
        {"a=b=c", false},
        {"a b", false},
        {"a=\twarn", false},
        {"x/y/z", false},
        {"info/(", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_log_specification(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        // A single bad item makes the whole text invalid, so there is nothing further to compare.
        if (!parsed) continue;
        EXPECT_EQ(parsed->default_level, c.default_level) << c.text;
        EXPECT_EQ(parsed->modules, c.modules) << c.text;
        // Both sides must agree on having a pattern before either is dereferenced. Patterns are
        // then compared by their source text.
        ASSERT_EQ(parsed->text_filter.has_value(), c.text_filter.has_value()) << c.text;
        if (c.text_filter) {
            EXPECT_EQ(parsed->text_filter->source, *c.text_filter);
        }
    }
}

TEST(ChooseSpecification, EnvironmentValueOnlyWhenWhollyValid) {
    const auto builtin = spec(kBuiltinSpecification);
    ASSERT_EQ(builtin.default_level, LevelFilter::Debug);
    ASSERT_EQ(builtin.modules.size(), 7u);

    const auto info = choose_specification("info");
    EXPECT_EQ(info.default_level, LevelFilter::Info);
    // A valid value replaces the built-in specification completely; its modules are not merged in.
    EXPECT_TRUE(info.modules.empty());

    // The null pointer stands for an unset variable, and its cast lets the list have one element
    // type. In info,foo=loud the valid first item is not kept: the built-in specification is used
    // as a whole. The last three values are not valid UTF-8: a stray FF, an overlong form and a
    // surrogate.
    for (const char* rejected : {static_cast<const char*>(nullptr), "info,foo=loud", "a/b/c", "info,\xff",
                                 "info,\xc0\xaf", "info,\xed\xa0\x80"}) {
        const auto chosen = choose_specification(rejected);
        EXPECT_EQ(chosen.default_level, builtin.default_level) << (rejected ? rejected : "unset");
        EXPECT_EQ(chosen.modules, builtin.modules) << (rejected ? rejected : "unset");
    }
    EXPECT_EQ(choose_specification("mod\xc3\xa9=warn").modules, (std::vector<ModuleFilter>{{"mod\xc3\xa9", LevelFilter::Warn}}));
}

// The module with the longest prefix of the target decides alone, even when a shorter one would
// allow more or less. With a=error,a::b=trace, the target a::b::c is written at Trace while a::x
// is not written at Warn. Without a matching module the default level applies, and without a
// default nothing is written. Of two entries for the same module the later one counts.
TEST(LogFilter, LongestPrefixDecides) {
    struct Case {
        std::string_view specification;
        std::string_view target;
        Level level;
        bool written;
    } cases[] = {
        {kBuiltinSpecification, "curl", Level::Debug, false},
        {kBuiltinSpecification, "curl", Level::Warn, true},
        {kBuiltinSpecification, "curl::connection::pool", Level::Info, false},
        {kBuiltinSpecification, "curl::connection::pool", Level::Error, true},
        {kBuiltinSpecification, "openssl", Level::Info, false},
        {kBuiltinSpecification, "zelq_common::config", Level::Debug, true},
        {kBuiltinSpecification, "zelq_common::config", Level::Trace, false},
        {kBuiltinSpecification, "libquorvane::ipc", Level::Info, true},
        {kBuiltinSpecification, "webrtc::sctp", Level::Info, false},
        {kBuiltinSpecification, "webrtc::ice", Level::Warn, true},
        {kBuiltinSpecification, "webrtc::ice::agent::internal", Level::Warn, false},
        {kBuiltinSpecification, "webrtc::ice::agent", Level::Error, true},
        {kBuiltinSpecification, "webrtc::peer_connection", Level::Warn, false},
        {"a=info", "b", Level::Error, false},
        {"a=info", "a::x", Level::Info, true},
        {"a=error,a::b=trace", "a::b::c", Level::Trace, true},
        {"a=error,a::b=trace", "a::x", Level::Warn, false},
        {"a=error,a=trace", "a", Level::Trace, true},
        {"off,a", "a", Level::Trace, true},
        {"off,a", "b", Level::Error, false},
    };
    for (const auto& c : cases) {
        LogFilter filter(spec(c.specification));
        EXPECT_EQ(filter.enabled(c.level, c.target), c.written) << c.specification << " " << c.target;
    }
    // The pattern is asked separately from the level and may match anywhere in the message, so
    // only the caret ties it to the beginning. Without a pattern each message passes.
    LogFilter text(spec("info/^Conn"));
    EXPECT_TRUE(text.matches("Connection secured"));
    EXPECT_FALSE(text.matches("Lost Connection"));
    EXPECT_TRUE(LogFilter(spec("info")).matches("anything"));
}

TEST(LogDirectory, AppNameIsOneMoreComponent) {
    EXPECT_EQ(log_directory_for("/home/u/Library/Logs/Quorvane", "service"), "/home/u/Library/Logs/Quorvane/service");
    // Appending an empty component to a filesystem path would leave a trailing slash, and the two
    // paths would no longer be equal.
    EXPECT_EQ(log_directory_for("/home/u/Library/Logs/Quorvane", ""), "/home/u/Library/Logs/Quorvane");
    // An absolute name replaces the base directory, as it does when std::filesystem joins paths.
    EXPECT_EQ(log_directory_for("/home/u/Library/Logs/Quorvane", "/var/log/x"), "/var/log/x");
}

// Loggers are created inside the test bodies, so they are destroyed before the clock they point
// to, the directory they write in and the zone they format with.
class FileLoggerTest : public ::testing::Test {
protected:
    FileLogOptions options(std::uint64_t rotate_size = kRotateSize) {
        FileLogOptions o;
        // Neither of the two directory levels exists yet, so the logger has to create both.
        o.directory = dir.path() / "logs" / "service";
        o.base_name = "service";
        o.rotate_size = rotate_size;
        o.clock = &clock;
        return o;
    }
    fs::path logs() const { return dir.path() / "logs" / "service"; }
    // The file being written has this fixed name; older ones carry a local timestamp in place of
    // rCURRENT.
    fs::path current() const { return logs() / "service_rCURRENT.log"; }

    FixedZone zone;
    TempDir dir;
    platform::testing::FakeClock clock;
};

TEST_F(FileLoggerTest, LinesHaveTheFixedFormatAndTheFileOpensAtTheFirstRecord) {
    clock.set_system(local(2027, 1, 15, 14, 30, 0, 123456us));
    FileLogger logger(spec("trace"), options());
    EXPECT_FALSE(fs::exists(dir.path() / "logs")) << "nothing is created before the first record";
    logger.log(record(Level::Info, "zelq_common::config", "hello", "libs/zelq_common/src/config.cpp", 42));
    clock.advance(1500ms);
    logger.log(record(Level::Warn, "t", "no location", nullptr, 0));
    logger.log(record(Level::Trace, "t", "trace too"));
    // The file is read while the logger is still alive and without a flush, so synchronous lines
    // must reach it at once. The time moves from 00.123456 by 1.5 s to 01.623456, and a record
    // without a file gets <unnamed>:0.
    EXPECT_EQ(read_file(current()),
              "[2027-01-15 14:30:00.123456 +05:30] INFO [libs/zelq_common/src/config.cpp:42] hello\n"
              "[2027-01-15 14:30:01.623456 +05:30] WARN [<unnamed>:0] no location\n"
              "[2027-01-15 14:30:01.623456 +05:30] TRACE [src/x.cpp:7] trace too\n");
    EXPECT_EQ(file_names(logs()), std::set<std::string>{"service_rCURRENT.log"});
}

TEST_F(FileLoggerTest, FilteredRecordsAreNotWritten) {
    clock.set_system(local(2027, 1, 15, 14, 30, 0));
    // Each of the first three records fails for a different reason: the default level, the level
    // of the curl module, and the pattern, which applies to all modules. The fourth passes all of
    // them.
    FileLogger logger(spec("info,curl=warn/keep"), options());
    logger.log(record(Level::Debug, "app", "keep: too verbose"));
    logger.log(record(Level::Info, "curl::connection", "keep: quiet module"));
    logger.log(record(Level::Info, "app", "dropped by the text filter"));
    logger.log(record(Level::Error, "curl", "keep this"));
    EXPECT_EQ(read_file(current()), "[2027-01-15 14:30:00.000000 +05:30] ERROR [src/x.cpp:7] keep this\n");
}

TEST_F(FileLoggerTest, RotatesBeforeTheRecordAfterTheSizeIsReached) {
    clock.set_system(local(2027, 1, 15, 14, 30, 0));
    const std::string first_line = "[2027-01-15 14:30:00.000000 +05:30] INFO [src/x.cpp:7] aaaa\n";
    // The line is 60 bytes long, which makes the limit 120. The size is checked before writing:
    // the second record finds 60 and fills the file to 120, and the third finds 120 and rotates
    // first.
    FileLogger logger(spec("info"), options(2 * first_line.size()));
    logger.log(record(Level::Info, "t", "aaaa"));
    logger.log(record(Level::Info, "t", "bbbb"));  // reaches the threshold exactly: stays in this file
    EXPECT_EQ(file_names(logs()).size(), 1u);
    clock.advance(2s);
    logger.log(record(Level::Info, "t", "cccc"));
    // The rotated file is named after the time it was begun, 14:30:00, and not the time of the
    // rotation two seconds later.
    EXPECT_EQ(file_names(logs()), (std::set<std::string>{"service_rCURRENT.log", "service_r2027-01-15_14-30-00.log"}));
    EXPECT_EQ(read_file(logs() / "service_r2027-01-15_14-30-00.log"),
              first_line + "[2027-01-15 14:30:00.000000 +05:30] INFO [src/x.cpp:7] bbbb\n");
    EXPECT_EQ(read_file(current()), "[2027-01-15 14:30:02.000000 +05:30] INFO [src/x.cpp:7] cccc\n");
}

TEST_F(FileLoggerTest, FileBegunBeforeMidnightRotatesAtTheFirstRecordAfter) {
    // The day is the local one. Local midnight is 18:30 UTC, so the UTC date does not change
    // during this test and comparing it would miss the rotation.
    clock.set_system(local(2027, 1, 15, 23, 59, 58));
    FileLogger logger(spec("info"), options());
    logger.log(record(Level::Info, "t", "before"));
    clock.advance(1s);
    logger.log(record(Level::Info, "t", "still the same day"));
    EXPECT_EQ(file_names(logs()).size(), 1u);
    // Passing midnight alone changes nothing on disk; the next record, at 00:00:01, makes the
    // rotation.
    clock.advance(2s);
    logger.log(record(Level::Info, "t", "after"));
    EXPECT_EQ(file_names(logs()), (std::set<std::string>{"service_rCURRENT.log", "service_r2027-01-15_23-59-58.log"}));
    EXPECT_EQ(read_file(current()), "[2027-01-16 00:00:01.000000 +05:30] INFO [src/x.cpp:7] after\n");
}

TEST_F(FileLoggerTest, EachRunStartsAFreshFileAndRotatesTheEarlierOne) {
    // Leaving this block destroys the first logger, as the end of a program would, and its current
    // file stays behind for the second run to find.
    clock.set_system(local(2027, 3, 1, 8, 0, 5));
    {
        FileLogger first_run(spec("info"), options());
        first_run.log(record(Level::Info, "t", "first run"));
        clock.advance(10min);
        first_run.log(record(Level::Info, "t", "first run, later"));
    }
    clock.advance(1h);
    FileLogger second_run(spec("info"), options());
    second_run.log(record(Level::Info, "t", "second run"));
    // The name comes from the timestamp of the first line in the old file, 08:00:05, although that
    // file was last written ten minutes later. The new file begins at 08:00:05 + 10 min + 1 h =
    // 09:10:05.
    EXPECT_EQ(file_names(logs()), (std::set<std::string>{"service_rCURRENT.log", "service_r2027-03-01_08-00-05.log"}));
    EXPECT_EQ(read_file(current()), "[2027-03-01 09:10:05.000000 +05:30] INFO [src/x.cpp:7] second run\n");
    EXPECT_NE(read_file(logs() / "service_r2027-03-01_08-00-05.log").find("first run, later"), std::string::npos);
}

TEST_F(FileLoggerTest, EarlierFileWithoutATimestampIsNamedByItsLastWrite) {
    fs::create_directories(logs());
    // The temporary stream closes the file at the end of this statement, so the write cannot
    // disturb the modification time set below.
    std::ofstream(current()) << "not a log line\n";
    const auto modified = local(2026, 12, 31, 10, 11, 12);
    fs::last_write_time(current(), std::chrono::file_clock::from_sys(modified));
    clock.set_system(local(2027, 3, 1, 8, 0, 5));
    FileLogger logger(spec("info"), options());
    logger.log(record(Level::Info, "t", "fresh"));
    EXPECT_EQ(read_file(logs() / "service_r2026-12-31_10-11-12.log"), "not a log line\n");
}

TEST_F(FileLoggerTest, NinetyOneRotationsLeaveNinetyFiles) {
    fs::create_directories(logs());
    std::ofstream(logs() / "other_r2020-01-01_00-00-00.log") << "another program's\n";
    std::ofstream(logs() / "notes.txt") << "not a log\n";
    clock.set_system(local(2027, 1, 15, 10, 0, 0));
    // With a limit of one byte each record after the first rotates, so 92 records make 91
    // rotations.
    FileLogger logger(spec("info"), options(1));
    for (int i = 0; i <= 91; ++i) {
        logger.log(record(Level::Info, "t", fmt::format("record {}", i)));
        clock.advance(1s);
    }
    auto names = file_names(logs());
    // 90 rotated files, the current one and the two that belong to others. Clearing out goes by
    // the logger's own base name, so those two neither count nor disappear.
    EXPECT_EQ(names.size(), 90u + 1 + 2);
    EXPECT_TRUE(names.contains("other_r2020-01-01_00-00-00.log"));
    EXPECT_TRUE(names.contains("notes.txt"));
    EXPECT_FALSE(names.contains("service_r2027-01-15_10-00-00.log")) << "the oldest went";
    EXPECT_TRUE(names.contains("service_r2027-01-15_10-00-01.log"));
    // Record 90 was written 90 s after 10:00:00 and is the newest rotated file; record 91 is in
    // the current one.
    EXPECT_TRUE(names.contains("service_r2027-01-15_10-01-30.log"));
    EXPECT_EQ(read_file(current()), "[2027-01-15 10:01:31.000000 +05:30] INFO [src/x.cpp:7] record 91\n");
}

TEST_F(FileLoggerTest, RotatedNamesTakenInTheSameSecondAreMadeUniqueAndKeptInOrder) {
    clock.set_system(local(2027, 1, 15, 10, 0, 0));
    auto o = options(1);
    o.keep_rotated = 2;
    FileLogger logger(spec("info"), o);
    // Three rotations fall in the same second: r0 gets the plain name, r1 the suffix _1 and r2 the
    // suffix _2. With two files to keep the plain one goes, so a name without a suffix has to
    // count as older than those with one.
    for (int i = 0; i < 4; ++i) logger.log(record(Level::Info, "t", fmt::format("r{}", i)));
    EXPECT_EQ(file_names(logs()), (std::set<std::string>{"service_rCURRENT.log", "service_r2027-01-15_10-00-00_1.log",
                                                         "service_r2027-01-15_10-00-00_2.log"}));
    EXPECT_NE(read_file(logs() / "service_r2027-01-15_10-00-00_1.log").find("r1"), std::string::npos);
    EXPECT_NE(read_file(logs() / "service_r2027-01-15_10-00-00_2.log").find("r2"), std::string::npos);
    EXPECT_NE(read_file(current()).find("r3"), std::string::npos);
}

TEST_F(FileLoggerTest, AsynchronousWritingKeepsEveryRecordAndGoesOnWhenStopped) {
    clock.set_system(local(2027, 1, 15, 10, 0, 0));
    auto o = options();
    o.asynchronous = true;
    FileLogger logger(spec("info"), o);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // 4 threads with 250 records each make the 1000 lines counted below. Records of
            // different threads may mix, but none may be lost or torn.
            for (int i = 0; i < 250; ++i) logger.log(record(Level::Info, "t", fmt::format("t{} r{}", t, i)));
        });
    for (auto& t : threads) t.join();
    // Must wait until everything queued so far is in the file, or the count would be too low.
    logger.flush();
    std::string text = read_file(current());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
    // The line feed in the search text makes r0 match that record alone.
    EXPECT_LT(text.find("t0 r0\n"), text.find("t0 r249\n")) << "one thread's records stay in order";

    // Ending the background writer does not end logging: from here on a record is written by the
    // thread that logs it, so the file is complete when log returns.
    logger.stop_background_writer();
    logger.log(record(Level::Info, "t", "written on the logging thread"));
    text = read_file(current());  // no flush: synchronous now
    EXPECT_TRUE(text.ends_with("written on the logging thread\n"));
}

TEST_F(FileLoggerTest, UnusableDirectoryIsReportedOnceAndLoggingGoesOn) {
    // An ordinary file takes the place of the parent directory, so creating the log directory has
    // to fail.
    std::ofstream(dir.path() / "logs") << "a file where the directory should be\n";
    FileLogger logger(spec("info"), options());
    ::testing::internal::CaptureStderr();
    logger.log(record(Level::Info, "t", "lost"));
    logger.log(record(Level::Info, "t", "lost too"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("Failed to create log directory")) << err;
    // Two records are lost but only one line is printed, so a lasting fault does not flood the
    // error output.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(InitLog, InstallsOnceAndKeepsLoggingAfterTheHandleIsReleased) {
    // The logger is installed once in a process's life.
    if (zelq_common::testing::ran_in_own_process()) return;
    TempDir dir;
    ::setenv(kSpecificationVariable, "info", 1);
    auto handle = init_log_in(dir.path(), true, "service");
    ::unsetenv(kSpecificationVariable);
    ASSERT_TRUE(handle.has_value());
    // A second installation gives no handle and leaves the first logger in place, as the records
    // below show.
    EXPECT_FALSE(init_log_in(dir.path(), false, "service").has_value());

    // The base name is this program's own file name.
    const fs::path file = dir.path() / "service" / "zelq_common_tests_rCURRENT.log";
    // The variable is unset by now, so dropping this record shows that the level was read during
    // init; the built-in specification would have let Debug through for this target.
    ZLOG_DEBUG("zelq_common::logger", "below the environment's level");
    ZLOG_INFO("zelq_common::logger", "through the facade {}", 1);
    handle.reset();  // flushes and ends the background writer
    ZLOG_WARN("zelq_common::logger", "after the handle is gone");
    // The installed logger stays reachable after its handle is gone.
    log::logger()->flush();
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("below the environment's level"), std::string::npos);
    // Checks the path that the macro recorded but leaves out the line number, so that editing this
    // file does not break the test.
    EXPECT_NE(text.find("] INFO [libs/zelq_common/tests/logger_test.cpp:"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("after the handle is gone\n")) << text;
}

}  // namespace
}  // namespace zelq_common::logger

namespace zelq_common::logger {
namespace {

TEST(InitLog, WritesUnderTheProductLogDirectory) {
    // The logger is installed once in a process's life.
    if (zelq_common::testing::ran_in_own_process()) return;
    TempDir home;
    // Works on a copy and changes the home directory alone. The new paths have to be set before
    // init_log, which derives the log directory from them.
    auto paths = platform::paths();
    paths.home = home.path().string();
    platform::set_paths(paths);
    auto handle = init_log(false, "service");
    ASSERT_TRUE(handle.has_value());
    // Releasing the handle before logging means the record is in the file as soon as the macro
    // returns, so no flush is needed before reading.
    handle.reset();
    ZLOG_INFO("zelq_common::logger", "in the home's log directory");
    const fs::path file = home.path() / "Library/Logs/Quorvane/service/zelq_common_tests_rCURRENT.log";
    EXPECT_NE(read_file(file).find("in the home's log directory"), std::string::npos);
}

}  // namespace
}  // namespace zelq_common::logger
