// The channel's socket directory and listener, on real directories under a temporary root:
// directory states, stale and live servers, the pid file.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/ipc_fs.hpp"
#include "src/ipc/listener.hpp"
#include "tests/ipc_test_support.hpp"

namespace ipc {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using testing::IpcTestRoot;
using testing::kNobody;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;

// The tests match log records by level, target and text. Start and start-failure lines are looked
// up under this target; directory repair, stale socket and pid file messages under kIpcFs below.
constexpr std::string_view kIpc = "libquorvane::ipc";
constexpr std::string_view kIpcFs = "libquorvane::ipc::ipc_fs";

// Listeners made on a runtime of this thread, kept until the test ends.
class Listeners {
public:
    // Runs create_ipc_listener to completion on this object's runtime and turns its outcome into a
    // Result<void>. The lambda captures nothing: the postfix is copied into the coroutine frame,
    // and the reference to `made` stays valid because block_on waits for the task.
    Result<void> create(const std::string& postfix) {
        std::optional<Result<IpcListener>> made;
        runtime_.block_on([](std::string postfix, std::optional<Result<IpcListener>>& out) -> Task<void> {
            out.emplace(co_await create_ipc_listener(std::move(postfix)));
        }(postfix, made));
        // The first `*` opens the optional, the second one on the line below the Result inside it,
        // so the error has to be returned before the listener is moved out.
        if (!*made) return zelq_common::fail(made->error());
        // Keeping the listener holds its socket open. Otherwise it would end with this call, and a
        // later reachable() or second create() would find no server.
        kept_.push_back(std::move(**made));
        return {};
    }

    // Whether a client connect to the channel succeeds.
    bool reachable(const std::string& postfix) {
        // Nothing here accepts connections. The kernel completes a connect to a listening Unix
        // stream socket by queueing it, so a bound and listening socket is enough for the connect
        // itself.
        return runtime_.block_on([](std::string postfix) -> Task<bool> {
            co_return (co_await connect(1000, postfix)).has_value();
        }(postfix));
    }

private:
    // Declared before kept_, so it is destroyed after it: the listeners go while the runtime they
    // were made on still exists.
    zelq_common::runtime::Runtime runtime_;
    std::vector<IpcListener> kept_;
};

// Uses lstat so that a symbolic link is reported as the link itself. A link left where a directory
// or socket is expected then fails the type check instead of passing through its target. A missing
// path throws, which fails the test rather than comparing a zeroed struct.
struct stat status_of(const std::string& path) {
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0) throw std::runtime_error("lstat " + path);
    return s;
}

// The temporary stream is closed at the end of the statement, so the text is on file before the
// next step runs. An existing file is truncated first.
void write_file(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so comparing it with a pid fails
    // instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A raw socket bound and listening at `path`, as another process would leave it.
UniqueFd planted_listener(const std::string& path) {
    auto address = unix_address(path);
    // Non-blocking matters to the counting helpers: on an empty queue accept4 returns an error at
    // once instead of hanging the test.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // bind creates the directory entry and closing the descriptor does not remove it. That is how
    // a test gets a stale socket: plant a listener, then let the descriptor go.
    if (::bind(fd.get(), address->get(), address->length) != 0 || ::listen(fd.get(), 16) != 0)
        throw std::runtime_error("bind " + path);
    return fd;
}

// Connections waiting in the queue of a listener nobody accepts on.
int queued_connections(const UniqueFd& listener) {
    // Each accepted connection is a temporary closed at once, and the loop ends at the first
    // failing accept4. Counting empties the queue, so a second call reports just what arrived
    // since the first one.
    int count = 0;
    while (UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))) ++count;
    return count;
}

