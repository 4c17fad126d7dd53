/*
 * Pins down the wire format and buffer handling of a length-prefixed byte stream codec. Encoding
 * appends a header of one to four bytes and then the payload; decoding takes the header off first,
 * keeps the announced length inside the codec, and splits the payload off once enough bytes have
 * arrived. Because of that kept length, one codec instance has to follow one stream from call to
 * call. A decode result has two levels: an error, or an optional that stays empty while a frame is
 * incomplete. The last tests exercise the buffer type directly: storage reuse, sharing and wiping.
 */
#include "libs/zelq_common/src/bytes_codec.hpp"

#include <sys/mman.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelq_common::bytes_codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes run 3, 10, 17 and so on modulo 256. As 7 is odd, the sequence repeats after 256 bytes
// and not sooner, so a payload shifted by a few bytes does not compare equal.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

// EXPECT is used because gtest's ASSERT macros return without a value, which a function returning
// a buffer does not allow.
BytesMut encoded(const Bytes& payload) {
    BytesCodec codec;
    BytesMut out;
    EXPECT_TRUE(codec.encode(payload, out).has_value());
    return out;
}

// The header is the little-endian number (length << 2) | (header size - 1). For 64 that is 256 | 1
// = 0x0101, hence the bytes 01 01. The rows sit on both sides of each change of size: 63/64,
// 16383/16384 and 4194303/4194304.
TEST(FrameHeader, BoundaryLengths) {
    struct Case {
        std::size_t length;
        Bytes header;
    } cases[] = {
        {0, {0x00}},
        {1, {0x04}},
        {63, {0xFC}},
        {64, {0x01, 0x01}},
        {16383, {0xFD, 0xFF}},
        {16384, {0x02, 0x00, 0x01}},
        {4194303, {0xFE, 0xFF, 0xFF}},
        {4194304, {0x03, 0x00, 0x00, 0x01}},
        {1073741823, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        auto header = frame_header(c.length);
        ASSERT_TRUE(header.has_value()) << c.length;
        EXPECT_EQ(Bytes(header->span().begin(), header->span().end()), c.header) << c.length;
    }
    // 1073741824 is 2^30, the first length whose shift by two no longer fits in four bytes. The
    // largest value would lose its top bits in the shift, so the range has to be checked on the
    // unshifted length.
    for (std::size_t length : {std::size_t{1073741824}, std::size_t{0xFFFF'FFFF}, ~std::size_t{0}}) {
        auto header = frame_header(length);
        ASSERT_FALSE(header.has_value()) << length;
        EXPECT_EQ(header.error(), Error::invalid_input("Overflow"));
    }
}

TEST(BytesCodec, EncodeAppendsHeaderAndPayload) {
    BytesCodec codec;
    // The buffer starts with content to show that encode appends. An empty payload still yields a
    // header, 0x00, and three bytes yield 3 << 2 = 0x0C.
    BytesMut out = BytesMut::copy_from(std::string_view("xy"));
    ASSERT_TRUE(codec.encode(Bytes{}, out).has_value());
    ASSERT_TRUE(codec.encode(Bytes{'a', 'b', 'c'}, out).has_value());
    EXPECT_EQ(out.to_vector(), (Bytes{'x', 'y', 0x00, 0x0C, 'a', 'b', 'c'}));
}

TEST(BytesCodec, EncodeOverflowAppendsNothing) {
    // A gigabyte of address space that is never touched: encode must refuse before reading.
    const std::size_t length = std::size_t{1} << 30;
    void* region = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    BytesCodec codec;
    BytesMut out = BytesMut::copy_from(std::string_view("kept"));
    // The mapping is released before the assertions, since a failing ASSERT leaves the test at
    // once and would keep it mapped.
    auto result = codec.encode(std::span(static_cast<const std::uint8_t*>(region), length), out);
    ::munmap(region, length);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::invalid_input("Overflow"));
    EXPECT_EQ(out.view(), "kept");
}

TEST(BytesCodec, RoundTripsEveryHeaderSize) {
    // Lengths up to 63 take a one-byte header, 64 and 16383 two bytes, 16384 three and 4194304
    // four.
    for (std::size_t length : {0, 1, 63, 64, 16383, 16384, 4194304}) {
        const Bytes payload = pattern(length);
        BytesMut buffer = encoded(payload);
        BytesCodec codec;
        auto frame = codec.decode(buffer);
        ASSERT_TRUE(frame.has_value()) << length;
        ASSERT_TRUE(frame->has_value()) << length;
        EXPECT_EQ((*frame)->to_vector(), payload) << length;
        EXPECT_TRUE(buffer.empty());
        // An empty next_len shows that the codec has dropped the finished frame's length and
        // expects a header next. Were it kept, the next header would be taken for payload.
        EXPECT_FALSE(codec.next_len().has_value());
    }
}

TEST(BytesCodec, ByteAtATimeGivesTheFrameOnceAtItsLastByte) {
    const Bytes payload = pattern(300);  // a two-byte header
    const BytesMut whole = encoded(payload);
    BytesCodec codec;
    BytesMut buffer;
    std::vector<std::size_t> delivered_at;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        buffer.append(whole.span().subspan(i, 1));
        auto frame = codec.decode(buffer);
        ASSERT_TRUE(frame.has_value());
        if (i == 0) {
            EXPECT_FALSE(codec.next_len().has_value()) << "half a header is not consumed";
        }
        if (i == 1) {
            // 300 is encoded as 1200 | 1 = 0x04B1, the bytes B1 04. After the second byte the
            // buffer is empty, so the length now exists in the codec alone.
            EXPECT_EQ(codec.next_len(), 300u) << "a whole header is consumed at once";
            EXPECT_TRUE(buffer.empty());
        }
        if (frame->has_value()) {
            delivered_at.push_back(i);
            EXPECT_EQ((*frame)->to_vector(), payload);
        }
    }
    // The encoded frame has 302 bytes, so the one delivery belongs at index 301. Comparing the
    // whole list also catches a frame delivered twice.
    EXPECT_EQ(delivered_at, std::vector<std::size_t>{whole.size() - 1});
}

TEST(BytesCodec, TwoFramesInOneReadComeOutOneByOne) {
    BytesMut buffer = encoded(Bytes{'o', 'n', 'e'});
    BytesMut second = encoded(pattern(100));
    buffer.append(second.span());
    // 0x08 is 2 << 2, a one-byte header announcing two payload bytes.
    buffer.append(Bytes{0x08});  // the header of a third, still incomplete frame
    BytesCodec codec;
    auto first = codec.decode(buffer);
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->view(), "one");
    auto next = codec.decode(buffer);
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ((*next)->to_vector(), pattern(100));
    // No complete frame is left, yet this call still takes the third header off the buffer, which
    // is why next_len reports 2 afterwards.
    auto none = codec.decode(buffer);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(codec.next_len(), 2u);
}

