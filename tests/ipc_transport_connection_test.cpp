// IpcConnection framing over a real socket pair: whole frames both ways, the end of stream,
// time-outs that lose nothing, and sends that stop early.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/connection.hpp"
#include "tests/ipc_test_support.hpp"

namespace ipc {
namespace {

using testing::frame_bytes;
using zelq_common::ErrorKind;

using testing::SocketPair;

// A failure becomes a text that matches no expected payload, so a comparison reports it instead of
// reading a missing value.
std::string text_of(const Result<BytesMut>& frame) { return frame ? std::string(frame->view()) : "<error>"; }

// 7 and 26 share no factor, so the text runs through all 26 letters before repeating: a, h, o, v,
// c and so on. A lost or shifted byte therefore changes the comparison, which a run of one letter
// would hide.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i * 7 % 26);
    return out;
}

TEST(IpcConnectionFrames, PayloadsOfEveryHeaderSizeTravelWholeBothWays) {
    // The sizes sit on both sides of the header steps, as the length is shifted left by two: 63
    // gives 252 and fits one byte, 64 gives 256 and needs two, 16383 gives 65532 and still fits
    // two, 16384 gives 65536 and needs three.
    for (const std::size_t size : {0u, 1u, 63u, 64u, 16383u, 16384u, 300000u}) {
        SCOPED_TRACE(size);
        SocketPair pair;
        const std::string payload = pattern(size);

        // Bigger than the socket's buffer for the largest size, so both ends must take turns.
        std::thread writer([&] { pair.write(frame_bytes(payload)); });
        auto received = pair.run(pair.connection->next_frame());
        writer.join();
        ASSERT_TRUE(received.has_value()) << received.error().text();
        EXPECT_EQ(received->view(), payload);

        std::string seen;
        // Reads a fixed number of raw bytes rather than a decoded frame, so the header the
        // connection writes is compared too.
        std::thread reader([&] { seen = pair.read_exact(frame_bytes(payload).size()); });
        auto sent = pair.run(pair.connection->send_frame(payload));
        reader.join();
        ASSERT_TRUE(sent.has_value()) << sent.error().text();
        EXPECT_EQ(seen, frame_bytes(payload));
    }
}

TEST(IpcConnectionFrames, EndOfStreamBetweenAndInsideFrames) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> first_frame;
        std::string error;
    };
    // The byte 0x28 is 40: its low bits are 0, so it is a whole header, and 40 >> 2 announces 10
    // bytes. In 0x01 the low bits are 1, so a second header byte is due. The literal is split
    // before "abc" because those letters would be read as part of the hex escape.
    const Case cases[] = {
        {"nothing sent", "", std::nullopt, "reset by the peer"},
        // The header is taken off the buffer once complete, so nothing is left over.
        {"header alone", std::string(1, '\x28'), std::nullopt, "reset by the peer"},
        {"header and part of the payload", "\x28" "abc", std::nullopt, "bytes remaining on stream"},
        {"first byte of a two-byte header", std::string(1, '\x01'), std::nullopt, "bytes remaining on stream"},
        {"one whole frame", frame_bytes("abc"), "abc", "reset by the peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.write(c.bytes);
        pair.close_peer();
        if (c.first_frame) {
            EXPECT_EQ(text_of(pair.run(pair.connection->next_frame())), *c.first_frame);
        }
        // Asked twice, because the end has to be reported the same way again and not turn into a
        // wait or another error.
        for (int again = 0; again < 2; ++again) {
            auto ended = pair.run(pair.connection->next_frame());
            ASSERT_FALSE(ended.has_value());
            EXPECT_EQ(ended.error().text(), c.error);
        }
    }
}

TEST(IpcConnectionFrames, TimeOutKeepsPartlyReadFrame) {
    SocketPair pair;
    const std::string frame = frame_bytes(pattern(100));
    // The frame has 102 bytes, 2 of header and 100 of payload, so the first 40 bring the complete
    // header and 38 bytes of payload. The time-out has to keep both, or the remaining 62 bytes
    // would be taken for the start of a new frame.
    pair.write(frame.substr(0, 40));

    auto timed_out = pair.run(pair.connection->next_frame_timeout(20));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(timed_out.error().text(), "deadline has elapsed");

    pair.write(frame.substr(40));
    EXPECT_EQ(text_of(pair.run(pair.connection->next_frame())), pattern(100));
}