// A server on the channel that accepts and closes at once: it never answers, and it counts
// the probes.
class ClosingTwin {
public:
    // The socket is listening before the constructor returns, so a probe sent right afterwards is
    // queued even if the thread has not run yet. The thread starts in the body, when all members
    // it uses, including the ones declared after listener_, are initialised.
    explicit ClosingTwin(const std::string& path) : listener_(planted_listener(path)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd waiting{listener_.get(), POLLIN, 0};
                // The 20 ms limit lets the loop look at stop_ again when nobody connects; without
                // it stop() could wait forever in join. Timeouts and poll errors both go back to
                // that check.
                if (::poll(&waiting, 1, 20) <= 0) continue;
                // The temporary descriptor closes at the end of the condition, so the client sees
                // the stream end without an answer.
                if (UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC))) ++accepted_;
            }
        });
    }
    // Joining here is required: destroying a std::thread that is still joinable terminates the
    // program, and the thread must be done before listener_ closes.
    ~ClosingTwin() { stop(); }
    // Connections taken so far, once the accept thread is stopped and whatever still waits in
    // the listen queue is taken too: a busy machine may not have scheduled the thread yet.
    int accepted() {
        // After the join this is the one thread left that accepts, so nothing is taken twice or
        // missed. If the thread took one probe and another still waits in the queue, the loop
        // below adds it and the result is 2.
        stop();
        while (true) {
            pollfd waiting{listener_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0) break;
            if (!UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC))) break;
            ++accepted_;
        }
        return accepted_;
    }

