/*
 * Checks how configuration records get to and from disk: which paths they use, what a load does
 * with a bad file, and how a store replaces a file. A small record type goes through the generic
 * load and store, and the outcome is read back from the returned record, the captured log lines
 * and the directory itself. Failures in these two show up as log lines and a default record, so
 * the tests compare the messages. The lower-level atomic write returns its error and is driven
 * with a clock of its own. Most tests run in a fresh temporary home directory.
 */
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/testing/fake_users.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::config {
namespace {

namespace fs = std::filesystem;
using log::Level;
using zelq_common::testing::ConfigHome;
using zelq_common::testing::LogCapture;
using zelq_common::testing::read_text;
using zelq_common::testing::write_text;

// A record with one field of each kind the generic load checks.
struct Probe {
    std::string name;
    std::int32_t count = 0;
    bool flag = false;
    StringMap table;
    static std::span<const record_fields::Field<Probe>> fields() {
        // Static storage is needed because the function returns a span, which would dangle over a
        // local array. The strings are the TOML keys.
        static constexpr record_fields::Field<Probe> kFields[] = {
            record_fields::field<&Probe::name>("name"),
            record_fields::field<&Probe::count>("count"),
            record_fields::field<&Probe::flag>("flag"),
            record_fields::field<&Probe::table>("table"),
        };
        return kFields;
    }
};

// Gives these tests their suite name; the temporary home and the reset of process-wide state come
// from the base fixture.
class ConfigFiles : public ConfigHome {};

TEST_F(ConfigFiles, PathsFollowTheApplicationName) {
    const auto dir = home.path() + "/Library/Preferences/com.tovelin.Quorvane";
    EXPECT_EQ(config_dir(""), dir + "/");
    EXPECT_EQ(file_path(""), dir + "/Quorvane.toml");
    EXPECT_EQ(file_path("2"), dir + "/Quorvane2.toml");
    EXPECT_EQ(file_path("_hwcodec"), dir + "/Quorvane_hwcodec.toml");
    EXPECT_EQ(log_path(), home.path() + "/Library/Logs/Quorvane");

    // The space becomes a dash in the directory name but stays in the file name. A dot is kept in
    // both, as the next name shows.
    APP_NAME->set("My App");
    EXPECT_EQ(file_path(""), home.path() + "/Library/Preferences/com.tovelin.My-App/My App.toml");
    APP_NAME->set("My.App");
    EXPECT_EQ(file_path(""), home.path() + "/Library/Preferences/com.tovelin.My.App/My.App.toml");
}

// The extension is appended and does not replace anything after a dot, so "My.App" becomes
// "My.App.toml" and not "My.toml". Paths without a file name, such as "/" and "", come back
// unchanged.
TEST_F(ConfigFiles, PathHelpers) {
    struct Case {
        std::string_view in, toml;
    };
    for (const auto& c : std::initializer_list<Case>{{"/a/Quorvane", "/a/Quorvane.toml"},
                                                     {"/a/My.App", "/a/My.App.toml"},
                                                     {"/a/.hidden", "/a/.hidden.toml"},
                                                     {"/", "/"},
                                                     {"", ""}})
        EXPECT_EQ(set_toml_extension(c.in), c.toml) << c.in;
    // An absolute argument is returned as it is, without the home directory in front.
    EXPECT_EQ(config_dir("/abs/name"), "/abs/name");
}

// The service and the uinput postfix share one directory that carries no user id, so processes of
// different users get the same path. "_service2" shows that "_service" is not matched as a mere
// prefix: it falls to the per-user directory.
TEST_F(ConfigFiles, IpcDirectoryByPostfix) {
    const auto tmp = home.join("tmp");
    struct Case {
        std::string_view postfix;
        std::string expected;
    };
    for (const auto& c : std::initializer_list<Case>{{"_service", tmp + "/Quorvane-service"},
                                                     {"_uinput_1", tmp + "/Quorvane-service"},
                                                     {"_service2", tmp + "/Quorvane-501"},
                                                     {"", tmp + "/Quorvane-501"}})
        EXPECT_EQ(ipc_directory(501, c.postfix), c.expected) << c.postfix;
    // ipc_path takes no user id. Its per-user directory follows the effective user of the process,
    // so the expected path is built from that.
    const auto own = tmp + "/Quorvane-" + std::to_string(::geteuid());
    for (const auto& c : std::initializer_list<Case>{{"_service", tmp + "/Quorvane-service/ipc_service"},
                                                     {"_uinput_1", tmp + "/Quorvane-service/ipc_uinput_1"},
                                                     {"_service2", own + "/ipc_service2"},
                                                     {"", own + "/ipc"}})
        EXPECT_EQ(ipc_path(c.postfix), c.expected) << c.postfix;
}

// The order is the home set in the platform paths, then a non-empty HOME, then the user database.
// This test stands outside the fixture because the fixture sets the first of these, which would
// hide the other two.
TEST(ConfigHomeDir, PrecedenceOfTheHomeDirectory) {
    platform::testing::FakeUsers users({{::getuid(), {"someone", "/from/user/db"}}});
    auto p = platform::paths();
    p.home.reset();
    platform::set_paths(p);

    ::setenv("HOME", "/from/env", 1);
    EXPECT_EQ(home_dir(), "/from/env");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(home_dir(), "/from/user/db");
    ::unsetenv("HOME");
    EXPECT_EQ(home_dir(), "/from/user/db");

    // HOME is unset at this point, so this value is seen to win over the user database entry.
    p.home = "/from/paths";
    platform::set_paths(p);
    EXPECT_EQ(home_dir(), "/from/paths");

    // No home at all: empty paths, and a store says why.
    p.home = "";
    platform::set_paths(p);
    EXPECT_EQ(config_dir("x"), "");
    EXPECT_EQ(file_path(""), "");
    LogCapture logs;
    // The record's suffix is empty, which explains the two spaces in "store  config" in the
    // expected message.
    store_record(Probe{}, "");
    EXPECT_TRUE(logs.contains(Level::Error, kLogTarget,
                              "Failed to store  config: Bad configuration directory:  is a root or prefix"));
}

// A load is all or nothing. In the "wrong type" row the name is valid, yet the expected record has
// an empty name, because one bad field discards the rest as well.
TEST_F(ConfigFiles, LoadsFallBackToTheDefaultRecord) {
    struct Case {
        std::string_view name;
        std::optional<std::string> text;  // none: no file
        std::string_view log_ending;      // empty: no log line
        Probe expected;
    };
    // The table comes last because in TOML every key after a [table] line belongs to that table.
    // The "extra keys" row therefore puts its top-level keys in front of this text.
    const std::string good = "name = \"n\"\ncount = 7\nflag = true\n[table]\nk = \"v\"\n";
    const Probe loaded{"n", 7, true, {{"k", "v"}}};
    // 2147483648 is 2^31, one more than a 32-bit signed integer holds. Invalid UTF-8 is reported
    // as a read failure, while text that decodes but does not parse or fit the fields is reported
    // as bad TOML.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "", {}},
        {"good", good, "", loaded},
        {"extra keys", "other = 1.5\nwhen = 1979-05-27\n" + good + "[extra]\nx = [1, \"a\"]\n", "", loaded},
        {"bad toml", "name = \"n\n", "Bad TOML data", {}},
        {"key twice", "name = \"a\"\nname = \"b\"\n", "Bad TOML data", {}},
        {"wrong type", "name = \"n\"\ncount = \"7\"\n", "Bad TOML data", {}},
        {"out of range", "count = 2147483648\n", "Bad TOML data", {}},
        {"non-string in table", "[table]\nk = 1\n", "Bad TOML data", {}},
        {"invalid utf-8", "name = \"\xff\xfe\"\n", "Failed to read configuration file", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the file of an earlier row could still be there when a row expects none.
        fs::remove(file_path("_probe"));
        if (c.text) write_text(file_path("_probe"), *c.text);
        LogCapture logs;
        const auto record = load_record<Probe>("_probe");
        EXPECT_EQ(record.name, c.expected.name);
        EXPECT_EQ(record.count, c.expected.count);
        EXPECT_EQ(record.flag, c.expected.flag);
        EXPECT_EQ(record.table, c.expected.table);
        // A missing file must stay silent, so the check is for no log records at all and not for
        // the absence of one message.
        if (c.log_ending.empty()) {
            EXPECT_TRUE(logs.records().empty());
        } else {
            EXPECT_TRUE(logs.contains(Level::Error, kLogTarget,
                                      fmt::format("Failed to load config '{}': {}", file_path("_probe"), c.log_ending)));
        }
    }
}

// What would block a load for good or never end is unreadable; the next store puts a
// regular file in its place and leaves what the path pointed at alone.
TEST_F(ConfigFiles, WhatIsNotARegularFileOfAtMost64MiBIsUnreadable) {
    const auto target = home.join("zeroes");
    struct Case {
        std::string_view name;
        std::function<void(const std::string&)> plant;
    };
    // Opening a fifo without a writer blocks, and /dev/zero never reaches its end, so a load that
    // simply opened and read the path would hang this test instead of failing it.
    const std::vector<Case> cases = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
        {"directory", [](const std::string& p) { fs::create_directories(p + "/inside"); }},
        {"over 64 MiB",
         [](const std::string& p) {
             write_text(p, "name = \"n\"\n");
             // Growing the file keeps its valid first line and takes it to 67108865 bytes, one
             // past the limit. The expected read failure, as opposed to "Bad TOML data", shows
             // that the size decided.
             fs::resize_file(p, 64 * 1024 * 1024 + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file_path("_probe");
        // remove_all is needed because the directory row leaves a non-empty directory. It removes
        // a symlink itself and does not follow it.
        fs::remove_all(path);
        fs::create_directories(config_dir(""));
        c.plant(path);
        LogCapture logs;
        EXPECT_EQ(load_record<Probe>("_probe").name, "");
        EXPECT_TRUE(logs.contains(Level::Error, kLogTarget,
                                  fmt::format("Failed to load config '{}': Failed to read configuration file", path)));
        if (c.name == "directory") continue;  // a store cannot rename over a directory
        store_record(Probe{"x", 1, false, {}}, "_probe");
        // symlink_status looks at the path itself. With plain status, a link left in place would
        // be judged by the file it points to.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(load_record<Probe>("_probe").name, "x");
    }
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

// Temporary files of interrupted stores: a load or a store of a record removes those of its
// own file whose writer is gone, and nothing else.
TEST_F(ConfigFiles, LeftoversOfDeadWritersAreRemoved) {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    // The child has to be reaped: until then it is a zombie whose process id still exists, and its
    // files would look like those of a live writer.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    // This child sleeps until it is killed at the end, so its process id stays in use during both
    // rounds.
    const pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(live, 0);
    const auto dir = config_dir("");
    auto temporary = [&](std::string_view stem, pid_t pid) {
        return fmt::format("{}{}.{}_ThreadId(3)_1700000000000000000", dir, stem, pid);
    };
    struct Case {
        std::string_view name;
        std::string path;
        bool removed;
    };
    // The record under test has the suffix "2". The rows vary one thing at a time: the writer's
    // process, the file stem, and a trailing extension that breaks the name pattern.
    const std::vector<Case> cases = {
        {"dead writer", temporary("Quorvane2", dead), true},
        {"live writer", temporary("Quorvane2", live), false},
        {"this process", temporary("Quorvane2", ::getpid()), false},
        {"another record's", temporary("Quorvane", dead), false},
        {"another name", temporary("Quorvane2", dead) + ".bak", false},
    };
    for (const std::function<void()>& use : std::vector<std::function<void()>>{
             [] { load_record<Probe>("2"); }, [] { store_record(Probe{"x", 1, false, {}}, "2"); }}) {
        // The files are planted anew for each round, since the load in the first round has already
        // removed one of them.
        for (const auto& c : cases) write_text(c.path, "partial");
        use();
        for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.name;
    }
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
}

TEST_F(ConfigFiles, StoreCreatesTheDirectoryAndAPrivateFile) {
    store_record(Probe{"x", 1, false, {}}, "_probe");
    struct stat st{};
    ASSERT_EQ(::stat(file_path("_probe").c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(config_dir("").c_str(), &st), 0);
    // The fixture sets the umask to 022, and 0777 without those bits is 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the directory follows the umask
    EXPECT_EQ(load_record<Probe>("_probe").name, "x");
    // Nothing but the file itself is left in the directory.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config_dir(""))) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Quorvane_probe.toml"});
}

// The path to the configuration directory leads through Library. With a regular file there,
// creating the directory fails, and the store must report that without removing the obstacle.
TEST_F(ConfigFiles, StoreIntoAnUncreatableParentLogsAndKeepsWhatIsThere) {
    // A regular file where the Library directory belongs.
    write_text(home.join("Library"), "not a directory");
    LogCapture logs;
    store_record(Probe{"x", 1, false, {}}, "2");
    EXPECT_TRUE(logs.contains(Level::Error, kLogTarget, "Failed to store 2 config: Failed to create directory"));
    EXPECT_EQ(read_text(home.join("Library")), "not a directory");
}

// Moves on by one nanosecond per reading, so successive temporary names differ.
class SteppingClock final : public platform::Clock {
public:
    // The first reading returns the start time itself and the advance comes afterwards, which lets
    // a test predict the first temporary name.
    explicit SteppingClock(platform::SystemTime start) : next_(start) {}
    platform::MonotonicTime monotonic_now() const override { return {}; }
    platform::SystemTime system_now() const override {
        auto now = next_;
        next_ += std::chrono::nanoseconds(1);
        return now;
    }

private:
    // Mutable because the clock interface reads the time through a const method while each reading
    // here moves it on.
    mutable platform::SystemTime next_;
};

TEST_F(ConfigFiles, AtomicWriteLeavesWhateverSitsAtATemporaryNameAlone) {
    const auto start = platform::SystemTime(std::chrono::seconds(1'700'000'000));
    const auto target = home.join("Quorvane.toml");
    const auto first = temporary_path(target, start, 1);
    // The thread id differs between runs, so it is cut out of the name under test and put back
    // into the expected text. All other parts are pinned: directory, stem without extension,
    // process id and the time in nanoseconds.
    EXPECT_EQ(first, fmt::format("{}/Quorvane.{}_ThreadId({})_{}", home.path(), ::getpid(),
                                 first.substr(first.find("ThreadId(") + 9, first.find(')') - first.find("ThreadId(") - 9),
                                 1'700'000'000'000'000'000LL));

    struct Case {
        std::string_view name;
        bool symlink;
    };
    for (const auto& c : {Case{"regular file", false}, Case{"dangling symlink", true}}) {
        SCOPED_TRACE(c.name);
        const auto elsewhere = home.join("elsewhere");
        fs::remove(first);
        fs::remove(elsewhere);
        if (c.symlink) {
            // The link's target does not exist. An open that merely created the file would follow
            // the link and write to that target; the check further down that it is still absent
            // rules this out.
            fs::create_symlink(elsewhere, first);
        } else {
            write_text(first, "squatter");
        }
        // Starting the clock again at the same time makes the time part of the name match the
        // occupied path. Later readings differ by a nanosecond and so lead to a free name.
        SteppingClock clock(start);
        ASSERT_TRUE(atomic_write(target, "fresh", clock));
        EXPECT_EQ(read_text(target), "fresh");
        if (c.symlink) {
            EXPECT_FALSE(fs::exists(elsewhere));
            EXPECT_TRUE(fs::is_symlink(first));
        } else {
            EXPECT_EQ(read_text(first), "squatter");
        }
    }
    // Only the target and the squatter: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2);
}

TEST_F(ConfigFiles, AtomicWriteFailureRemovesTheTemporaryFile) {
    const auto target = home.join("target.toml");
    // This lets the temporary file be written and makes the final rename fail, which is the step
    // whose clean-up is tested. The single directory entry counted at the end is this obstacle.
    fs::create_directories(target + "/occupied");  // a non-empty directory cannot be renamed over
    auto result = atomic_write(target, "text");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ConfigFileError::Kind::WriteConfigurationFileError);
    EXPECT_EQ(result.error().display(), "Failed to write configuration file");
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);
}

// Of the kinds displayed here, the bad directory alone carries its detail into the display text.
// The others show a fixed sentence, and the debug form gives the kind with its detail.
TEST(ConfigFileErrorText, DisplayAndDebugForms) {
    using Kind = ConfigFileError::Kind;
    EXPECT_EQ(ConfigFileError(Kind::BadConfigDirectory, "x is a root or prefix").display(),
              "Bad configuration directory: x is a root or prefix");
    EXPECT_EQ(ConfigFileError(Kind::SetPermissionsFileError, "detail").display(),
              "Failed to set configuration file permissions");
    EXPECT_EQ(ConfigFileError(Kind::SerializeTomlError, "bad").display(),
              "Failed to serialize configuration data into TOML");
    EXPECT_EQ(ConfigFileError(Kind::GeneralLoadError, "No such file").debug(), "GeneralLoadError(\"No such file\")");
}

}  // namespace
}  // namespace zelq_common::config
