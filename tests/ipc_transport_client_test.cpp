// The IPC client connect: which socket a postfix names, failures that come at once, the
// path-length limit and the time-out.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/client.hpp"
#include "tests/ipc_test_support.hpp"

namespace ipc {
namespace {

using platform::UniqueFd;
using testing::IpcTestRoot;
using zelq_common::ErrorKind;

// A raw listening socket at `path` with the given backlog.
UniqueFd raw_listener(const std::string& path, int backlog = 16) {
    // A fresh root holds just tmp, so the per-channel directory has to be made before the bind.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto address = unix_address(path);
    if (!address) throw std::runtime_error(address.error().text());
    // Non-blocking, so that accepts_one reports an empty queue at once instead of hanging the
    // test.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::bind(fd.get(), address->get(), address->length) != 0 || ::listen(fd.get(), backlog) != 0)
        throw std::runtime_error("bind");
    return fd;
}

// The kernel completes a Unix connect as soon as it is queued, so a client can finish first and
// its connection is still found here. The accepted end closes on return.
bool accepts_one(const UniqueFd& listener) {
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(accepted);
}

// The outcome of a connect, without the connection.
std::optional<zelq_common::Error> connect_error(Task<Result<IpcConnection>> attempt) {
    // The task is handed over as a parameter so that it lives in the coroutine frame. A successful
    // connection is a local there and closes when the coroutine returns, leaving no value to mean
    // success.
    return zelq_common::runtime::block_on([](Task<Result<IpcConnection>> attempt) -> Task<std::optional<zelq_common::Error>> {
        auto connection = co_await std::move(attempt);
        if (connection) co_return std::nullopt;
        co_return connection.error();
    }(std::move(attempt)));
}

// The last case shows that "_service" is matched as a whole: "_service2" merely begins with it and
// lands in the per-user directory.
TEST(IpcConnect, PostfixNamesTheChannelSocket) {
    IpcTestRoot root;
    const std::string app = root.app_name();
    struct Case {
        std::string postfix;
        std::string path;
    };
    // The tests run as root: the per-user directory is the one of user 0.
    const std::vector<Case> cases = {
        {"", root.tmp() + "/" + app + "-0/ipc"},
        {"_uinput_1", root.tmp() + "/" + app + "-service/ipc_uinput_1"},
        {"_service", root.tmp() + "/" + app + "-service/ipc_service"},
        {"_service2", root.tmp() + "/" + app + "-0/ipc_service2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.postfix);
        EXPECT_EQ(zelq_common::config::ipc_path(c.postfix), c.path);
        // Checking the path text alone would not show that connect uses it, so a listener at the
        // expected path must also receive the connection.
        const UniqueFd listener = raw_listener(c.path);
        EXPECT_EQ(connect_error(connect(1000, c.postfix)), std::nullopt);
        EXPECT_TRUE(accepts_one(listener));
    }
}

TEST(IpcConnect, MissingSocketFailsAtOnceWhateverTheTimeOut) {
    IpcTestRoot root;
    // With the largest time-out, a client that kept retrying a missing socket would hang here
    // rather than fail.
    auto error = connect_error(connect_path_with_timeout(std::numeric_limits<std::uint64_t>::max(), root.tmp() + "/none"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::NotFound);
    EXPECT_EQ(error->text(), "No such file or directory (os error 2)");
}

TEST(IpcConnect, SocketThatDoesNotListenRefuses) {
    IpcTestRoot root;
    const std::string path = root.tmp() + "/bound";
    // The socket is bound but listen() is never called, so the file exists and the connect gets
    // past the lookup to be refused.
    auto address = unix_address(path);
    UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(bound.get(), address->get(), address->length), 0);
    auto error = connect_error(connect_path_with_timeout(1000, path));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text(), "Connection refused (os error 111)");
}

TEST(IpcConnect, PathOf103BytesConnectsAnd104Fails) {
    IpcTestRoot root;
    const std::string prefix = root.tmp() + "/";
    // Pads the name to exactly 103 bytes: a 40-byte prefix gets 63 letters. The prefix must be
    // shorter than 103, or the unsigned subtraction would wrap.
    const std::string fits = prefix + std::string(103 - prefix.size(), 's');
    ASSERT_EQ(fits.size(), 103u);
    const UniqueFd listener = raw_listener(fits);
    EXPECT_EQ(connect_error(connect_path_with_timeout(1000, fits)), std::nullopt);
    EXPECT_TRUE(accepts_one(listener));

    // One path is a byte too long, the other short but with a NUL inside; the explicit length of 3
    // keeps the bytes after the NUL in the string.
    for (const std::string& bad : {fits + "s", prefix + std::string("a\0b", 3)}) {
        auto error = connect_error(connect_path_with_timeout(1000, bad));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), ErrorKind::InvalidInput);
    }
}

TEST(IpcConnect, FullListenQueueEndsWithTheDeadline) {
    IpcTestRoot root;
    const std::string path = root.tmp() + "/busy";
    // Linux still queues a connection with a backlog of 0, so the loop below fills the queue until
    // the kernel refuses instead of assuming a count.
    const UniqueFd listener = raw_listener(path, 0);
    auto address = unix_address(path);
    std::vector<UniqueFd> queued;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), address->get(), address->length) != 0) {
            // A non-blocking connect to a Unix socket with a full queue gives EAGAIN; another
            // error would mean the set-up failed for a different reason.
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        queued.push_back(std::move(fd));
    }
    // Nothing accepts in the meantime, so the queue stays full and the deadline is the one way
    // out.
    auto error = connect_error(connect_path_with_timeout(30, path));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::TimedOut);
    EXPECT_EQ(error->text(), "deadline has elapsed");
}

}  // namespace
}  // namespace ipc