private:
    void stop() {
        // May run twice, from accepted() and again from the destructor. The second call finds
        // thread_ no longer joinable and does nothing.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    UniqueFd listener_;
    // Atomic because the test thread sets it while the accept thread reads it.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Names in a directory.
std::set<std::string> entries(const std::string& dir) {
    // A set makes comparisons independent of the order in which the system lists the directory.
    // The iterator leaves out `.` and `..`.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Gives each test a fresh temporary root, captured logs and a set of listeners. The tests give
// files to kNobody and expect uid 0 as the owner of what the channel makes, so they have to run as
// root.
class ServiceDirectory : public ::testing::Test {
protected:
    // A directory beside the channel's that links planted by another user lead to.
    ServiceDirectory() {
        fs::create_directories(outside() + "/sub");
        write_file(outside() + "/keep", "precious");
        write_file(outside() + "/sub/file", "also");
        // Taken once the tree is complete. Tests that plant links compare a new snapshot with this
        // one, so a cleanup that followed a link and deleted something behind it shows up as a
        // difference.
        outside_before_ = testing::tree_snapshot(outside());
    }
    std::string outside() const { return root_.root() + "/outside"; }

    std::string dir() const { return zelq_common::config::ipc_directory(0, "_service"); }
    std::string socket() const { return zelq_common::config::ipc_path("_service"); }
    std::string pid_file() const { return socket() + ".pid"; }

    // The state a successful create() must leave whatever was there before. The 07777 mask also
    // covers the setuid, setgid and sticky bits, so a stray one fails the test. With 0711 other
    // users can pass through the directory to the 0666 socket but cannot list it; the 0600 pid
    // file stays private to its owner.
    void expect_serving_state() const {
        const auto d = status_of(dir());
        EXPECT_TRUE(S_ISDIR(d.st_mode));
        EXPECT_EQ(d.st_mode & 07777, 0711u);
        EXPECT_EQ(d.st_uid, 0u);
        const auto s = status_of(socket());
        EXPECT_TRUE(S_ISSOCK(s.st_mode));
        EXPECT_EQ(s.st_mode & 07777, 0666u);
        const auto p = status_of(pid_file());
        EXPECT_TRUE(S_ISREG(p.st_mode));
        EXPECT_EQ(p.st_mode & 07777, 0600u);
        // An exact comparison: the pid is written as plain digits with no line feed, and nothing
        // of an older, longer file remains.
        EXPECT_EQ(read_file(pid_file()), std::to_string(::getpid()));
    }

    // Declared first and so destroyed last: the listeners close while the temporary root still
    // exists.
    IpcTestRoot root_;
    LogCapture logs_;
    Listeners listeners_;
    std::map<std::string, std::string> outside_before_;
};

// Each case puts the path in some state, then create() must succeed and end in the same serving
// state. The cases differ in what is arranged, the umask, and which warnings are expected.
TEST_F(ServiceDirectory, StatesThatAreRepairedOrCleared) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> arrange;
        // In force only during create(). A directory requested with 0711 under umask 0177 comes
        // out as 0600, so the mode has to be set explicitly afterwards; 022 takes nothing away
        // from 0711.
        mode_t umask_bits;
        // List these in alphabetical order, because the collected messages are sorted before the
        // comparison. An empty list means that no ipc_fs warning may appear.
        std::vector<std::string> warnings = {};  // of ipc_fs, "{}" standing for the directory
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, 022},
        // The umask leaves less than 0711: the mode is set exactly, which counts as a repair.
        {"missing under a strict umask", [](const std::string&) {}, 0177},
        {"mode 0755 with leftovers",
         [](const std::string& dir) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0755);
             // A regular file under the socket's name would make bind fail with "Address already
             // in use" if it stayed.
             write_file(dir + "/ipc_service", "not a socket");
             write_file(dir + "/ipc_service.pid", "1");
         },
         022, {"Removed foreign entry from repaired ipc parent dir: postfix=_service, parent={}, entry=ipc_service"}},
        {"owned by another user",
         [](const std::string& dir) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0711);
             ::chown(dir.c_str(), kNobody, kNobody);
             // The leftover pid file is the only entry here and no warning is expected, so
             // replacing it is not reported as the removal of a foreign entry.
             write_file(dir + "/ipc_service.pid", "garbage");
         },
         022},
        {"socket entry is an empty directory",
         [](const std::string& dir) {
             // The directory already has the right mode and owner, so this tests stale socket
             // removal alone. An empty directory can be removed with one call; StatesThatFail has
             // the counterpart with contents.
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0711);
             fs::create_directory(dir + "/ipc_service");
         },
         022},
        {"stale socket of a dead server",
         [](const std::string& dir) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0711);
             // `gone` closes when the lambda returns, leaving a socket entry with no listener
             // behind it. A connect to it is refused, and bind would fail if the entry stayed.
             UniqueFd gone = planted_listener(dir + "/ipc_service");
         },
         022},
        // Planted by another user of the shared /tmp: the link goes, never what it leads to.
        {"a symbolic link to a real directory at its path",
         [this](const std::string& dir) { fs::create_directory_symlink(outside(), dir); }, 022,
         {"Removed symbolic link at ipc parent dir path: postfix=_service, parent={}"}},
        {"a file at its path", [](const std::string& dir) { write_file(dir, "x"); }, 022,
         {"Removed regular file at ipc parent dir path: postfix=_service, parent={}"}},
        {"a fifo at its path", [](const std::string& dir) { ::mkfifo(dir.c_str(), 0666); }, 022,
         {"Removed fifo at ipc parent dir path: postfix=_service, parent={}"}},
        {"a foreign 0777 directory holding a non-empty socket entry",
         [this](const std::string& dir) {
             fs::create_directories(dir + "/ipc_service/inside/deeper");
             write_file(dir + "/ipc_service/inside/deeper/file", "x");
             ::mkfifo((dir + "/fifo").c_str(), 0666);
             // The iterator visits what is below the directory but not the directory itself, which
             // is why that gets its own chmod and chown afterwards. The links are added after this
             // walk: chmod and chown follow symbolic links, and a hard link shares its inode, so
             // walking over them would change the outside tree and spoil the snapshot.
             for (const auto& entry : fs::recursive_directory_iterator(dir)) {
                 ::chown(entry.path().c_str(), kNobody, kNobody);
                 ::chmod(entry.path().c_str(), 0777);
             }
             ::chmod(dir.c_str(), 0777);
             ::chown(dir.c_str(), kNobody, kNobody);
             // Links to what lies outside: removed as links, their targets untouched.
             fs::create_directory_symlink(outside(), dir + "/ipc_service/link");
             // Removing this name must drop just one link to the inode. Truncating or rewriting
             // the file instead would change outside/keep as well.
             fs::create_hard_link(outside() + "/keep", dir + "/ipc_service/inside/hard");
             fs::create_directory_symlink(outside(), dir + "/escape");
         },
         022,
         {"Removed foreign entry from repaired ipc parent dir: postfix=_service, parent={}, entry=escape",
          "Removed foreign entry from repaired ipc parent dir: postfix=_service, parent={}, entry=fifo",
          "Removed foreign entry from repaired ipc parent dir: postfix=_service, parent={}, entry=ipc_service"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Listeners of earlier cases stay open in kept_, but their names disappear here, so the
        // next case starts without a reachable server.
        fs::remove_all(dir());
        logs_.clear();
        c.arrange(dir());
        // The umask belongs to the whole process. It is set after arrange() so the prepared modes
        // are not cut down, and restored before the first ASSERT, which can leave the function
        // early.
        const mode_t saved = ::umask(c.umask_bits);
        auto created = listeners_.create("_service");
        ::umask(saved);
        ASSERT_TRUE(created.has_value()) << created.error().text();
        expect_serving_state();
        EXPECT_TRUE(logs_.contains(Level::Info, kIpc, "Started protected ipc service server: postfix=_service"));
        EXPECT_TRUE(listeners_.reachable("_service"));
        // Comparing the full set shows that extra entries such as `fifo` and `escape` are gone,
        // not merely that the two expected files exist.
        EXPECT_EQ(entries(dir()), (std::set<std::string>{"ipc_service", "ipc_service.pid"}));
        EXPECT_EQ(testing::tree_snapshot(outside()), outside_before_);
        std::vector<std::string> warned;
        // The whole list of ipc_fs warnings is compared, so an unexpected one fails the case just
        // as a missing one does.
        for (const auto& r : logs_.records())
            if (r.level == Level::Warn && r.target == kIpcFs) warned.push_back(r.message);
        std::sort(warned.begin(), warned.end());
        std::vector<std::string> expected;
        // The template is data from the table, not a compile-time constant, so fmt needs the
        // runtime wrapper.
        for (const auto& w : c.warnings) expected.push_back(fmt::format(fmt::runtime(w), dir()));
        EXPECT_EQ(warned, expected);
    }
}

