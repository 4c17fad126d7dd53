/*
 * Checks the envelope that carries one rendezvous payload at a time, from the bytes it is written
 * as to the errors of a failed parse. Several tests drive hex text through parse_from_bytes or the
 * helpers rewrite_envelope and envelope_failure and compare the written bytes or the error kind;
 * others build the envelope through its setters and read it back. Each test makes its own
 * envelopes, so nothing passes between them and their order doesn't matter.
 */
#include "libs/zelq_common/src/rendezvous.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "libs/zelq_common/tests/rendezvous_test_support.hpp"

namespace zelq_common::rendezvous {
namespace {

using protobuf_wire::ParseError;
using protobuf_wire::ParseErrorKind;
using testing::envelope_failure;
using testing::hex;
using testing::rewrite_envelope;
using testing::RewriteCase;
using testing::to_hex;

// A tag is field number * 8 + 2 for a length-delimited payload: field 6 gives 50, hex 32, and
// field 16 gives 130, which no longer fits seven bits and goes out as 82 01. The table covers
// fields 6 to 29 without a gap.
TEST(RendezvousEnvelope, EveryAlternativeGoesOutUnderItsTagBytes) {
    const std::pair<Payload, const char*> table[] = {
        {Payload::EnvelopePayload6, "32"},      {Payload::EnvelopePayload7, "3a"},
        {Payload::EnvelopePayload8, "42"},      {Payload::EnvelopePayload9, "4a"},
        {Payload::EnvelopePayload10, "52"},     {Payload::EnvelopePayload11, "5a"},
        {Payload::EnvelopePayload12, "62"},     {Payload::EnvelopePayload13, "6a"},
        {Payload::ServerListUpdate, "72"},      {Payload::EnvelopePayload15, "7a"},
        {Payload::EnvelopePayload16, "82 01"},  {Payload::EnvelopeText17, "8a 01"},
        {Payload::EnvelopePayload18, "92 01"},  {Payload::EnvelopePayload19, "9a 01"},
        {Payload::NatProbeRequest, "a2 01"},    {Payload::NatProbeResponse, "aa 01"},
        {Payload::EnvelopePayload22, "b2 01"},  {Payload::EnvelopePayload23, "ba 01"},
        {Payload::EnvelopePayload24, "c2 01"},  {Payload::KeyExchangeMessage, "ca 01"},
        {Payload::EnvelopeText26, "d2 01"},     {Payload::ProxiedHttpRequest, "da 01"},
        {Payload::ProxiedHttpResponse, "e2 01"}, {Payload::EnvelopePayload29, "ea 01"},
    };
    for (const auto& [alternative, tag] : table) {
        RendezvousEnvelope envelope;
        envelope.reset_payload(alternative);
        EXPECT_EQ(envelope.payload_case(), alternative);
        // A payload at its defaults still goes out, with length 0.
        const auto bytes = *envelope.write_to_bytes();
        EXPECT_EQ(to_hex(bytes), std::string(tag) + " 00");
        auto parsed = RendezvousEnvelope::parse_from_bytes(bytes);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->payload_case(), alternative);
        // Only the alternative held may answer with a non-null pointer, even where two share a
        // message type, as EnvelopeText17 and EnvelopeText26 do.
        for (const auto& [other, unused] : table) {
            EXPECT_EQ(parsed->payload(other) != nullptr, other == alternative);
        }
    }
}

TEST(RendezvousEnvelope, ParseThenWrite) {
    // The payload is written first, then unknown fields by ascending number, whatever order they
    // came in. Within field 1 the fixed64 (09) precedes the byte string (0a), within field 3 the
    // fixed32 (1d) precedes the varints (18), and the varints 5 and 6 keep their arrival order. In
    // the non-canonical row, a2 81 00 decodes to 0x22 + (1 << 7) = 162, the tag of field 20, and
    // 82 00 to length 2. A payload length of 16 in a five-byte frame is accepted and rewritten as
    // the 2 bytes really there.
    const RewriteCase cases[] = {
        {"empty frame", "", ""},
        {"payload of length 0", "a2 01 00", "a2 01 00"},
        {"NatProbeRequest serial 3", "a2 01 02 08 03", "a2 01 02 08 03"},
        {"last payload wins across alternatives", "a2 01 02 08 03 aa 01 02 08 05", "aa 01 02 08 05"},
        {"a second payload of one alternative replaces, not merges", "aa 01 04 12 02 08 07 aa 01 02 08 05",
         "aa 01 02 08 05"},
        {"varint under field 20 is unknown, written after the payload", "a0 01 07 aa 01 02 08 05",
         "aa 01 02 08 05 a0 01 07"},
        {"field 25 with wire type 0 leaves the payload as it was", "a2 01 02 08 03 c8 01 01",
         "a2 01 02 08 03 c8 01 01"},
        {"unknown fields of fields 1 to 5 and 30 upward come back behind the payload",
         "18 05 1d 01 02 03 04 a2 01 00 18 06 0a 01 41 09 01 02 03 04 05 06 07 08 f2 01 00",
         "a2 01 00 09 01 02 03 04 05 06 07 08 0a 01 41 1d 01 02 03 04 18 05 18 06 f2 01 00"},
        {"groups are skipped and dropped", "0b 08 01 0c a2 01 00 13 0b 0c 1a 00 14", "a2 01 00"},
        {"a group inside a payload is dropped", "a2 01 05 0b 10 ff 01 0c", "a2 01 00"},
        {"EnvelopeText under 26 stays 26", "d2 01 03 0a 01 78", "d2 01 03 0a 01 78"},
        {"EnvelopeText under 17 stays 17", "8a 01 03 0a 01 78", "8a 01 03 0a 01 78"},
        {"payload past the frame ends with the frame", "aa 01 10 08 05", "aa 01 02 08 05"},
        {"nested message past the frame, within its payload", "aa 01 10 12 08 08 07", "aa 01 04 12 02 08 07"},
        {"non-canonical lengths and tags are rewritten short", "a2 81 00 82 00 08 03", "a2 01 02 08 03"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_envelope(c.input), c.output) << c.name;
}

TEST(RendezvousEnvelope, ParseFailures) {
    struct Case {
        const char* name;
        const char* input;
        ParseErrorKind kind;
    };
    // A frame may end early between the fields of a payload, but 08 with no value after it is
    // UnexpectedEof, and a nested length of 5 inside a payload of 2 is LimitExceeded. Nine ff and
    // then 01 is a legal varint of 2^64 - 1, so as a length it gives LimitOverflow, while a tenth
    // byte of 02 needs a 65th bit and is InvalidVarint. ff ff ff ff 0f is 4294967295, above the
    // int32 maximum, and is not taken as -1.
    const Case cases[] = {
        {"field number 0", "02 00", ParseErrorKind::IncorrectTag},
        {"wire type 6", "0e", ParseErrorKind::IncorrectTag},
        {"wire type 7", "0f", ParseErrorKind::IncorrectTag},
        {"incorrect tag inside a payload", "a2 01 01 0f", ParseErrorKind::IncorrectTag},
        {"incorrect tag inside a nested message", "aa 01 03 12 01 0e", ParseErrorKind::IncorrectTag},
        {"end-group tag outside a group", "a2 01 01 0c", ParseErrorKind::UnexpectedWireType},
        {"frame ends inside a payload value", "aa 01 10 08", ParseErrorKind::UnexpectedEof},
        {"frame ends inside a payload length", "aa 01", ParseErrorKind::UnexpectedEof},
        {"frame ends inside an unknown byte string", "0a 05 01 02", ParseErrorKind::UnexpectedEof},
        {"varint beyond 64 bits", "18 ff ff ff ff ff ff ff ff ff 02", ParseErrorKind::InvalidVarint},
        {"payload length overflowing", "aa 01 ff ff ff ff ff ff ff ff ff 01", ParseErrorKind::LimitOverflow},
        {"nested message past its payload", "aa 01 02 12 05 08 01 08 01 08", ParseErrorKind::LimitExceeded},
        {"unterminated group", "0b 08 01", ParseErrorKind::UnexpectedEof},
        {"group ended by another number", "0b 14", ParseErrorKind::MismatchedEndGroup},
        {"int32 out of range inside a payload", "aa 01 06 08 ff ff ff ff 0f", ParseErrorKind::Int32OutOfRange},
        {"invalid UTF-8 inside a payload", "72 03 12 01 ff", ParseErrorKind::InvalidUtf8},
    };
    for (const auto& c : cases) EXPECT_EQ(envelope_failure(c.input), c.kind) << c.name;
    // What was read before the failure is gone with it.
    RendezvousEnvelope envelope;
    // The payload of field 20 is complete before the tag 0f fails, so a parser that kept partial
    // results would still hold NatProbeRequest here.
    ASSERT_FALSE(protobuf_wire::parse(envelope, hex("a2 01 02 08 03 0f")));
    EXPECT_EQ(envelope.payload_case(), Payload::None);
}

TEST(RendezvousEnvelope, ParseErrorIsInvalidDataWithItsKind) {
    auto parsed = RendezvousEnvelope::parse_from_bytes(hex("a2 01 01 0f"));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidData);
    // The position counts from 0 at the start of the frame, not of the payload: 0f is the
    // payload's first byte but byte 3 of a2 01 01 0f.
    EXPECT_EQ(parsed.error().text(), "invalid rendezvous message: incorrect tag at byte 3");
}

TEST(RendezvousEnvelope, SettingAnAlternativeReleasesTheOneHeld) {
    RendezvousEnvelope envelope;
    EXPECT_EQ(envelope.payload_case(), Payload::None);
    EXPECT_EQ(envelope.nat_probe_request(), nullptr);

    NatProbeRequest request;
    request.set_serial(3);
    envelope.set_nat_probe_request(request);
    ASSERT_NE(envelope.nat_probe_request(), nullptr);
    EXPECT_EQ(envelope.nat_probe_request()->serial(), 3);

    KeyExchangeMessage exchange;
    exchange.set_version(1);
    envelope.set_key_exchange_message(exchange);
    EXPECT_EQ(envelope.payload_case(), Payload::KeyExchangeMessage);
    EXPECT_EQ(envelope.nat_probe_request(), nullptr);
    EXPECT_EQ(envelope.key_exchange_message()->version(), 1u);
    EXPECT_EQ(to_hex(*envelope.write_to_bytes()), "ca 01 02 10 01");

    // reset_payload drops the alternative held, puts an empty one in its place and returns a
    // reference to it, so the string is set inside the envelope.
    envelope.reset_payload(Payload::EnvelopeText26).set_string(1, "x");
    EXPECT_EQ(envelope.key_exchange_message(), nullptr);
    EXPECT_EQ(to_hex(*envelope.write_to_bytes()), "d2 01 03 0a 01 78");

    // Clearing differs from resetting: a reset alternative is still written as a tag and length 0,
    // a cleared envelope as no bytes at all.
    envelope.clear_payload();
    EXPECT_EQ(envelope.payload_case(), Payload::None);
    EXPECT_TRUE(envelope.write_to_bytes()->empty());
}

// set_payload takes a message only if its descriptor belongs to the chosen alternative, and throws
// for None, which has no message. The two text alternatives share a descriptor, so the case held,
// not the message type, decides which of them payload() answers for.
TEST(RendezvousEnvelope, GenericPayloadsTakeOnlyTheirOwnTable) {
    RendezvousEnvelope envelope;
    protobuf_wire::Message text(envelope_text_descriptor());
    text.set_string(1, "hello");
    envelope.set_payload(Payload::EnvelopeText17, text);
    EXPECT_EQ(envelope.payload(Payload::EnvelopeText17)->get_string(1), "hello");
    EXPECT_EQ(envelope.payload(Payload::EnvelopeText26), nullptr);
    EXPECT_THROW(envelope.set_payload(Payload::EnvelopePayload6, text), std::invalid_argument);
    EXPECT_THROW(envelope.set_payload(Payload::None, text), std::invalid_argument);
    // Compares addresses: the descriptor must be the same object, not merely an equal one.
    EXPECT_EQ(&payload_descriptor(Payload::EnvelopeText26), &envelope_text_descriptor());
    EXPECT_EQ(&payload_descriptor(Payload::NatProbeResponse), &NatProbeResponse::desc());
}

// Writing leaves a size behind in cached_size() but must not change the value, so the copy taken
// beforehand still compares equal and a second write gives the same bytes. The payload takes 7
// bytes and the unknown a0 01 07 takes 3, so the size is 10.
TEST(RendezvousEnvelope, WriteLeavesTheEnvelopeAsItWas) {
    auto envelope = *RendezvousEnvelope::parse_from_bytes(hex("a0 01 07 aa 01 04 12 02 08 07"));
    const RendezvousEnvelope before = envelope;
    const auto first = *envelope.write_to_bytes();
    EXPECT_EQ(envelope, before);
    EXPECT_EQ(*envelope.write_to_bytes(), first);
    EXPECT_EQ(envelope.cached_size(), first.size());
}

TEST(NatTypeNames, AreTheClassificationNames) {
    EXPECT_EQ(to_string(NatType::UNKNOWN_NAT), "UNKNOWN_NAT");
    EXPECT_EQ(to_string(NatType::ASYMMETRIC), "ASYMMETRIC");
    EXPECT_EQ(to_string(NatType::SYMMETRIC), "SYMMETRIC");
    // A value without a name comes out as its decimal number instead of failing.
    EXPECT_EQ(to_string(static_cast<NatType>(7)), "7");
}

}  // namespace
}  // namespace zelq_common::rendezvous
