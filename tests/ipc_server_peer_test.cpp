// The accept loop and the peer checks of service-scoped channels, with real peer processes:
// forked peers that drop to another user, and helper programs named like the product's own.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/platform/peer_credentials.hpp"
#include "libs/platform/testing/fake_peer_credentials.hpp"
#include "libs/platform/testing/fake_processes.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "src/ipc/auth/ipc_auth.hpp"
#include "src/ipc/server.hpp"
#include "tests/ipc_test_support.hpp"

namespace ipc {
namespace {

namespace fs = std::filesystem;
using testing::forked_peer;
using testing::helper_path;
using testing::helper_peer;
using testing::IpcTestRoot;
using testing::kNobody;
using testing::ServerThread;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;

constexpr std::string_view kAuth = "libquorvane::ipc::ipc_auth";
constexpr std::string_view kUserRejected =
    "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, ";

constexpr int kReplied = 0;
constexpr int kNoConnection = 2;
constexpr int kClosedWithoutReply = 3;

std::string service_socket() { return zelq_common::config::ipc_path("_service"); }

class PeerChecks : public ::testing::Test {
protected:
    AcceptLoopOptions options() {
        AcceptLoopOptions o;
        o.unauthorized_log_rate = &rejections_;
        return o;
    }

    platform::testing::FakeClock clock_;
    zelq_common::EventRateCounter rejections_{std::chrono::seconds(5), &clock_};
    IpcTestRoot root_{"Quorvane"};
    LogCapture logs_;
};

TEST_F(PeerChecks, UserMustBeRootOrTheConsoleUser) {
    ServerThread server("_service", testing::echo_frames, options());
    ASSERT_TRUE(server.started().has_value()) << server.started().error().text();

    struct Case {
        const char* name;
        std::optional<uid_t> peer;
        std::optional<uid_t> console;
        int status;
        std::string logged;  // after the common prefix; empty when nothing is logged
    };
    const Case cases[] = {
        {"root", std::nullopt, 0, kReplied, ""},
        {"console user", kNobody, kNobody, kReplied, ""},
        {"another user", kNobody, 0, kClosedWithoutReply, "peer_uid=Some(65534), active_uid=Some(0)"},
        {"another user, console unreadable", kNobody, std::nullopt, kClosedWithoutReply,
         "peer_uid=Some(65534), active_uid=None"},
        {"root, console unreadable", std::nullopt, std::nullopt, kReplied, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        if (c.console) {
            root_.set_console_owner(*c.console);
        } else {
            root_.remove_console();
        }
        // Every rejection here is the first of its period.
        clock_.advance(std::chrono::seconds(5));
        const auto outcome = forked_peer(service_socket(), "hello", c.peer);
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == kReplied) {
            EXPECT_EQ(outcome.reply, "hello");
        }
        if (c.logged.empty()) {
            EXPECT_EQ(logs_.count_containing("Rejected unauthorized connection"), 0u);
        } else {
            EXPECT_TRUE(logs_.contains(Level::Warn, kAuth, std::string(kUserRejected) + c.logged));
        }
    }
}

TEST_F(PeerChecks, WrongUserWarningIsRateLimited) {
    ServerThread server("_service", testing::echo_frames, options());
    ASSERT_TRUE(server.started().has_value());
    const std::string first = std::string(kUserRejected) + "peer_uid=Some(65534), active_uid=Some(0)";

    EXPECT_EQ(forked_peer(service_socket(), "x", kNobody).status, kClosedWithoutReply);
    EXPECT_EQ(logs_.count(Level::Warn, kAuth, first), 1u);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(forked_peer(service_socket(), "x", kNobody).status, kClosedWithoutReply);
    EXPECT_EQ(logs_.count_containing("Rejected unauthorized connection"), 1u);

    clock_.advance(std::chrono::seconds(5));
    EXPECT_EQ(forked_peer(service_socket(), "x", kNobody).status, kClosedWithoutReply);
    EXPECT_EQ(logs_.count_containing("Rejected unauthorized connection"), 2u);
    EXPECT_EQ(logs_.count(Level::Warn, kAuth, first + " (x4)"), 1u);
}

TEST_F(PeerChecks, PeerWithoutPidIsRejected) {
    platform::testing::FakePeerCredentials credentials;
    credentials.set_pid(std::nullopt);
    ServerThread server("_service", testing::echo_frames, options());
    ASSERT_TRUE(server.started().has_value());

    EXPECT_EQ(forked_peer(service_socket(), "x").status, kClosedWithoutReply);
    EXPECT_TRUE(logs_.contains(Level::Warn, kAuth,
                               "Rejected unauthorized connection on protected service-scoped IPC channel due to "
                               "executable mismatch: postfix=_service, peer_pid=None, err=Failed to resolve peer pid on "
                               "ipc channel '_service'"));
}

TEST_F(PeerChecks, OtherChannelsAcceptAnyone) {
    ServerThread server("_plain", testing::echo_frames, options());
    ASSERT_TRUE(server.started().has_value());
    EXPECT_EQ(forked_peer(zelq_common::config::ipc_path("_plain"), "hi", kNobody).status, kNoConnection)
        << "a per-user channel's directory is private to its user";
    // The same channel reached through the socket directly, with the directory opened up.
    fs::permissions(zelq_common::config::ipc_directory(0, "_plain"), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(zelq_common::config::ipc_path("_plain"), fs::perms::all);
    const auto outcome = forked_peer(zelq_common::config::ipc_path("_plain"), "hi", kNobody);
    EXPECT_EQ(outcome.status, kReplied);
    EXPECT_EQ(outcome.reply, "hi");
    const auto helper = helper_peer(helper_path("Quorvanex"), zelq_common::config::ipc_path("_plain"), "hi");
    EXPECT_EQ(helper.status, kReplied);
    EXPECT_EQ(logs_.count_containing("Rejected"), 0u);
}

// The service's own executable is taken to be the "service" helper, so the helper programs
// beside it are its siblings.
class ExecutableCheck : public PeerChecks {
protected:
    ExecutableCheck() { processes_.set_current_executable(helper_path("service")); }

    // A copy of a helper, or a link to it, in a directory of the test's root.
    std::string place(const std::string& dir, const std::string& name, const std::string& of, fs::file_type kind) const {
        const std::string d = root_.root() + "/" + dir;
        fs::create_directories(d);
        const std::string path = d + "/" + name;
        if (kind == fs::file_type::symlink) {
            fs::create_symlink(of, path);
        } else if (kind == fs::file_type::regular) {
            fs::copy_file(of, path);
            fs::permissions(path, fs::perms::owner_all);
        } else {
            fs::create_hard_link(of, path);
        }
        return path;
    }

    platform::testing::FakeProcesses processes_;
};

TEST_F(ExecutableCheck, OwnExecutableAndProductSiblings) {
    ServerThread service("_service", testing::echo_frames, options());
    ServerThread uinput("_uinput_t", testing::echo_frames, options());
    ASSERT_TRUE(service.started().has_value());
    ASSERT_TRUE(uinput.started().has_value());

    const std::string copy = place("elsewhere", "Quorvane", helper_path("Quorvane"), fs::file_type::regular);
    const std::string symlink = place("links", "Quorvane", helper_path("Quorvane"), fs::file_type::symlink);
    const std::string hard_link = place("links", "renamed", helper_path("service"), fs::file_type::block);

    struct Case {
        std::string program;
        std::string postfix;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {helper_path("service"), "_service", true},
        {helper_path("Quorvane"), "_service", true},
        {helper_path("QUORVANE"), "_service", true},
        {helper_path("Quorvanex"), "_service", false},
        {copy, "_service", false},
        // The system reports the executable a link leads to.
        {symlink, "_service", true},
        // Same file through another name: device and inode match.
        {hard_link, "_service", true},
        {helper_path("service"), "_uinput_t", true},
        {helper_path("Quorvane"), "_uinput_t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " on " + c.postfix);
        logs_.clear();
        const auto outcome = helper_peer(c.program, zelq_common::config::ipc_path(c.postfix), "ping");
        if (c.accepted) {
            EXPECT_EQ(outcome.status, kReplied);
            EXPECT_EQ(outcome.reply, "ping");
            EXPECT_EQ(logs_.count_containing("Rejected"), 0u);
            continue;
        }
        EXPECT_EQ(outcome.status, kClosedWithoutReply);
        const auto records = logs_.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, Level::Warn);
        EXPECT_EQ(records[0].target, kAuth);
        const std::string peer_exe = fs::canonical(c.program).string();
        EXPECT_TRUE(records[0].message.starts_with(fmt::format(
            "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
            "postfix={}, peer_pid=Some(",
            c.postfix)))
            << records[0].message;
        EXPECT_TRUE(records[0].message.find(fmt::format("err=Peer executable path mismatch on ipc channel '{}': peer_pid=",
                                                        c.postfix)) != std::string::npos)
            << records[0].message;
        EXPECT_TRUE(records[0].message.ends_with(
            fmt::format(", peer_exe='{}', current_exe='{}'", peer_exe, helper_path("service"))))
            << records[0].message;
    }
}

TEST_F(ExecutableCheck, OwnExecutableReachedThroughALinkIsCanonicalised) {
    processes_.set_current_executable(place("links", "service", helper_path("service"), fs::file_type::symlink));
    ServerThread service("_service", testing::echo_frames, options());
    ASSERT_TRUE(service.started().has_value());
    EXPECT_EQ(helper_peer(helper_path("service"), service_socket(), "ping").status, kReplied);
    EXPECT_EQ(helper_peer(helper_path("Quorvane"), service_socket(), "ping").status, kReplied);
}

// The own executable is resolved when the server starts; what failed then is each peer's reason.
TEST_F(ExecutableCheck, UnresolvableExecutablesAreRejected) {
    struct Case {
        std::function<void()> arrange;
        std::string reason;
    };
    const Case cases[] = {
        {[&] { processes_.fail_current_executable(ENOENT); },
         "err=Failed to resolve current executable path: No such file or directory (os error 2)"},
        {[&] { processes_.set_current_executable(root_.root() + "/gone/service"); },
         fmt::format("err=Failed to canonicalize current executable path '{}/gone/service': "
                     "No such file or directory (os error 2)",
                     root_.root())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        logs_.clear();
        c.arrange();
        ServerThread service("_service", testing::echo_frames, options());
        ASSERT_TRUE(service.started().has_value());
        EXPECT_EQ(forked_peer(service_socket(), "x").status, kClosedWithoutReply);
        EXPECT_EQ(forked_peer(service_socket(), "x").status, kClosedWithoutReply);
        EXPECT_EQ(logs_.count_containing(c.reason), 2u);
    }
}

TEST_F(ExecutableCheck, PeerExecutableThatCannotBeResolvedIsTheFailure) {
    const pid_t unknown = 4242;
    const pid_t removed = 4243;
    const std::string gone = root_.root() + "/gone/Quorvane";
    processes_.set_executable_path(unknown, std::nullopt);
    processes_.set_executable_path(removed, gone);

    const std::pair<pid_t, std::string> cases[] = {
        {unknown, "Failed to query peer process path from pid 4242"},
        {removed, fmt::format("Failed to canonicalize peer executable path '{}': No such file or directory (os error 2)",
                              gone)},
    };
    for (const auto& [pid, text] : cases) {
        SCOPED_TRACE(pid);
        auto path = ipc_auth::peer_executable_path(pid);
        ASSERT_FALSE(path.has_value());
        EXPECT_EQ(path.error().text(), text);
        auto verified = ipc_auth::verify_peer_executable("_service", pid);
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().text(), text);
    }
}

// A process with the chosen pid, waiting until the pipe of `wait_fd` and `write_fd` is closed
// by the caller; -1 when the system will not.
pid_t spawn_with_pid(pid_t wanted, int wait_fd, int write_fd) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        ::close(write_fd);
        char byte;
        (void)::read(wait_fd, &byte, 1);
        ::_exit(0);
    }
    return static_cast<pid_t>(pid);
}

// A listener, a forked peer that connects to it and ends when told, and a newcomer that then
// takes the peer's pid: a copy of this program, the executable the check expects, so it passes
// by the pid alone.
class PeerPidfd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::bind(listener_.get(), address_->get(), address_->length), 0);
        ASSERT_EQ(::listen(listener_.get(), 4), 0);
        int go[2], hold[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        go_read_.reset(go[0]);
        go_write_.reset(go[1]);
        hold_read_.reset(hold[0]);
        hold_write_.reset(hold[1]);
    }

    // A peer that has made `connections` connections and lives until end_peer().
    pid_t start_peer(int connections) {
        const pid_t peer = ::fork();
        if (peer == 0) {
            ::close(go_write_.get());
            for (int i = 0; i < connections; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fd, address_->get(), address_->length) != 0) ::_exit(1);
            }
            char byte;
            (void)::read(go_read_.get(), &byte, 1);
            ::_exit(0);
        }
        return peer;
    }
    void end_peer(pid_t peer) {
        go_write_.reset();
        ::waitpid(peer, nullptr, 0);
    }
    // The newcomer with the ended peer's pid, living until end_newcomer(); -1 when the system
    // will not start one.
    pid_t start_newcomer(pid_t pid) { return spawn_with_pid(pid, hold_read_.get(), hold_write_.get()); }
    void end_newcomer(pid_t newcomer) {
        hold_write_.reset();
        ::waitpid(newcomer, nullptr, 0);
    }
    platform::UniqueFd accept_next() {
        return platform::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    platform::testing::TempDir dir_;
    Result<UnixAddress> address_ = unix_address(dir_.join("s"));
    platform::UniqueFd listener_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    platform::UniqueFd go_read_, go_write_, hold_read_, hold_write_;
};