TEST_F(ServiceDirectory, StatesThatFail) {
    struct Case {
        const char* name;
        std::string postfix;
        std::function<void(const std::string& dir)> arrange;
        // A function rather than a string because the directory depends on the case's postfix and
        // is worked out in the loop.
        std::function<std::string(const std::string& dir)> error;
    };
    const Case cases[] = {
        // Only the service's own directory is cleared of what stands at its path.
        {"per-user channel: a symbolic link to a real directory", "",
         [this](const std::string& dir) { fs::create_directory_symlink(outside(), dir); },
         [](const std::string& dir) {
             return fmt::format("failed to open ipc parent dir (no-follow): postfix=, parent={}, "
                                "err=Not a directory (os error 20)",
                                dir);
         }},
        {"per-user channel: a file", "",
         [](const std::string& dir) { write_file(dir, "x"); },
         [](const std::string& dir) {
             return fmt::format("failed to open ipc parent dir (no-follow): postfix=, parent={}, "
                                "err=Not a directory (os error 20)",
                                dir);
         }},
        // A directory that needed no repair is trusted as it is.
        {"socket entry is a directory that is not empty", "_service",
         [](const std::string& dir) {
             // Mode and owner are already right, so no sweep of foreign entries takes place.
             // Removing the single entry fails because it has contents, and bind then meets it.
             // The same kind of entry in a foreign 0777 directory is cleared in the test above.
             fs::create_directories(dir + "/ipc_service/inside");
             ::chmod(dir.c_str(), 0711);
         },
         [](const std::string&) { return std::string("Address already in use (os error 98)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = zelq_common::config::ipc_directory(0, c.postfix);
        ::unlink(dir.c_str());
        // The unlink before this takes away a link or file left by the previous case; on a
        // directory it fails and the tree is removed here.
        fs::remove_all(dir);
        c.arrange(dir);
        auto created = listeners_.create(c.postfix);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().text(), c.error(dir));
        EXPECT_EQ(testing::tree_snapshot(outside()), outside_before_);
    }
}

// The walk needs neither paths nor a descriptor per level, so no planted tree is too deep.
TEST_F(ServiceDirectory, ForeignTreeDeeperThanAPathCanNameIsRemoved) {
    fs::create_directory(dir());
    // The tree is built relative to a descriptor because its full path would be too long: 3000
    // levels of `/d` make 6000 bytes, beyond Linux's 4096-byte path limit. Assigning to `level`
    // closes the parent, so the setup does not collect descriptors either.
    UniqueFd level(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(::mkdirat(level.get(), "d", 0777), 0);
        level = UniqueFd(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(level);
    }
    ::mkfifoat(level.get(), "fifo", 0666);
    level.reset();
    ::chmod(dir().c_str(), 0777);
    ::chown(dir().c_str(), kNobody, kNobody);

    // The foreign owner and mode 0777 make the directory need repair, and that is what triggers
    // the recursive removal. In a directory with the right owner and mode the planted tree would
    // not be swept.
    auto created = listeners_.create("_service");
    ASSERT_TRUE(created.has_value()) << created.error().text();
    expect_serving_state();
    EXPECT_EQ(entries(dir()), (std::set<std::string>{"ipc_service", "ipc_service.pid"}));
}

TEST_F(ServiceDirectory, NonEmptyDirectoryEntryIsReportedThenBindFails) {
    fs::create_directories(dir() + "/ipc_service/inside");
    ::chmod(dir().c_str(), 0711);
    // Failing to remove the entry does not stop create(): it is logged at Debug level, and the
    // error the caller gets comes from the bind that follows.
    ASSERT_FALSE(listeners_.create("_service").has_value());
    EXPECT_TRUE(logs_.contains(
        Level::Debug, kIpcFs,
        fmt::format("Failed to remove stale ipc socket via secure parent fd: postfix=_service, err=failed to remove "
                    "preexisting ipc parent dir entry by fd: parent={}, entry=ipc_service, err=Directory not empty "
                    "(os error 39)",
                    dir())));
    EXPECT_TRUE(logs_.contains(Level::Error, kIpc,
                               fmt::format("Failed to start ipc_service server at path {}: Address already in use "
                                           "(os error 98)",
                                           socket())));
}

TEST_F(ServiceDirectory, ForeignOwnerIsRefusedOnAPerUserChannel) {
    // An empty postfix selects the per-user channel. Unlike the service directory, which is taken
    // over from a foreign owner, this one is refused.
    const std::string user_dir = zelq_common::config::ipc_directory(0, "");
    fs::create_directory(user_dir);
    ::chmod(user_dir.c_str(), 0700);
    ::chown(user_dir.c_str(), kNobody, kNobody);
    auto created = listeners_.create("");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text(),
              fmt::format("unsafe ipc parent owner, postfix=, expected uid 0, got 65534: {}", user_dir));
    // The refusal must also leave the directory alone: its owner is still the other user.
    EXPECT_EQ(status_of(user_dir).st_uid, kNobody);
}

TEST_F(ServiceDirectory, PerUserChannelGetsPrivateModes) {
    // The counterpart of expect_serving_state for an empty postfix: 0700 instead of 0711 and a
    // 0600 socket instead of 0666, so other users can neither enter the directory nor connect.
    ASSERT_TRUE(listeners_.create("").has_value());
    const std::string path = zelq_common::config::ipc_path("");
    EXPECT_EQ(status_of(zelq_common::config::ipc_directory(0, "")).st_mode & 07777, 0700u);
    EXPECT_EQ(status_of(path).st_mode & 07777, 0600u);
    EXPECT_EQ(status_of(path + ".pid").st_mode & 07777, 0600u);
    EXPECT_TRUE(logs_.contains(Level::Info, kIpc, "Started ipc server at path: " + path));
}

TEST_F(ServiceDirectory, LiveServerKeepsTheSecondFromBinding) {
    // This first listener accepts nothing, yet the second one is refused, so on this channel a
    // server need not answer to count as live. On `_service` an answer is needed, as
    // SilentServerIsReplaced shows.
    ASSERT_TRUE(listeners_.create("_uinput_live").has_value());
    auto second = listeners_.create("_uinput_live");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "Address already in use (os error 98)");
    EXPECT_TRUE(logs_.contains(Level::Error, kIpc,
                               fmt::format("Failed to start ipc_uinput_live server at path {}: Address already in use "
                                           "(os error 98)",
                                           zelq_common::config::ipc_path("_uinput_live"))));
    // The failed attempt must not have removed the first server's socket on its way to the error.
    EXPECT_TRUE(listeners_.reachable("_uinput_live"));
}

TEST_F(ServiceDirectory, LiveServiceAnsweringSyncConfigKeepsTheSecondFromBinding) {
    testing::TestDispatcher dispatcher;
    // Declared after the dispatcher it serves, so it is destroyed first and its connection tasks
    // do not outlive the dispatcher.
    testing::ServerThread live("_service", connection_tasks(dispatcher));
    ASSERT_TRUE(live.started().has_value());
    // The probe is answered this time, so the running server keeps its place. The single entry in
    // received() below shows that one answered probe settles it without a second.
    auto second = listeners_.create("_service");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "Address already in use (os error 98)");
    // The probe asked the live service for its configuration, and its socket is still there.
    EXPECT_EQ(dispatcher.received(), std::vector<std::size_t>{18});
    EXPECT_TRUE(listeners_.reachable("_service"));
}