TEST(IpcConnectionFrames, FrameArrivingAfterTimeOutIsReceivedNext) {
    SocketPair pair;
    // Here the time-out strikes before a single byte has come, unlike the test above, and the
    // connection must still be usable.
    auto timed_out = pair.run(pair.connection->next_frame_timeout(20));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().text(), "deadline has elapsed");

    pair.write(frame_bytes("late"));
    // The largest time-out does not overflow the clock.
    EXPECT_EQ(text_of(pair.run(pair.connection->next_frame_timeout(std::numeric_limits<std::uint64_t>::max()))),
              "late");
}

TEST(IpcConnectionFrames, BufferedFrameWinsOverZeroTimeOut) {
    SocketPair pair;
    // One write carries both frames, so the read that finds the first can bring the second into
    // the buffer. The second must then be delivered although no time is allowed and the peer has
    // gone.
    pair.write(frame_bytes("first") + frame_bytes("second"));
    EXPECT_EQ(text_of(pair.run(pair.connection->next_frame())), "first");
    pair.close_peer();
    EXPECT_EQ(text_of(pair.run(pair.connection->next_frame_timeout(0))), "second");
}

// After a send the receive waits for the socket before reading it: a frame the peer wrote
// before that send is still found at once (the bound only ends a receive that missed it), and
// with a time-out of zero too.
TEST(IpcConnectionFrames, FrameWrittenBeforeASendIsReceivedAfterIt) {
    SocketPair pair;
    pair.write(frame_bytes("early"));
    ASSERT_TRUE(pair.run(pair.connection->send_frame(std::string_view("request"))).has_value());
    EXPECT_EQ(text_of(pair.run(zelq_common::timeout(10'000, pair.connection->next_frame()))), "early");
    // The far end reads the request last, which shows that receiving the early frame did not
    // depend on the peer answering or reading first.
    EXPECT_EQ(pair.read_frame(), "request");

    pair.write(frame_bytes("ready"));
    ASSERT_TRUE(pair.run(pair.connection->send_frame(std::string_view("again"))).has_value());
    EXPECT_EQ(text_of(pair.run(pair.connection->next_frame_timeout(0))), "ready");
}

TEST(IpcConnectionFrames, SendStoppedBySocketFullKeepsFramesWholeAndInOrder) {
    SocketPair pair;
    const std::string big = pattern(65536);
    int sent_whole = 0;
    bool stopped = false;
    // Nobody reads the far end, so the socket fills after some frames and a send runs into its
    // time-out. How many fit depends on the system, hence the count.
    while (!stopped) {
        auto sent = pair.run(zelq_common::timeout(20, pair.connection->send_frame(big)));
        if (sent) {
            ++sent_whole;
        } else {
            EXPECT_EQ(sent.error().text(), "deadline has elapsed");
            stopped = true;
        }
    }

    std::vector<std::string> frames;
    std::thread reader([&] {
        // Two more than the completed sends: the frame whose send was stopped and the tail. With 3
        // whole sends the reader expects 5 frames, 4 large ones and "tail".
        for (int i = 0; i < sent_whole + 2; ++i) frames.push_back(pair.read_frame());
    });
    // The rest of the stopped frame has to go out before the tail, or the reader would take the
    // tail's bytes for payload. The reader must already be running, since the socket is still
    // full.
    auto tail = pair.run(pair.connection->send_frame(std::string_view("tail")));
    reader.join();
    ASSERT_TRUE(tail.has_value()) << tail.error().text();

    ASSERT_EQ(frames.size(), static_cast<std::size_t>(sent_whole + 2));
    for (int i = 0; i < sent_whole + 1; ++i) EXPECT_EQ(frames[i], big) << i;
    EXPECT_EQ(frames.back(), "tail");
}

TEST(IpcConnectionFrames, FrameOverTheLimitFailsOnItsHeaderAlone) {
    SocketPair pair;
    pair.connection->set_max_frame_length(1000);
    // A frame of exactly the limit is still taken; the next one is a single byte longer.
    pair.write(frame_bytes(pattern(1000)));
    EXPECT_EQ(text_of(pair.run(pair.connection->next_frame())), pattern(1000));

    // Only the header: the receive must not wait for a body it would refuse anyway.
    pair.write(frame_bytes(pattern(1001)).substr(0, 2));
    // The bound ends the test if the receive does wait for the body, and that would show as
    // TimedOut instead of InvalidData.
    auto refused = pair.run(pair.connection->next_frame_timeout(10'000));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(refused.error().text(), "Too big packet: 1001 bytes announced, at most 1000 taken");
}

// Frames past the first buffer's size hold their length of a shared budget while unfinished: the
// one that would pass it fails on its header, a frame that fits the buffer never asks, and a
// finished frame gives its part back.
TEST(IpcConnectionFrames, UnfinishedFramesShareABudget) {
    // Declared before the pairs, so it outlives the connections that hold a pointer to it.
    FrameBudget budget(20000);
    SocketPair a, b, c;
    for (auto* pair : {&a, &b, &c}) pair->connection->set_frame_budget(&budget);
    const std::string large = frame_bytes(pattern(12000));
    const std::string small = frame_bytes(pattern(100));

    // These 5000 bytes are the 2-byte header and 4998 bytes of payload, yet the budget is charged
    // with the whole announced length of 12000.
    a.write(large.substr(0, 5000));
    EXPECT_FALSE(a.run(a.connection->next_frame_timeout(10)).has_value());
    EXPECT_EQ(budget.held(), 12000u);

    // The small frame is left unfinished as well, and it goes through while a's 12000 bytes are
    // still held.
    b.write(small.substr(0, 50));
    EXPECT_FALSE(b.run(b.connection->next_frame_timeout(10)).has_value());
    b.write(small.substr(50));
    EXPECT_EQ(text_of(b.run(b.connection->next_frame())), pattern(100));
    // The header alone asks for another 12000, and 12000 + 12000 = 24000 passes the 20000 allowed.
    b.write(large.substr(0, 2));
    auto refused = b.run(b.connection->next_frame());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(refused.error().text(), "frame of 12000 bytes would pass the 20000-byte budget of unfinished frames, 12000 held");

    a.write(large.substr(5000));
    EXPECT_EQ(text_of(a.run(a.connection->next_frame())), pattern(12000));
    EXPECT_EQ(budget.held(), 0u);
    // The same size that was refused to b is taken now, because a's finished frame has freed its
    // part.
    c.write(large);
    EXPECT_EQ(text_of(c.run(c.connection->next_frame())), pattern(12000));
    // Leaves c with an unfinished frame, so that closing the connection has something to give
    // back.
    c.write(large.substr(0, 2));
    EXPECT_FALSE(c.run(c.connection->next_frame_timeout(10)).has_value());
    c.connection.reset();
    EXPECT_EQ(budget.held(), 0u) << "a closed connection gives its part back";
}

TEST(IpcConnectionFrames, LargeFrameGivesItsReadBufferBack) {
    SocketPair pair;
    const std::string payload = pattern(1 << 20);
    // The writer runs on its own thread because a megabyte does not fit the socket's buffer. The
    // small frame behind the large one checks that shrinking the buffer loses no bytes that
    // follow.
    std::thread writer([&] { pair.write(frame_bytes(payload) + frame_bytes("next")); });
    {
        // The inner scope drops the received frame before the buffer's allocation is measured.
        auto large = pair.run(pair.connection->next_frame());
        ASSERT_TRUE(large.has_value());
        EXPECT_EQ(large->view(), payload);
    }
    EXPECT_LE(pair.connection->read_buffer_allocation(), kIpcLargeBufferCapacity);
    EXPECT_EQ(text_of(pair.run(pair.connection->next_frame())), "next");
    writer.join();
}

TEST(IpcConnectionFrames, LargeValueSentGivesItsWriteBufferBack) {
    SocketPair pair;
    ConfigPair records = testing::sample_config_pair();
    // One option of a megabyte makes the encoded value far larger than the buffer the connection
    // may keep.
    records.second.options["large"] = pattern(1 << 20);
    const Data value = data::SyncConfig{std::make_unique<ConfigPair>(records)};
    std::string seen;
    // The far end has to drain while the send runs, or the send would wait on a full socket for
    // ever.
    std::thread reader([&] { seen = pair.read_frame(); });
    auto sent = pair.run(pair.connection->send(value));
    reader.join();
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    EXPECT_EQ(seen, encode_data(value));
    EXPECT_LE(pair.connection->write_buffer_allocation(), kIpcLargeBufferCapacity);
    // The one large value must be counted once, however many writes it took to send.
    EXPECT_EQ(pair.connection->large_frames(), 1u);
}

TEST(UnixAddress, LengthLimitAndNulByte) {
    // The limit lies between 103 and 104 bytes, the same step the connect test takes through a
    // real socket.
    EXPECT_TRUE(unix_address(std::string(103, 'a')).has_value());
    auto too_long = unix_address(std::string(104, 'a'));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind(), ErrorKind::InvalidInput);
    // The length of 8 is given because a string made from the bare literal would end at the NUL
    // and be a valid path.
    auto nul = unix_address(std::string("/tmp/a\0b", 8));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace ipc