// The peer ends while its connection waits and the newcomer gets its pid: the pidfd taken at
// accept still names the peer that ended, so the check fails.
TEST_F(PeerPidfd, PidTakenOverByAnotherProcessIsRefused) {
    const pid_t peer = start_peer(1);
    const auto accepted = accept_next();
    ASSERT_TRUE(accepted);
    const auto pinned = ipc_auth::peer_process(accepted.get());
    ASSERT_EQ(pinned.pid, peer);
    EXPECT_TRUE(ipc_auth::verify_peer_executable("_service", pinned).has_value()) << "the live peer passes";

    end_peer(peer);
    if (!pinned.pidfd) GTEST_SKIP() << "the kernel gives no pidfd of a socket's peer";
    const pid_t newcomer = start_newcomer(peer);
    if (newcomer < 0) GTEST_SKIP() << "cannot start a process with a chosen pid: " << std::strerror(errno);

    EXPECT_TRUE(ipc_auth::verify_peer_executable("_service", std::optional(peer)).has_value());
    auto refused = ipc_auth::verify_peer_executable("_service", pinned);
    end_newcomer(newcomer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), fmt::format("Failed to query peer process path from pid {}", peer));
}

// A process connecting again is pinned with the pidfd kept from its last connection. Once it
// has ended and the newcomer has its pid, the connection it left behind is refused.
TEST_F(PeerPidfd, AKeptPidfdPinsOnlyTheProcessItNames) {
    const pid_t peer = start_peer(3);
    ipc_auth::PeerPins pins;
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        const auto accepted = accept_next();
        ASSERT_TRUE(accepted);
        auto pinned = pins.pin(accepted.get());
        ASSERT_EQ(pinned.pid, peer);
        if (!pinned.pidfd) GTEST_SKIP() << "the kernel gives no pidfd of a socket's peer";
        EXPECT_TRUE(ipc_auth::verify_peer_executable("_service", pinned).has_value()) << "the live peer passes";
        pins.keep(pinned);
    }

    end_peer(peer);
    const pid_t newcomer = start_newcomer(peer);
    if (newcomer < 0) GTEST_SKIP() << "cannot start a process with a chosen pid: " << std::strerror(errno);
    const auto left_behind = accept_next();
    auto pinned = pins.pin(left_behind.get());
    auto refused = ipc_auth::verify_peer_executable("_service", pinned);
    end_newcomer(newcomer);
    EXPECT_EQ(pinned.pid, peer);
    ASSERT_FALSE(refused.has_value());
    // Kernels that give no pidfd for an ended peer fail the pin; later ones give one, and the
    // read through it fails.
    const auto& text = refused.error().text();
    EXPECT_TRUE(text.starts_with(fmt::format("Failed to pin peer process {} on ipc channel '_service': ", peer)) ||
                text == fmt::format("Failed to query peer process path from pid {}", peer))
        << text;
}