TEST_F(ServiceDirectory, SilentServerIsReplaced) {
    fs::create_directory(dir());
    ::chmod(dir().c_str(), 0711);
    // Kept open for the whole test, so its queue can still be counted after its directory entry
    // has been replaced.
    const UniqueFd silent = planted_listener(socket());
    ASSERT_TRUE(listeners_.create("_service").has_value());
    expect_serving_state();
    // One probe got through to the silent server; the next connect reaches the new listener.
    EXPECT_EQ(queued_connections(silent), 1);
    EXPECT_TRUE(listeners_.reachable("_service"));
    // The count above emptied the queue, so zero here means that the client's connect went to the
    // new listener.
    EXPECT_EQ(queued_connections(silent), 0);
}

// A socket planted in a directory that had to be repaired is never taken for a live twin.
TEST_F(ServiceDirectory, ListenerPlantedInForeignDirectoryDoesNotKeepTheChannel) {
    const std::string path = zelq_common::config::ipc_path("_uinput_x");
    fs::create_directory(dir());
    ::chmod(dir().c_str(), 0777);
    ::chown(dir().c_str(), kNobody, kNobody);
    // Planted by the test process itself, so the entry and the pid file next to it look like a
    // live server of this program. The directory's owner and mode are what disqualify it.
    const UniqueFd planted = planted_listener(path);
    write_file(path + ".pid", std::to_string(::getpid()));

    ASSERT_TRUE(listeners_.create("_uinput_x").has_value());
    // Zero rather than one: the planted socket is removed without a probe, since an answer from it
    // must not decide anything.
    EXPECT_EQ(queued_connections(planted), 0);
    EXPECT_TRUE(listeners_.reachable("_uinput_x"));
    EXPECT_EQ(queued_connections(planted), 0);
    EXPECT_EQ(status_of(dir()).st_uid, 0u);
    EXPECT_EQ(status_of(dir()).st_mode & 07777, 0711u);
}