TEST(BytesCodec, AcceptsALongerHeaderThanNeeded) {
    BytesMut buffer;
    // 43 has the low bits 3, so the header is four bytes long although the length 10 would fit in
    // one. The decoder goes by the size bits and does not insist on the shortest form.
    buffer.append(Bytes{(10 << 2) | 3, 0, 0, 0});
    buffer.append(pattern(10));
    BytesCodec codec;
    auto frame = codec.decode(buffer);
    ASSERT_TRUE(frame && frame->has_value());
    EXPECT_EQ((*frame)->to_vector(), pattern(10));
}

TEST(BytesCodec, MaxPacketLengthIsInclusive) {
    constexpr std::size_t m = 1000;
    {
        BytesCodec codec;
        codec.set_max_packet_length(m);
        BytesMut buffer = encoded(pattern(m));
        auto frame = codec.decode(buffer);
        ASSERT_TRUE(frame && frame->has_value());
        EXPECT_EQ((*frame)->size(), m);
    }
    BytesCodec codec;
    codec.set_max_packet_length(m);
    BytesMut buffer = encoded(pattern(m + 1));
    // The frame is 2 + 1001 bytes. An unchanged size after the refusal means that even the header
    // stayed in the buffer.
    const std::size_t before = buffer.size();
    auto frame = codec.decode(buffer);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), Error::invalid_data("Too big packet"));
    EXPECT_EQ(buffer.size(), before) << "nothing consumed";
}

// A peer can announce a large frame and then send little of it, so the room reserved ahead must be
// bounded by a constant and not by the announced length. The lower bound shows that decode does
// reserve ahead, the upper one that it stops well short of ten million bytes.
TEST(BytesCodec, HugeAnnouncementReservesOnlyAQuarterMegabyte) {
    const std::size_t announced = 10'000'000;
    auto header = frame_header(announced);
    ASSERT_TRUE(header.has_value());
    BytesMut buffer(8192);
    buffer.append(header->span());
    buffer.append(pattern(100));
    BytesCodec codec;
    auto frame = codec.decode(buffer);
    ASSERT_TRUE(frame.has_value());
    EXPECT_FALSE(frame->has_value());
    EXPECT_GE(buffer.spare_capacity(), kMaxReserveAhead);
    EXPECT_LT(buffer.size() + buffer.spare_capacity(), 2 * kMaxReserveAhead);
}

TEST(BytesCodec, PayloadIsSplitOffWithoutCopying) {
    BytesMut buffer = encoded(pattern(1000));
    // A payload of 1000 bytes has a two-byte header, so it begins at offset 2. The pointer
    // comparison further down proves that the frame still lies in the original storage.
    const std::uint8_t* payload_start = buffer.data() + 2;
    BytesCodec codec;
    auto frame = codec.decode(buffer);
    ASSERT_TRUE(frame && frame->has_value());
    EXPECT_EQ((*frame)->data(), payload_start);
    // The rest of the buffer is unaffected by later use of the payload.
    buffer.append(Bytes{'z'});
    (*frame)->data()[0] = 0;
    EXPECT_EQ(buffer.view(), "z");
}

