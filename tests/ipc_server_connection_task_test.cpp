// The connection task of an accepted connection, between a real socket pair: what reaches the
// dispatcher on "_service" and on other channels, and what ends the connection.

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "libs/platform/testing/fake_peer_credentials.hpp"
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
constexpr std::size_t kClose = 7;
constexpr std::size_t kSyncConfig = 18;

// The task serving one end of a socket pair; the test talks through the other end.
class TaskUnderTest {
public:
    explicit TaskUnderTest(std::string postfix) {
        auto [served, client] = testing::unix_socket_pair(runtime_.executor());
        client_.emplace(std::move(client));
        boost::asio::co_spawn(runtime_.context(),
                              run(IpcConnection(std::move(served)), std::move(postfix), dispatcher_, ended_),
                              boost::asio::detached);
    }

    template <class T>
    T run_client(Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    Result<void> send_text(std::string_view text) {
        return run_client(client_->send_frame(text));
    }
    Result<void> send(const Data& value) { return run_client(client_->send(value)); }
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
    static Task<void> run(IpcConnection connection, std::string postfix, TestDispatcher& dispatcher, bool& ended) {
        co_await handle_ipc_connection(std::move(connection), std::move(postfix), dispatcher);
        ended = true;
    }

    zelq_common::runtime::Runtime runtime_;
    TestDispatcher dispatcher_;
    std::optional<IpcConnection> client_;
    bool ended_ = false;
};

bool is_sync_config(const Result<std::optional<Data>>& reply, bool with_pair) {
    if (!reply || !*reply) return false;
    const auto* sync = std::get_if<data::SyncConfig>(&**reply);
    return sync != nullptr && (sync->value != nullptr) == with_pair;
}

TEST(ServiceConnectionTask, TwoSyncConfigsInARowAreAnsweredInOrder) {
    LogCapture logs;
    TaskUnderTest task("_service");
    const ConfigPair pair = testing::sample_config_pair();
    ASSERT_TRUE(task.send(Data{data::SyncConfig{std::make_unique<ConfigPair>(pair)}}).has_value());
    ASSERT_TRUE(task.send(Data{data::SyncConfig{}}).has_value());

    EXPECT_TRUE(is_sync_config(task.reply(), false));
    auto second = task.reply();
    ASSERT_TRUE(is_sync_config(second, true));
    EXPECT_EQ(*std::get<data::SyncConfig>(**second).value, pair);
    EXPECT_EQ(task.dispatcher().received(), (std::vector<std::size_t>{kSyncConfig, kSyncConfig}));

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

TEST(OtherChannelConnectionTask, LargeAnnouncementKeepsTheCodecsLimit) {
    for (const char* postfix : {"", "_uinput_1"}) {
        SCOPED_TRACE(postfix);
        LogCapture logs;
        TaskUnderTest task(postfix);
        task.send_raw(huge_frame_start());
        task.settle();
        EXPECT_FALSE(task.ended()) << "waits for the rest of the frame";
        EXPECT_TRUE(logs.records().empty());
    }
}

TEST(OtherChannelConnectionTask, UndecodableFramesAreSkippedAndEveryVariantDispatched) {
    for (const char* postfix : {"", "_uinput_1", "_service2"}) {
        SCOPED_TRACE(postfix);
        TaskUnderTest task(postfix);
        ASSERT_TRUE(task.send_text("not json").has_value());
        ASSERT_TRUE(task.send_text(R"({"t":"Close"})").has_value());
        ASSERT_TRUE(task.send(Data{data::SyncConfig{}}).has_value());
        EXPECT_TRUE(is_sync_config(task.reply(), true));
        EXPECT_EQ(task.dispatcher().received(), (std::vector<std::size_t>{kClose, kSyncConfig}));
        EXPECT_FALSE(task.ended());
    }
}

}  // namespace
}  // namespace ipc