struct PidFileCase {
    const char* name;
    std::function<void(const std::string& pid_path)> arrange;
    // Connections the twin should see. A pid file naming a process of this program gives 2, since
    // an extra probe is made before the socket is given up; other contents give 1.
    int probes;
    // No value means that the pid file must have been rewritten with this process's pid.
    std::optional<std::string> warning;  // the pid-file write failure, "{}" standing for its path
};

// Without it GoogleTest would print the parameter as raw bytes. It is found by argument-dependent
// lookup, so it must stay in the namespace of PidFileCase.
void PrintTo(const PidFileCase& c, std::ostream* out) { *out << c.name; }

class PidFile : public ServiceDirectory, public ::testing::WithParamInterface<PidFileCase> {};

TEST_P(PidFile, SteersTheFirstProbeAndIsRewritten) {
    const auto& c = GetParam();
    fs::create_directory(dir());
    ::chmod(dir().c_str(), 0711);
    c.arrange(pid_file());
    // The twin must be listening before create() probes the channel. It is built in place because
    // its thread holds `this`, so the object cannot be moved, and the optional lets the test end
    // it early.
    std::optional<ClosingTwin> twin(std::in_place, socket());

    ASSERT_TRUE(listeners_.create("_service").has_value());
    // Read after create() has returned, so no more probes are coming; accepted() then takes what
    // is still queued, which makes the number exact.
    EXPECT_EQ(twin->accepted(), c.probes);
    twin.reset();
    if (c.warning) {
        // The listener was created even though its pid file could not be written, so that failure
        // is just a warning. Its text is built in two steps: the path goes into the case's
        // template, and the result becomes `err` in the outer message.
        const std::string path = pid_file();
        EXPECT_TRUE(logs_.contains(Level::Warn, kIpcFs,
                                   fmt::format("Failed to write pid file for postfix '_service', path='{}', err={}", path,
                                               fmt::format(fmt::runtime(*c.warning), path))));
    } else {
        EXPECT_EQ(read_file(pid_file()), std::to_string(::getpid()));
    }
    EXPECT_TRUE(listeners_.reachable("_service"));
}