TEST(BytesCodec, RawModeHasNoHeaders) {
    BytesCodec codec;
    codec.set_raw(true);
    BytesMut out;
    ASSERT_TRUE(codec.encode(Bytes{'a', 'b', 'c'}, out).has_value());
    EXPECT_EQ(out.view(), "abc");
    // In framed mode 0x05 would open a two-byte header: with 'w' (0x77) it reads 0x7705 >> 2 =
    // 7617 and decode would wait. Raw mode hands over whatever is buffered, and an empty buffer
    // gives no frame, not an empty one.
    BytesMut in = BytesMut::copy_from(std::string_view("\x05whatever arrived"));
    auto frame = codec.decode(in);
    ASSERT_TRUE(frame && frame->has_value());
    EXPECT_EQ((*frame)->view(), "\x05whatever arrived");
    auto none = codec.decode(in);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// At the end of input the verdict depends on the bytes left in the buffer. A header that was
// already taken off leaves nothing behind, so that row ends without an error although three
// payload bytes were announced.
TEST(BytesCodecEndOfInput, Cases) {
    struct Case {
        const char* name;
        Bytes buffered;
        bool error;
        std::optional<std::string> frame;
    } cases[] = {
        {"between frames", {}, false, std::nullopt},
        {"whole frame still buffered", {0x08, 'h', 'i'}, false, "hi"},
        {"partial two-byte header", {0x01}, true, std::nullopt},
        {"header and part of the payload", {0x0C, 'a', 'b'}, true, std::nullopt},
        {"header alone, taken off already", {0x0C}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        BytesCodec codec;
        BytesMut buffer;
        buffer.append(c.buffered);
        auto early = codec.decode(buffer);  // what the framing layer did as the bytes arrived
        ASSERT_TRUE(early.has_value()) << c.name;
        // A frame delivered by the first decode stands as the row's result; decode_eof is asked
        // when none came out.
        auto result = early->has_value() ? std::move(early) : codec.decode_eof(buffer);
        if (c.error) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), Error::other("bytes remaining on stream")) << c.name;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.name;
        ASSERT_EQ(result->has_value(), c.frame.has_value()) << c.name;
        if (c.frame) {
            EXPECT_EQ((**result).view(), *c.frame) << c.name;
        }
    }
}

TEST(BytesMut, ReusesItsStorageOnceSplitPartsAreGone) {
    const Bytes all = pattern(200);
    BytesMut buffer(256);
    buffer.append(all);
    const std::uint8_t* storage = buffer.data();
    {
        BytesMut front = buffer.split_to(190);
        EXPECT_EQ(front.data(), storage);
    }
    // 10 bytes left at offset 190; room for 200 more exists only by moving them to the front.
    buffer.reserve(200);
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer.to_vector(), Bytes(all.begin() + 190, all.end()));

    // The live handle pins the first storage, so compacting in place is ruled out here: bytes 190
    // to 194 stay with it at the front, and the last five move away.
    BytesMut held = buffer.split_to(5);
    buffer.reserve(1000);  // shared storage: the remaining bytes move to a new allocation
    EXPECT_NE(buffer.data(), storage);
    EXPECT_EQ(held.data(), storage);
    EXPECT_EQ(held.to_vector(), Bytes(all.begin() + 190, all.begin() + 195));
    EXPECT_EQ(buffer.to_vector(), Bytes(all.begin() + 195, all.end()));
}

// A write buffer that carried key material: what went out and the room after the content
// are zeroed, the content stays; a handle sharing its storage touches only its own region.
TEST(BytesMut, WipeUnusedZeroesAllButTheContent) {
    const Bytes bytes = pattern(40);
    BytesMut buffer(64);
    buffer.append(bytes);
    const std::uint8_t* storage = buffer.data();
    // Offsets 0 to 29 are now consumed, 30 to 39 are content and 40 to 63 spare room. The raw
    // storage pointer is needed to look at the first and last of these regions.
    buffer.advance(30);
    buffer.wipe_unused();
    EXPECT_EQ(Bytes(storage, storage + 30), Bytes(30, 0));
    EXPECT_EQ(buffer.to_vector(), Bytes(bytes.begin() + 30, bytes.end()));
    EXPECT_EQ(Bytes(storage + 40, storage + 64), Bytes(24, 0));

    BytesMut shared(64);
    shared.append(bytes);
    BytesMut front = shared.split_to(10);
    // Offsets 0 to 9 belong to the other handle. To this one they lie before its content, just
    // like consumed bytes, but they must not be zeroed.
    shared.wipe_unused();
    EXPECT_EQ(front.to_vector(), Bytes(bytes.begin(), bytes.begin() + 10));
    EXPECT_EQ(shared.to_vector(), Bytes(bytes.begin() + 10, bytes.end()));
}

}  // namespace
}  // namespace zelq_common::bytes_codec
