// The connection task of an accepted connection, between a real socket pair: what reaches the
// dispatcher on "_service" and on other channels, and what ends the connection.

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "libs/platform/testing/fake_peer_credentials.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/bytes_codec.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "src/ipc/server.hpp"
#include "tests/ipc_test_support.hpp"

namespace ipc {
namespace {

using testing::frame_bytes;
using testing::TestDispatcher;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;

constexpr std::string_view kIpc = "libquorvane::ipc";
// Position of each message kind as TestDispatcher::received() reports it, and the number the
// rejection warning prints: a refused Close is logged as Discriminant(7). Reordering the message
// kinds changes both these constants and the literal numbers used in the tests below.
constexpr std::size_t kClose = 7;
constexpr std::size_t kSyncConfig = 18;

// The task serving one end of a socket pair; the test talks through the other end.
class TaskUnderTest {
public:
    explicit TaskUnderTest(std::string postfix) {
        auto [served, client] = testing::unix_socket_pair(runtime_.executor());
        client_.emplace(std::move(client));
        // The task runs on the same runtime as the client end, so it gets its turns while
        // run_client() or settle() drives that runtime. It holds references to dispatcher_ and
        // ended_, so this object must stay where it was built for as long as the task exists.
        boost::asio::co_spawn(runtime_.context(),
                              run(IpcConnection(std::move(served)), std::move(postfix), dispatcher_, ended_),
                              boost::asio::detached);
    }