// The accepted spellings show how the pid is read: a trailing line feed, a leading space and a
// plus sign are tolerated, while `abc`, `0` and an empty file count as no pid.
const PidFileCase kPidFileCases[] = {
    {"missing", [](const std::string&) {}, 1, std::nullopt},
    {"own pid and a line feed", [](const std::string& p) { write_file(p, std::to_string(::getpid()) + "\n"); }, 2,
     std::nullopt},
    {"own pid with a plus sign", [](const std::string& p) { write_file(p, " +" + std::to_string(::getpid())); }, 2,
     std::nullopt},
    {"not a number", [](const std::string& p) { write_file(p, "abc"); }, 1, std::nullopt},
    {"zero", [](const std::string& p) { write_file(p, "0"); }, 1, std::nullopt},
    {"empty", [](const std::string& p) { write_file(p, ""); }, 1, std::nullopt},
    // Process 1 runs another program.
    {"another program's pid", [](const std::string& p) { write_file(p, "1"); }, 1, std::nullopt},
    {"a symbolic link",
     [](const std::string& p) {
         // The target holds this process's own pid, so following the link would give 2 probes. The
         // expected 1 shows that reading refuses links, and the warning shows that writing does
         // too.
         write_file(p + ".target", std::to_string(::getpid()));
         fs::create_symlink(p + ".target", p);
     },
     1, "failed to open pid file with no-follow '{}': Too many levels of symbolic links (os error 40)"},
    {"owned by another user",
     [](const std::string& p) {
         // Reading does not depend on the owner, so the pid counts and there are 2 probes; writing
         // does check the owner and refuses.
         write_file(p, std::to_string(::getpid()));
         ::chown(p.c_str(), kNobody, kNobody);
     },
     2, "pid file owner mismatch: expected uid 0, got 65534 for '{}'"},
    {"a directory", [](const std::string& p) { fs::create_directory(p); }, 1,
     "failed to open pid file with no-follow '{}': Is a directory (os error 21)"},
};

