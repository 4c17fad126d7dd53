/*
 * Checks two things: the parser that reads key exchange parameters from a tagged, protobuf-encoded
 * blob, and the framed TCP stream that carries whole messages. The parser tests build their input
 * byte by byte from small helpers and compare the parsed key, version and leftover fields. Each
 * stream test starts its own loopback echo server, connects to it, and runs its body as a
 * coroutine that finishes before the test returns. What comes back from the echo is compared with
 * what was sent, so sending and receiving are checked together.
 */
#include "libs/zelq_common/src/stream.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/echo_peers.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"

namespace zelq_common::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes tagged(const Bytes& body) {
    const std::string_view tag = QV_KEX_PARAMS_TAG;
    Bytes out(tag.begin(), tag.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Field 1 with wire type 2 gives the tag byte (1 << 3) | 2 = 0x0A. The length is written as a
// single varint byte, so it has to stay below 128.
Bytes key_field(std::uint8_t length, std::uint8_t fill) {
    Bytes out{0x0A, length};
    out.insert(out.end(), length, fill);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The tag bytes in the table are field number << 3 | wire type: 0x10 is field 2 as a varint, 0x1B
// and 0x1C open and close a group of field 3. The largest version is four 7-bit groups of ones
// plus 0x0F, which fills 32 bits; ending in 0x10 instead sets bit 32, and the blob is refused.
TEST(ParseKeyExchangeParams, Blobs) {
    const Bytes key = key_field(32, 0xAB);
    struct Case {
        const char* name;
        std::optional<Bytes> input;
        bool parses;
        // The defaults double as the expected result for absent fields: a body without a key or
        // version still parses, to an empty key and version 0.
        std::size_t key_length = 0;
        std::uint32_t version = 0;
        // Unknown fields are expected back as raw bytes, tag included and in input order. A known
        // field number with another wire type counts as unknown too.
        Bytes unknown = {};
    } cases[] = {
        {"no input", std::nullopt, false},
        {"ten bytes", Bytes(10, 'Q'), false},
        {"tag only: empty body", tagged({}), true},
        {"wrong tag", concat({Bytes(11, 'X'), key}), false},
        {"key and version", tagged(concat({key, {0x10, 0x01}})), true, 32, 1},
        {"version first", tagged(concat({{0x10, 0x07}, key})), true, 32, 7},
        {"largest version", tagged({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true, 0, 0xFFFF'FFFF},
        {"version above 32 bits", tagged({0x10, 0x80, 0x80, 0x80, 0x80, 0x10}), false},
        {"later field replaces", tagged(concat({key_field(3, 1), key_field(5, 2), {0x10, 1, 0x10, 2}})), true, 5, 2},
        {"unknown varint kept", tagged(concat({{0x18, 0x05}, key})), true, 32, 0, {0x18, 0x05}},
        {"field 1 as varint is unknown", tagged({0x08, 0x03}), true, 0, 0, {0x08, 0x03}},
        {"field 2 as bytes is unknown", tagged({0x12, 0x01, 0x09}), true, 0, 0, {0x12, 0x01, 0x09}},
        {"fixed32 and fixed64 kept", tagged({0x1D, 1, 2, 3, 4, 0x21, 1, 2, 3, 4, 5, 6, 7, 8}), true, 0, 0,
         {0x1D, 1, 2, 3, 4, 0x21, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"group skipped to its end", tagged({0x1B, 0x08, 0x01, 0x1C, 0x10, 0x04}), true, 0, 4, {0x1B, 0x08, 0x01, 0x1C}},
        {"group without its end", tagged({0x1B, 0x08, 0x01}), false},
        {"field number 0", tagged({0x00, 0x01}), false},
        {"wire type 6", tagged({0x0E}), false},
        {"wire type 7", tagged({0x0F}), false},
        {"truncated key", tagged({0x0A, 0x20, 0xAB}), false},
        {"truncated varint", tagged({0x10, 0x80}), false},
        {"truncated fixed32", tagged({0x1D, 1, 2}), false},
        {"truncated tag", tagged({0x80}), false},
    };
    for (const auto& c : cases) {
        auto params = parse_key_exchange_params(c.input);
        ASSERT_EQ(params.has_value(), c.parses) << c.name;
        // A refused blob has no parameters to look into.
        if (!params) continue;
        // Only the length is compared here; the next test looks at the content.
        EXPECT_EQ(params->public_key.size(), c.key_length) << c.name;
        EXPECT_EQ(params->version, c.version) << c.name;
        EXPECT_EQ(params->unknown_fields, c.unknown) << c.name;
    }
}

// Three different bytes show that the tag and length are stripped, that the order is kept, and
// that the key stops before the version field.
TEST(ParseKeyExchangeParams, KeyBytesAreTheFieldsContent) {
    Bytes body = {0x0A, 0x03, 'k', 'e', 'y', 0x10, 0x01};
    auto params = parse_key_exchange_params(tagged(body));
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->public_key, (Bytes{'k', 'e', 'y'}));
}

// ---- the stream transport ----

static_assert(EncodesToBytes<rendezvous::RendezvousEnvelope>, "streams send rendezvous envelopes");

// A message whose encoding is fixed, or fails.
struct Canned {
    Result<std::vector<std::uint8_t>> bytes;
    // Returns a copy, so sending a message leaves it unchanged.
    Result<std::vector<std::uint8_t>> write_to_bytes() const { return bytes; }
};

using runtime::Task;
using testing::LoopbackServer;

// Connects to `server` and runs `body` with the stream, inside the runtime that owns it.
void with_stream(const LoopbackServer& server, const std::function<Task<void>(Stream&)>& body) {
    // The lambda and its captured references live until the end of this full expression, and
    // block_on returns only once the task is done, so the coroutine never outlives them.
    runtime::block_on([&]() -> Task<void> {
        auto framed = co_await tcp::FramedStream::connect(server.endpoint(), std::nullopt, 2000);
        // GoogleTest's own ASSERT macros contain a plain return, which a coroutine does not allow.
        CO_ASSERT_TRUE(framed);
        Stream stream(std::move(*framed));
        co_await body(stream);
    }());
}

TEST(Stream, SendsTheEncodingAndPassesEncodingErrorsOn) {
    LoopbackServer server(testing::framed_echo());
    with_stream(server, [](Stream& stream) -> Task<void> {
        rendezvous::RendezvousEnvelope envelope;
        envelope.set_nat_probe_request({});
        // Encoded separately from the send, so the echo is compared with an independent copy.
        const auto expected = envelope.write_to_bytes();
        CO_ASSERT_TRUE(expected);
        EXPECT_TRUE(co_await stream.send(envelope));
        auto back = co_await stream.next();
        // Two layers: the receive succeeded, and it produced a message.
        CO_ASSERT_TRUE(back && *back);
        EXPECT_EQ((*back)->to_vector(), *expected);

        // The encoding fails before there is anything to frame, and the caller must get that same
        // error, kind and text alike.
        const Canned broken{fail(ErrorKind::InvalidData, "field out of range")};
        auto refused = co_await stream.send(broken);
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error(ErrorKind::InvalidData, "field out of range"));
    });
}

TEST(Stream, SetKeyByVersion) {
    auto v1 = testing::test_key(1);
    // The peer is given the version 1 key, so the round trip at the end depends on the client
    // holding the matching one.
    LoopbackServer server(testing::framed_echo(v1));
    with_stream(server, [&](Stream& stream) -> Task<void> {
        auto v2 = testing::test_key(2);
        // The refusal must not spoil the stream: the version 1 install below still has to succeed.
        auto unsupported = stream.set_key(v2.key, true, v2.transcript);
        CO_ASSERT_FALSE(unsupported);
        EXPECT_EQ(unsupported.error().text(), "unsupported key exchange version 2");

        EXPECT_TRUE(stream.set_key(v1.key, true, v1.transcript));
        // A failing install keeps the key state in force.
        auto short_key = testing::test_key(1);
        // One byte short of the 32 that a public key takes.
        short_key.transcript.responder_public_key.resize(31);
        auto refused = stream.set_key(short_key.key, true, short_key.transcript);
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "key exchange transcript has a public key of the wrong length");

        const Canned message{std::vector<std::uint8_t>{'s', 'e', 'a', 'l', 'e', 'd'}};
        // Had the refused install cleared or replaced the key, this exchange with the peer would
        // no longer match.
        EXPECT_TRUE(co_await stream.send(message));
        auto back = co_await stream.next();
        CO_ASSERT_TRUE(back && *back);
        EXPECT_EQ((*back)->view(), "sealed");
    });
}

TEST(Stream, ATimedReceiveOnASilentConnectionGivesNoneAndTheStreamStaysUsable) {
    LoopbackServer server(testing::framed_echo());
    with_stream(server, [](Stream& stream) -> Task<void> {
        // The server only echoes and nothing has been sent yet, so the wait must run out.
        auto none = co_await stream.next_timeout(100);
        CO_ASSERT_TRUE(none);
        // Silence is a successful result holding no message, not an error.
        EXPECT_FALSE(*none);
        const Canned message{std::vector<std::uint8_t>{'o', 'k'}};
        EXPECT_TRUE(co_await stream.send(message));
        auto back = co_await stream.next_timeout(5000);
        CO_ASSERT_TRUE(back && *back);
        EXPECT_EQ((*back)->view(), "ok");
        // Hands the stream over for release, so nothing may use it after this line.
        drop_stream(std::move(stream));
    });
}

}  // namespace
}  // namespace zelq_common::stream