TEST(SamePath, ComponentsThenDeviceAndInode) {
    IpcTestRoot root;
    const std::string file = root.root() + "/file";
    std::ofstream(file).put('x');
    const std::string hard = root.root() + "/hard";
    fs::create_hard_link(file, hard);
    struct Case {
        std::string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"/no/such//dir/./x/", "/no/such/dir/x", true},
        {"/no/such/dir/x", "/no/such/dir/y", false},
        {"/no/such/dir/../x", "/no/such/x", false},
        {"no/such", "./no/such", false},
        {file, hard, true},
        {file, root.root() + "/./file", true},
        {file, root.root() + "/missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(ipc_auth::same_path(c.a, c.b), c.same);
    }
}

TEST(AcceptLoop, EachConnectionIsServedOnItsOwnTask) {
    IpcTestRoot root;
    ServerThread server("_plain", testing::echo_frames);
    ASSERT_TRUE(server.started().has_value());
    // An idle connection does not hold up the next one.
    auto address = unix_address(zelq_common::config::ipc_path("_plain"));
    platform::UniqueFd idle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(idle.get(), address->get(), address->length), 0);
    const auto outcome = forked_peer(zelq_common::config::ipc_path("_plain"), "next");
    EXPECT_EQ(outcome.status, kReplied);
    EXPECT_EQ(outcome.reply, "next");
}