INSTANTIATE_TEST_SUITE_P(Variants, PidFile, ::testing::ValuesIn(kPidFileCases),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the rest is dropped: "own pid and a line feed" becomes
                             // `ownpidandalinefeed`. New cases must still differ after that.
                             std::string name;
                             for (const char ch : std::string_view(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

TEST(RemoveParentEntryByFd, EntriesOfEveryKind) {
    IpcTestRoot root;
    const std::string dir = root.root() + "/d";
    fs::create_directory(dir);
    write_file(dir + "/file", "x");
    fs::create_directory(dir + "/empty");
    write_file(root.root() + "/target", "kept");
    fs::create_symlink(root.root() + "/target", dir + "/link");
    // Entries are removed relative to this descriptor; the path passed along with it appears in
    // the error messages.
    const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    // A missing entry counts as success, so callers need not check for existence first. A file, an
    // empty directory and a link go through the same call.
    for (const char* entry : {"file", "empty", "link", "missing"}) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(ipc_fs::remove_parent_entry_by_fd(fd.get(), dir, entry).has_value());
        // symlink_status looks at the link itself. A plain exists() would follow it and find the
        // target, which is still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + entry)));
    }
    EXPECT_EQ(read_file(root.root() + "/target"), "kept");

    // A name with a slash would let the removal leave the directory the descriptor stands for,
    // here to reach a file in the parent.
    auto slash = ipc_fs::remove_parent_entry_by_fd(fd.get(), dir, "../target");
    ASSERT_FALSE(slash.has_value());
    EXPECT_EQ(slash.error().text(),
              fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry=../target", dir));
    // The explicit length keeps the NUL inside the view. A system call would stop at it and act on
    // an entry called `a`, so the name has to be rejected beforehand.
    auto nul = ipc_fs::remove_parent_entry_by_fd(fd.get(), dir, std::string_view("a\0b", 3));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind(), zelq_common::ErrorKind::InvalidInput);
    EXPECT_TRUE(fs::exists(root.root() + "/target"));
}

// A missing directory holds no socket, so there is nothing to remove; the scrub and the sweep
// of a directory they were told exists fail instead.
TEST(IpcFsHelpers, AMissingDirectoryHasNoSocketToRemove) {
    IpcTestRoot root;
    const std::string missing = root.root() + "/missing/ipc_service";
    EXPECT_TRUE(ipc_fs::remove_stale_socket(missing));
    EXPECT_TRUE(ipc_fs::remove_own_socket(missing));
    // Both functions share one signature, so a loop over their addresses covers them.
    for (auto* cleanup : {&ipc_fs::scrub_parent_entries, &ipc_fs::remove_foreign_entries}) {
        auto cleaned = cleanup("_service", missing);
        ASSERT_FALSE(cleaned);
        EXPECT_EQ(cleaned.error().kind(), zelq_common::ErrorKind::NotFound);
    }
    // None of the helpers may create the directory as a side effect.
    EXPECT_FALSE(fs::exists(root.root() + "/missing"));
}

// Failures of the directory helpers name what they worked on and carry the system's cause.
TEST(IpcFsHelpers, FailuresNameTheEntryAndTheCause) {
    IpcTestRoot root;
    const std::string real = root.root() + "/real";
    const std::string link = root.root() + "/link";
    fs::create_directories(real + "/full/inside");
    fs::create_directory_symlink(real, link);
    const UniqueFd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Longer than the 255 bytes Linux file systems commonly allow for one name, so the stat before
    // the removal fails.
    const std::string long_name(300, 'n');

    struct Case {
        const char* name;
        std::function<Result<void>()> run;
        // The kind follows the system error: a missing path gives NotFound, a name that is too
        // long InvalidInput, and "Not a directory" or "Directory not empty" fall under Other.
        zelq_common::ErrorKind kind;
        std::string error;
    };
    const Case cases[] = {
        {"stale socket path without a parent", [] { return ipc_fs::remove_stale_socket("/"); },
         zelq_common::ErrorKind::InvalidInput, "invalid ipc path: /"},
        {"stale socket under a linked directory", [&] { return ipc_fs::remove_stale_socket(link + "/ipc_service"); },
         zelq_common::ErrorKind::Other,
         fmt::format("failed to open ipc parent dir for stale socket cleanup (no-follow): path={0}/ipc_service, "
                     "parent={0}, err=Not a directory (os error 20)",
                     link)},
        {"scrub under a linked directory",
         [&] { return ipc_fs::scrub_parent_entries("_service", link + "/ipc_service"); },
         zelq_common::ErrorKind::Other,
         fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix=_service, parent={}, "
                     "err=Not a directory (os error 20)",
                     link)},
        {"own socket under a linked directory", [&] { return ipc_fs::remove_own_socket(link + "/ipc"); },
         zelq_common::ErrorKind::Other,
         fmt::format("failed to open ipc parent dir for socket removal (no-follow): path={0}/ipc, "
                     "parent={0}, err=Not a directory (os error 20)",
                     link)},
        {"foreign entries under a linked directory",
         [&] { return ipc_fs::remove_foreign_entries("_service", link + "/ipc_service"); },
         zelq_common::ErrorKind::Other,
         fmt::format("failed to open ipc parent dir for foreign entry removal (no-follow): postfix=_service, parent={}, "
                     "err=Not a directory (os error 20)",
                     link)},
        {"directory whose own parent is missing",
         [&]() -> Result<void> {
             // Just the last directory level is created, so a missing grandparent is an error. The
             // result is converted by hand because secure_parent_dir has a value type other than
             // void.
             auto secured = ipc_fs::secure_parent_dir("_service", root.root() + "/none/dir/ipc_service");
             if (!secured) return zelq_common::fail(secured.error());
             return {};
         },
         zelq_common::ErrorKind::NotFound,
         fmt::format("failed to mkdir ipc parent dir: postfix=_service, parent={}/none/dir, "
                     "err=No such file or directory (os error 2)",
                     root.root())},
        {"entry that is a directory with contents", [&] { return ipc_fs::remove_parent_entry_by_fd(fd.get(), real, "full"); },
         zelq_common::ErrorKind::Other,
         fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry=full, "
                     "err=Directory not empty (os error 39)",
                     real)},
        {"entry name too long for the system",
         [&] { return ipc_fs::remove_parent_entry_by_fd(fd.get(), real, long_name); },
         zelq_common::ErrorKind::InvalidInput,
         fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, "
                     "err=File name too long (os error 36)",
                     real, long_name)},
        {"entry name with a NUL byte",
         [&] { return ipc_fs::remove_parent_entry_by_fd(fd.get(), real, std::string_view("a\0b", 3)); },
         zelq_common::ErrorKind::InvalidInput,
         fmt::format("invalid ipc parent entry name: parent={}, entry={}, err=path contains a NUL byte", real,
                     std::string_view("a\0b", 3))},
        {"pid file that is a device", [] { return ipc_fs::write_pid_file("/dev/null"); }, zelq_common::ErrorKind::Other,
         "pid file path is not a regular file: '/dev/null'"},
        {"pid file path with a NUL byte", [] { return ipc_fs::write_pid_file(std::string_view("p\0id", 4)); },
         zelq_common::ErrorKind::InvalidInput,
         fmt::format("invalid pid file path '{}': path contains a NUL byte", std::string_view("p\0id", 4))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().text(), c.error);
    }
    // Checked after all cases: neither the removal refused for its contents nor the calls made
    // through the link deleted anything in the real directory.
    EXPECT_TRUE(fs::exists(real + "/full/inside"));
}

}  // namespace
}  // namespace ipc