    template <class T>
    T run_client(Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    // Frames the text as it stands without checking that it decodes, which lets a test send a
    // well-framed but meaningless body.
    Result<void> send_text(std::string_view text) {
        return run_client(client_->send_frame(text));
    }
    Result<void> send(const Data& value) { return run_client(client_->send(value)); }
    // Goes past the connection's framing to write straight to the socket, for frames that are
    // announced but never completed. A short write throws, so this suits small inputs only;
    // MSG_NOSIGNAL turns a closed far end into an error instead of a SIGPIPE that would kill the
    // test run.
    void send_raw(std::string_view bytes) {
        if (::send(client_->native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send");
    }
    // The next reply, or the error that ends the receive.
    Result<std::optional<Data>> reply() { return run_client(client_->next()); }
    // Lets the task run until it waits again.
    void settle() { runtime_.block_on(zelq_common::sleep(0.01f)); }

    bool ended() const { return ended_; }
    const TestDispatcher& dispatcher() const { return dispatcher_; }
    void close_client() { client_.reset(); }

private:
    // Static, with everything passed as parameters, so the connection and postfix live in the
    // coroutine's own frame. The flag is set only after the handler returns normally; a handler
    // that throws leaves it false.
    static Task<void> run(IpcConnection connection, std::string postfix, TestDispatcher& dispatcher, bool& ended) {
        co_await handle_ipc_connection(std::move(connection), std::move(postfix), dispatcher);
        ended = true;
    }

    // Declared first and so destroyed last: client_ is built on this runtime's executor and must
    // go before it.
    zelq_common::runtime::Runtime runtime_;
    TestDispatcher dispatcher_;
    std::optional<IpcConnection> client_;
    bool ended_ = false;
};

void settle_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// An error, an ended stream and a message of another kind all give false. A SyncConfig with a null
// value is a request or a plain acknowledgement, one with a value carries the pair; with_pair
// picks which is expected.
bool is_sync_config(const Result<std::optional<Data>>& reply, bool with_pair) {
    if (!reply || !*reply) return false;
    const auto* sync = std::get_if<data::SyncConfig>(&**reply);
    return sync != nullptr && (sync->value != nullptr) == with_pair;
}

TEST(ServiceConnectionTask, TwoSyncConfigsInARowAreAnsweredInOrder) {
    LogCapture logs;
    TaskUnderTest task("_service");
    const ConfigPair pair = testing::sample_config_pair();
    // The first message stores a pair and the second, empty one asks for it. Both are sent before
    // any reply is read, so the differing replies below, first without and then with the pair,
    // prove the order.
    ASSERT_TRUE(task.send(Data{data::SyncConfig{std::make_unique<ConfigPair>(pair)}}).has_value());
    ASSERT_TRUE(task.send(Data{data::SyncConfig{}}).has_value());

    EXPECT_TRUE(is_sync_config(task.reply(), false));
    auto second = task.reply();
    ASSERT_TRUE(is_sync_config(second, true));
    EXPECT_EQ(*std::get<data::SyncConfig>(**second).value, pair);
    EXPECT_EQ(task.dispatcher().received(), (std::vector<std::size_t>{kSyncConfig, kSyncConfig}));

    // The task notices the closed peer only when it runs again, hence settle() before ended() is
    // read.
    task.close_client();
    task.settle();
    EXPECT_TRUE(task.ended());
    EXPECT_TRUE(logs.contains(Level::Trace, kIpc, "ipc '_service' connection closed: reset by the peer"));
}

TEST(ServiceConnectionTask, OtherVariantIsRejectedWithItsIndex) {
    struct Case {
        const char* text;
        std::size_t index;
    };
    // The last case uses the array form, name then content, instead of the "t"/"c" object; it too
    // must decode far enough to be named by its index.
    for (const Case& c : {Case{R"({"t":"Close"})", kClose}, Case{R"({"t":"Options","c":{"a":"b"}})", 11},
                          Case{R"(["ChatMessage",{"text":"hi"}])", 1}}) {
        SCOPED_TRACE(c.text);
        LogCapture logs;
        TaskUnderTest task("_service");
        ASSERT_TRUE(task.send_text(c.text).has_value());
        auto reply = task.reply();
        ASSERT_FALSE(reply.has_value()) << "no reply, the connection ends";
        EXPECT_EQ(reply.error().text(), "reset by the peer");
        EXPECT_TRUE(task.ended());
        EXPECT_TRUE(task.dispatcher().received().empty());
        EXPECT_TRUE(logs.contains(Level::Warn, kIpc,
                                  "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                                  "data_kind=Discriminant(" +
                                      std::to_string(c.index) + "), peer_uid=Some(0)"));
    }
}

TEST(ServiceConnectionTask, RejectionShowsAnUnreadablePeerUidAsNone) {
    LogCapture logs;
    // Put in place before the connection exists, so that the uid is already unreadable whenever
    // the task asks for it.
    platform::testing::FakePeerCredentials credentials;
    credentials.set_uid(std::nullopt);
    TaskUnderTest task("_service");
    ASSERT_TRUE(task.send_text(R"({"t":"Close"})").has_value());
    EXPECT_FALSE(task.reply().has_value());
    EXPECT_TRUE(logs.contains(Level::Warn, kIpc,
                              "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                              "data_kind=Discriminant(7), peer_uid=None"));
}

TEST(ServiceConnectionTask, UndecodableFrameEndsTheConnectionSilently) {
    // Three ways to fail: text that is not JSON, an empty body, and a known kind with content of
    // the wrong shape. Unlike a refused message kind, none of them leaves a log record.
    for (const char* text : {"not json", "", R"({"t":"SyncConfig","c":[1]})"}) {
        SCOPED_TRACE(text);
        LogCapture logs;
        TaskUnderTest task("_service");
        ASSERT_TRUE(task.send_text(text).has_value());
        auto reply = task.reply();
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().text(), "reset by the peer");
        EXPECT_TRUE(task.ended());
        EXPECT_TRUE(logs.records().empty());
    }
}

// The header of a frame of 2^30 - 1 bytes and a little of its body.
std::string huge_frame_start() {
    auto header = zelq_common::bytes_codec::frame_header(zelq_common::bytes_codec::kMaxPayloadLength);
    return std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + std::string(100, 'x');
}

TEST(ServiceConnectionTask, FrameOverSixteenMebibytesIsRefusedOnItsHeader) {
    LogCapture logs;
    TaskUnderTest task("_service");
    // Only 100 bytes of the body ever arrive, so a task that waited for the whole frame before
    // judging it would leave reply() waiting forever.
    task.send_raw(huge_frame_start());
    auto reply = task.reply();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text(), "reset by the peer");
    EXPECT_TRUE(task.ended());
    EXPECT_TRUE(task.dispatcher().received().empty());
    EXPECT_TRUE(logs.contains(Level::Warn, kIpc,
                              "Rejected oversized frame on protected _service IPC channel: postfix=_service, "
                              "err=Too big packet: 1073741823 bytes announced, at most 16777216 taken"));
}

// False once the far end has closed.
bool send_all(int fd, std::string_view bytes) {
    // A send may take only part of the bytes, so the loop drops what was taken and goes on. On a
    // blocking socket it waits while the buffer is full; true therefore means that the far end has
    // read all but what the buffer still holds.
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Authorised peers, each within the frame limit, sending most of a large frame: together they
// hold no more than the channel's budget, every frame that would pass it closes its connection
// with the log line, and the channel goes on serving, large frames again once the holders go.
TEST(ServiceConnectionTask, UnfinishedFramesOfAllConnectionsShareOneBudget) {
    testing::IpcTestRoot root("Quorvane");
    LogCapture logs;
    // Outlives the server, which is declared after it and works on it through connection_tasks().
    TestDispatcher dispatcher;
    testing::ServerThread server("_service", connection_tasks(dispatcher));
    ASSERT_TRUE(server.started().has_value());
    const std::string socket = zelq_common::config::ipc_path("_service");
    auto address = unix_address(socket);

    constexpr std::size_t kMiB = 1 << 20;
    // Under the 16 MiB limit for a single frame, so a refusal here can come only from the shared
    // budget.
    constexpr std::size_t kFrame = 15 * kMiB;
    const auto header = zelq_common::bytes_codec::frame_header(kFrame);
    // Announces 15 MiB but carries 14, so the frame stays unfinished and its connection keeps its
    // share of the budget.
    const std::string most =
        std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + std::string(kFrame - kMiB, 'x');
    // Taken after the 14 MiB test string is built, so that string does not count as growth of the
    // server, which runs in this same process.
    const long before = testing::resident_kib(::getpid());

    std::vector<platform::UniqueFd> holders;
    int closed = 0;
    // The budget counts announced sizes, not bytes received: four frames hold 4 * 15728640 =
    // 62914560 bytes, and a fifth would make 75 MiB against 64. The other 16 attempts are refused
    // with the same held figure, because the holders stay open throughout.
    for (int i = 0; i < 20; ++i) {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(fd.get(), address->get(), address->length), 0);
        // The body is far larger than a socket buffer, so a refused connection shows up as a
        // failed send partway through.
        if (send_all(fd.get(), most)) {
            holders.push_back(std::move(fd));
        } else {
            ++closed;
        }
    }
    const long grown = testing::resident_kib(::getpid()) - before;
    EXPECT_EQ(holders.size(), 4u) << "four frames of 15 MiB fit in 64 MiB";
    EXPECT_EQ(closed, 16);
    EXPECT_LT(grown, static_cast<long>((64 + 24) * 1024)) << "KiB, against some 300 MiB without the budget";
    EXPECT_EQ(logs.count(Level::Warn, kIpc,
                         "Rejected oversized frame on protected _service IPC channel: postfix=_service, err=frame of "
                         "15728640 bytes would pass the 67108864-byte budget of unfinished frames, 62914560 held"),
              16u);
    const auto small = testing::forked_peer(socket, R"({"t":"SyncConfig","c":null})");
    EXPECT_EQ(small.status, 0) << "served while the budget is taken";

    // Closing the sockets in mid-frame ends the four connections, each with the log line awaited
    // below.
    holders.clear();
    constexpr std::string_view kHolderGone = "' connection closed: bytes remaining on stream";
    // Bounded, so a holder that is never let go fails here instead of hanging the run.
    for (int i = 0; i < 6000 && logs.count_containing(kHolderGone) < 4; ++i) settle_briefly();
    ASSERT_GE(logs.count_containing(kHolderGone), 4u) << "the holders' connections ended";
    ConfigPair large = testing::sample_config_pair();
    // About 14 MiB once encoded: within the single-frame limit, but more than the 4 MiB left free
    // while the holders were connected, so it can succeed only if their shares were returned.
    large.second.options["large"] = std::string(kFrame - kMiB, 'y');
    const auto pushed = testing::forked_peer(socket, encode_data(Data{data::SyncConfig{std::make_unique<ConfigPair>(large)}}));
    EXPECT_EQ(pushed.status, 0) << "the holders gave the budget back";
    EXPECT_EQ(dispatcher.stored(), large);
}

TEST(OtherChannelConnectionTask, LargeAnnouncementKeepsTheCodecsLimit) {
    for (const char* postfix : {"", "_uinput_1"}) {
        SCOPED_TRACE(postfix);
        LogCapture logs;
        TaskUnderTest task(postfix);
        task.send_raw(huge_frame_start());
        // No reply will come for an unfinished frame, so the test gives the task time to run
        // instead of waiting on reply().
        task.settle();
        EXPECT_FALSE(task.ended()) << "waits for the rest of the frame";
        EXPECT_TRUE(logs.records().empty());
    }
}

TEST(OtherChannelConnectionTask, UndecodableFramesAreSkippedAndEveryVariantDispatched) {
    // "_service2" shows that the strict rules apply to the exact postfix, not to whatever begins
    // with it.
    for (const char* postfix : {"", "_uinput_1", "_service2"}) {
        SCOPED_TRACE(postfix);
        TaskUnderTest task(postfix);
        ASSERT_TRUE(task.send_text("not json").has_value());
        ASSERT_TRUE(task.send_text(R"({"t":"Close"})").has_value());
        ASSERT_TRUE(task.send(Data{data::SyncConfig{}}).has_value());
        // The first reply to arrive belongs to the SyncConfig: the undecodable frame and the Close
        // before it produce none. Nothing was stored beforehand, yet TestDispatcher answers with a
        // pair.
        EXPECT_TRUE(is_sync_config(task.reply(), true));
        EXPECT_EQ(task.dispatcher().received(), (std::vector<std::size_t>{kClose, kSyncConfig}));
        EXPECT_FALSE(task.ended());
    }
}

}  // namespace
}  // namespace ipc