// Connections that queue up together are each taken, though the loop waits on the listener
// before it tries another accept after taking one.
TEST(AcceptLoop, ConnectionsQueuedTogetherAreAllTaken) {
    IpcTestRoot root;
    ServerThread server("_plain", testing::echo_frames);
    ASSERT_TRUE(server.started().has_value());
    auto address = unix_address(zelq_common::config::ipc_path("_plain"));
    std::vector<platform::UniqueFd> peers;
    for (int i = 0; i < 16; ++i) {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(fd.get(), address->get(), address->length), 0);
        const auto frame = testing::frame_bytes(fmt::format("peer {}", i));
        ASSERT_EQ(::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        peers.push_back(std::move(fd));
    }
    // Answered in reverse: none of them waits on the ones before it.
    for (int i = 15; i >= 0; --i) {
        SCOPED_TRACE(i);
        const auto expected = testing::frame_bytes(fmt::format("peer {}", i));
        pollfd ready{peers[i].get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
        std::string got(expected.size(), '\0');
        ASSERT_EQ(::recv(peers[i].get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, expected);
    }
}

bool kernel_gives_peer_pidfds() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    platform::UniqueFd mine(ends[0]), theirs(ends[1]);
    auto pidfd = platform::peer_pidfd(mine.get());
    return pidfd || pidfd.error() != ENOPROTOOPT;
}

// The pidfds the process holds now.
std::size_t open_pidfds() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:[pidfd]") ++count;
    }
    return count;
}

