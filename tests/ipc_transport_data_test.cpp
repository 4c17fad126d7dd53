// Whole Data values over an IpcConnection: which frame texts are received as which value or
// as nothing, the text a send puts on the wire, and time-outs at the value level.

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/connection.hpp"
#include "tests/ipc_test_support.hpp"

namespace ipc {
namespace {

using testing::frame_bytes;

// Drives a real IpcConnection over one end of a socket pair: raw frames go in at the peer end, and
// what comes out is reduced to a variant index, to nothing, or to an error text. Text that is no
// known value must count as a successful receive of nothing, while time-outs and a closed peer are
// errors. The indexes here are positions in the Data variant, so an alternative inserted before
// one of them shifts its number.
constexpr std::size_t kClose = 7;
constexpr std::size_t kTest = 17;
constexpr std::size_t kSyncConfig = 18;
constexpr std::size_t kHasNoActiveConns = 57;

// A socket pair whose receives report the variant index, "nothing" as none, or the error.
class DataPair : public testing::SocketPair {
public:
    // Keeps three outcomes apart: ok without an index is a frame received as nothing, ok with an
    // index is a value, and not ok carries the error text.
    struct Received {
        bool ok = false;
        std::optional<std::size_t> index;
        std::string error;
    };
    Received receive(std::optional<std::uint64_t> timeout_ms = std::nullopt) {
        // The test is for presence, not for the number, so a limit of 0 still goes to
        // next_timeout.
        auto got = run(timeout_ms ? connection->next_timeout(*timeout_ms) : connection->next());
        if (!got) return {false, std::nullopt, got.error().text()};
        if (!*got) return {true, std::nullopt, ""};
        return {true, (*got)->index(), ""};
    }
};

TEST(IpcConnectionData, FrameTextsAndWhatTheyAreReceivedAs) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> index;  // none: received as nothing
    };
    // Closed list of accepted shapes: null content may be written or left out when the variant
    // does without it, so {"t":"HasNoActiveConns"} gives 57, while ChatMessage without content
    // gives nothing.
    const std::vector<Case> cases = {
        {"empty payload", "", std::nullopt},
        {"not UTF-8", "{\"t\":\"Close\xff\"}", std::nullopt},
        {"Close, tag only", R"({"t":"Close"})", kClose},
        {"Close, null content first", R"({"c":null,"t":"Close"})", kClose},
        {"Close, array form", R"(["Close",null])", kClose},
        {"optional content left out", R"({"t":"HasNoActiveConns"})", kHasNoActiveConns},
        {"required content left out", R"({"t":"ChatMessage"})", std::nullopt},
        {"tag twice", R"({"t":"Close","t":"Close"})", std::nullopt},
        {"other member skipped", R"({"t":"Close","x":1})", kClose},
        {"no tag", R"({"c":null})", std::nullopt},
        {"unknown variant", R"({"t":"Closed"})", std::nullopt},
        {"tag in another case", R"({"t":"close"})", std::nullopt},
        {"array of one", R"(["Close"])", std::nullopt},
        {"array of three", R"(["Close",null,1])", std::nullopt},
        {"a string", R"("Close")", std::nullopt},
        {"null", "null", std::nullopt},
        {"trailing line feed", "{\"t\":\"Close\"}\n", kClose},
        {"white space around", " \t\r\n{\"t\":\"Close\"}\r\n\t ", kClose},
        {"trailing junk", R"({"t":"Close"}x)", std::nullopt},
        {"two values", R"({"t":"Close"}{"t":"Close"})", std::nullopt},
        {"not JSON", "hello", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataPair pair;
        // Both frames are in the socket before the first receive, so a receive that took too many
        // or too few bytes would spoil the Test frame behind it.
        pair.write(frame_bytes(c.text) + frame_bytes(R"({"t":"Test"})"));
        const auto first = pair.receive();
        ASSERT_TRUE(first.ok) << first.error;
        EXPECT_EQ(first.index, c.index);
        // The connection goes on with the next frame either way.
        const auto second = pair.receive();
        ASSERT_TRUE(second.ok) << second.error;
        EXPECT_EQ(second.index, kTest);
    }
}

TEST(IpcConnectionData, SendWritesOneFrameOfTheValuesText) {
    DataPair pair;
    // An empty SyncConfig is sent with its null content written out, although the reader also
    // takes some variants without that member.
    ASSERT_TRUE(pair.run(pair.connection->send(Data{data::SyncConfig{}})).has_value());
    EXPECT_EQ(pair.read_frame(), R"({"t":"SyncConfig","c":null})");
}

TEST(IpcConnectionData, ValuesRoundTripBetweenTwoConnections) {
    DataPair pair;
    UnixSocket far(pair.runtime.executor());
    // release() gives up the descriptor, leaving the new socket as its one owner; otherwise both
    // would close it.
    far.assign(boost::asio::local::stream_protocol(), pair.peer.release());
    IpcConnection other(std::move(far));

    // The received value holds a ConfigPair of its own, so the comparison below passes only if
    // equality looks at the pointed-to contents and not at the addresses.
    const Data pushed{data::SyncConfig{std::make_unique<ConfigPair>(testing::sample_config_pair())}};
    ASSERT_TRUE(pair.run(other.send(pushed)).has_value());
    auto got = pair.run(pair.connection->next());
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, pushed);
}

TEST(IpcConnectionData, ValueArrivingAfterTimeOutIsReceivedNext) {
    DataPair pair;
    const std::string frame = frame_bytes(R"({"t":"SyncConfig","c":null})");
    // Five bytes cannot complete a frame whose text alone has 27, so the first receive has to run
    // out of time with part of the frame taken in.
    pair.write(frame.substr(0, 5));
    const auto timed_out = pair.receive(20);
    EXPECT_FALSE(timed_out.ok);
    EXPECT_EQ(timed_out.error, "deadline has elapsed");
    pair.write(frame.substr(5));
    // The rest is already in the socket, and a limit of 0 still yields it. The value comes out
    // whole only if the time-out above lost none of the first five bytes.
    const auto late = pair.receive(0);
    ASSERT_TRUE(late.ok) << late.error;
    EXPECT_EQ(late.index, kSyncConfig);
}

TEST(IpcConnectionData, PeerClosingEndsReceivesWithItsError) {
    DataPair pair;
    // The literal is split because a hex escape runs on over hex digits, and a, b and c are such
    // digits. These four bytes begin a frame that never completes.
    pair.write(frame_bytes(R"({"t":"Close"})") + std::string("\x28" "abc"));
    pair.peer.reset();
    EXPECT_EQ(pair.receive().index, kClose);
    EXPECT_EQ(pair.receive().error, "bytes remaining on stream");
}

}  // namespace
}  // namespace ipc