// Each authorised peer is pinned with a pidfd; the server keeps the last one open and no more,
// whatever number of peers it served.
TEST_F(PeerChecks, ServedPeersLeaveAtMostOnePidfdOpen) {
    if (!kernel_gives_peer_pidfds()) GTEST_SKIP() << "the kernel gives no pidfd of a socket's peer";
    ServerThread server("_service", testing::echo_frames, options());
    ASSERT_TRUE(server.started().has_value());
    for (int i = 0; i < 6; ++i) {
        const auto payload = fmt::format("peer {}", i);
        EXPECT_EQ(forked_peer(service_socket(), payload).reply, payload);
    }
    // The one before the last is closed just after the last is answered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_pidfds() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(open_pidfds(), 1u);
}

// Tightens the descriptor limit to what is in use and fills it all but `spare` descriptors;
// the limit and the descriptors come back when it goes.
class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(std::size_t spare) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) ADD_FAILURE() << "getrlimit";
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(highest + 1);
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) ADD_FAILURE() << "setrlimit";
        for (;;) {
            platform::UniqueFd fd(::dup(STDERR_FILENO));
            if (!fd) break;
            filling_.push_back(std::move(fd));
        }
        for (; spare > 0 && !filling_.empty(); --spare) filling_.pop_back();
    }
    ~DescriptorsUsedUp() { release(); }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    void release() {
        ::setrlimit(RLIMIT_NOFILE, &saved_);
        filling_.clear();
    }

private:
    rlimit saved_{};
    std::vector<platform::UniqueFd> filling_;
};

// With no descriptor left, accepting fails until one is free again: each failure is followed
// by the back-off, and the error is logged once per period instead of once per attempt.
TEST(AcceptLoop, LastingAcceptFailureBacksOffAndLogsRateLimited) {
    IpcTestRoot root;
    LogCapture logs;
    platform::testing::FakeClock clock;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);

    std::mutex lock;
    std::vector<std::chrono::milliseconds> backoffs;
    AcceptLoopOptions options;
    options.clock = &clock;
    options.backoff = [&](std::chrono::milliseconds wait) -> Task<void> {
        std::lock_guard guard(lock);
        backoffs.push_back(wait);
        if (backoffs.size() == 3) ::setrlimit(RLIMIT_NOFILE, &saved);
        co_return;
    };
    ServerThread server("_plain", testing::echo_frames, options);
    ASSERT_TRUE(server.started().has_value());

    // The client's socket exists before the limit leaves no descriptor for the server's accept.
    const std::string path = zelq_common::config::ipc_path("_plain");
    auto address = unix_address(path);
    platform::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    DescriptorsUsedUp used_up(0);

    ASSERT_EQ(::connect(client.get(), address->get(), address->length), 0);
    const std::string frame = testing::frame_bytes("through");
    ASSERT_EQ(::write(client.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::string reply(frame.size(), '\0');
    std::size_t got = 0;
    while (got < reply.size()) {
        pollfd waiting{client.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 10'000), 1) << "the server never accepted";
        const ssize_t n = ::read(client.get(), reply.data() + got, reply.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(reply, frame);
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(backoffs, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(100)));
    }
    EXPECT_EQ(logs.count(Level::Error, "libquorvane::ipc",
                         "Couldn't get client: code 24, kind other, message \"Too many open files\""),
              1u);
    EXPECT_EQ(logs.count_containing("Couldn't get client"), 1u);
}

// With one descriptor left the accept takes it and nothing remains to pin the peer with: that is
// reported as what it is, once per period like the accept errors, never as a stranger.
TEST(AcceptLoop, NoDescriptorLeftForThePeerCheckIsAnAcceptError) {
    if (!kernel_gives_peer_pidfds()) GTEST_SKIP() << "the kernel gives no pidfd of a socket's peer";
    IpcTestRoot root("Quorvane");
    LogCapture logs;
    platform::testing::FakeClock clock;
    zelq_common::EventRateCounter rejections(std::chrono::seconds(5), &clock);
    std::atomic<int> backoffs{0};
    AcceptLoopOptions options;
    options.clock = &clock;
    options.unauthorized_log_rate = &rejections;
    options.backoff = [&](std::chrono::milliseconds) -> Task<void> {
        ++backoffs;
        co_return;
    };
    ServerThread server("_service", testing::echo_frames, options);
    ASSERT_TRUE(server.started().has_value());

    auto address = unix_address(service_socket());
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    DescriptorsUsedUp used_up(1);

    for (auto& client : clients) {
        ASSERT_EQ(::connect(client.get(), address->get(), address->length), 0);
        pollfd closed{client.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&closed, 1, 10'000), 1) << "the server never took the connection";
        char byte;
        EXPECT_EQ(::read(client.get(), &byte, 1), 0) << "closed without a reply";
    }
    used_up.release();

    EXPECT_EQ(forked_peer(service_socket(), "served").reply, "served");
    EXPECT_EQ(backoffs.load(), 3);
    EXPECT_EQ(logs.count(Level::Error, "libquorvane::ipc",
                         "Couldn't get client: code 24, kind other, message \"Too many open files\""),
              1u);
    EXPECT_EQ(logs.count_containing("Couldn't get client"), 1u);
    EXPECT_EQ(logs.count_containing("Rejected"), 0u);
}

TEST(ServeIpc, EndsOnlyWithTheListenerError) {
    IpcTestRoot root;
    // A directory in the socket's place of a directory that needs no repair: the bind fails.
    const std::string dir = zelq_common::config::ipc_directory(0, "_service");
    fs::create_directories(dir + "/ipc_service/inside");
    ::chmod(dir.c_str(), 0711);
    const auto error = serve_ipc("_service", testing::echo_frames);
    EXPECT_EQ(error.text(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace ipc
