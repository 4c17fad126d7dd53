/*
 * Fixes the bytes and field rules of the payloads inside a RendezvousEnvelope. Typed messages are
 * filled through setters, placed in an envelope, turned into bytes by written() and read back by
 * parsed(), so both directions are compared. Other payloads are reached by their Payload case and
 * field numbers, or run through a table of input and rewritten output. failure_of() covers input
 * that must be refused. The expected hex begins with the envelope's tag and length, so a change in
 * a payload's size shows there too.
 */
#include "libs/zelq_common/src/rendezvous.hpp"

#include <gtest/gtest.h>

#include "libs/zelq_common/tests/rendezvous_test_support.hpp"

namespace zelq_common::rendezvous {
namespace {

using protobuf_wire::ParseErrorKind;
using testing::concat;
using testing::hex;
using testing::rewrite_envelope;
using testing::RewriteCase;
using testing::to_hex;

std::optional<ParseErrorKind> failure_of(std::string_view input) { return testing::envelope_failure(input); }

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Dereferences the result directly, so it is meant for envelopes that are expected to serialize.
Bytes written(const RendezvousEnvelope& envelope) { return *envelope.write_to_bytes(); }

// Uses EXPECT_TRUE because gtest's fatal assertions can't be used in a function that returns a
// value. On a failed parse the test is marked as failed with the error text, and the caller goes
// on with an envelope that holds no payload.
RendezvousEnvelope parsed(const Bytes& bytes) {
    auto envelope = RendezvousEnvelope::parse_from_bytes(bytes);
    EXPECT_TRUE(envelope) << envelope.error().text();
    return envelope ? *std::move(envelope) : RendezvousEnvelope();
}

TEST(NatProbeMessages, AsTheServiceSendsAndReadsThem) {
    RendezvousEnvelope envelope;
    NatProbeRequest request;
    request.set_serial(3);
    envelope.set_nat_probe_request(request);
    EXPECT_EQ(to_hex(written(envelope)), "a2 01 02 08 03");
    // A serial of 0 is the default and isn't written, so the payload shrinks to length 0, yet the
    // envelope still names it by its tag.
    request.set_serial(0);
    envelope.set_nat_probe_request(request);
    EXPECT_EQ(to_hex(written(envelope)), "a2 01 00");

    NatProbeResponse response;
    // A negative int32 is sign-extended to 64 bits and takes ten varint bytes; with the field tag
    // that makes length 0b, or 11. The reader wants this full form: the five-byte ff ff ff ff 0f
    // below is 4294967295 and is refused.
    response.set_port(-1);
    envelope.set_nat_probe_response(response);
    const Bytes negative = written(envelope);
    EXPECT_EQ(to_hex(negative), "aa 01 0b 08 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_EQ(parsed(negative).nat_probe_response()->port(), -1);
    EXPECT_EQ(failure_of("aa 01 06 08 ff ff ff ff 0f"), ParseErrorKind::Int32OutOfRange);

    // 21116 is 164 * 128 + 124, so the low seven bits go out first as fc and 164 follows as a4 01.
    response.set_port(21116);
    // Calling the mutable getter is enough to create the nested list. With nothing in it to write,
    // it still costs the two bytes 12 00, which is how its presence survives the round trip.
    response.mutable_server_list();  // present, empty
    envelope.set_nat_probe_response(response);
    const Bytes with_empty_list = written(envelope);
    EXPECT_EQ(to_hex(with_empty_list), "aa 01 06 08 fc a4 01 12 00");
    const RendezvousEnvelope back = parsed(with_empty_list);
    ASSERT_NE(back.nat_probe_response(), nullptr);
    EXPECT_TRUE(back.nat_probe_response()->has_server_list());
    EXPECT_EQ(back.nat_probe_response()->port(), 21116);
}

// The lists take 7 bytes each, which gives length 0e. Protobuf's usual rule merges repeated
// occurrences of a nested message and would give ["a", "b"]; here the second occurrence starts
// afresh, so "a" is lost and 7 bytes are written back.
TEST(NatProbeMessages, ASecondServerListReplacesTheFirstWhole) {
    // Lists {serial 1, ["a"]} then {serial 2, ["b"]}.
    const RendezvousEnvelope envelope = parsed(hex("aa 01 0e 12 05 08 01 12 01 61 12 05 08 02 12 01 62"));
    const ServerListUpdate& list = envelope.nat_probe_response()->server_list();
    EXPECT_EQ(list.serial(), 2);
    EXPECT_EQ(list.rendezvous_servers(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(to_hex(written(envelope)), "aa 01 07 12 05 08 02 12 01 62");
}

TEST(ServerListUpdateMessage, KeepsEmptyServersAndForeignWireTypes) {
    // Entries of a repeated field are written whatever their value, so the empty server keeps its
    // place as 12 00, while the unset serial is left out: 3 + 2 + 3 bytes make length 8.
    ServerListUpdate update;
    update.add_rendezvous_servers("a");
    update.add_rendezvous_servers("");
    update.add_rendezvous_servers("b");
    RendezvousEnvelope envelope;
    envelope.set_server_list_update(update);
    const Bytes bytes = written(envelope);
    EXPECT_EQ(to_hex(bytes), "72 08 12 01 61 12 00 12 01 62");
    EXPECT_EQ(parsed(bytes).server_list_update()->rendezvous_servers(), (std::vector<std::string>{"a", "", "b"}));

    // Field 1 sent length-delimited is no serial: it stays unknown and goes out last.
    const RendezvousEnvelope foreign = parsed(hex("72 06 0a 01 61 12 01 62"));
    EXPECT_EQ(foreign.server_list_update()->serial(), 0);
    EXPECT_EQ(to_hex(written(foreign)), "72 06 12 01 62 0a 01 61");
}

TEST(KeyExchangeMessages, TheServiceReplyIsEightySixBytes) {
    // Each key costs a tag and a one-byte length: 2 + 32, 2 + 48 and 2 for the version make 86,
    // hex 56. Both keys go out under field 1, so a reader depends on the order in which they were
    // added.
    Bytes public_key(32, 0x11);
    Bytes sealed_key(48, 0x22);
    KeyExchangeMessage reply;
    reply.add_keys(public_key);
    reply.add_keys(sealed_key);
    reply.set_version(1);
    RendezvousEnvelope envelope;
    envelope.set_key_exchange_message(reply);
    const Bytes bytes = written(envelope);
    EXPECT_EQ(bytes, concat({hex("ca 01 56 0a 20"), public_key, hex("0a 30"), sealed_key, hex("10 01")}));
    // This size is read after written() and covers the payload alone; the frame is 3 bytes longer
    // for the envelope's tag and length.
    EXPECT_EQ(envelope.key_exchange_message()->cached_size(), 86u);

    const RendezvousEnvelope back = parsed(bytes);
    EXPECT_EQ(back.key_exchange_message()->keys(), (std::vector<Bytes>{public_key, sealed_key}));
    EXPECT_EQ(back.key_exchange_message()->version(), 1u);
    EXPECT_TRUE(back.key_exchange_message()->signed_params().empty());
}

TEST(KeyExchangeMessages, VersionIsAFullUint32AndNoMore) {
    KeyExchangeMessage exchange;
    // The largest uint32 fills five varint bytes ending in 0f. In the refused input below the last
    // byte is 10, worth 16 * 2^28 = 2^32, one more than fits; it is an error and is not cut down
    // to 0.
    exchange.set_version(4294967295u);
    exchange.set_signed_params(hex("01 02"));
    RendezvousEnvelope envelope;
    envelope.set_key_exchange_message(exchange);
    const Bytes bytes = written(envelope);
    EXPECT_EQ(to_hex(bytes), "ca 01 0a 10 ff ff ff ff 0f 1a 02 01 02");
    EXPECT_EQ(parsed(bytes).key_exchange_message()->version(), 4294967295u);
    EXPECT_EQ(failure_of("ca 01 06 10 80 80 80 80 10"), ParseErrorKind::Uint32OutOfRange);
}

TEST(ProxiedHttpMessages, RequestFieldsGoOutInOrderWithEmptyHeaders) {
    ProxiedHttpRequest request;
    request.set_method("POST");
    request.set_path("/api/x?y=1");
    request.add_headers(ProxiedHttpHeader("Content-Type", "application/json"));
    request.add_headers(ProxiedHttpHeader());
    request.set_body(ascii("{}"));
    RendezvousEnvelope envelope;
    envelope.set_proxied_http_request(request);
    const Bytes bytes = written(envelope);
    // The first header has 2 + 12 bytes of name and 2 + 16 of value, hence its length of hex 20.
    // The default header writes neither member but stays in the list as 1a 00, so the number of
    // headers survives.
    const Bytes body = concat({hex("0a 04"), ascii("POST"), hex("12 0a"), ascii("/api/x?y=1"), hex("1a 20 0a 0c"),
                               ascii("Content-Type"), hex("12 10"), ascii("application/json"), hex("1a 00 22 02"),
                               ascii("{}")});
    // A single length byte is enough because the body has 6 + 12 + 34 + 2 + 4 = 58 bytes. From 128
    // on the length would need a second varint byte, which this cast doesn't build.
    EXPECT_EQ(bytes, concat({hex("da 01"), Bytes{static_cast<std::uint8_t>(body.size())}, body}));

    const RendezvousEnvelope back = parsed(bytes);
    const ProxiedHttpRequest& read = *back.proxied_http_request();
    EXPECT_EQ(read.method(), "POST");
    EXPECT_EQ(read.path(), "/api/x?y=1");
    ASSERT_EQ(read.headers().size(), 2u);
    EXPECT_EQ(read.headers()[0].name(), "Content-Type");
    EXPECT_EQ(read.headers()[0].value(), "application/json");
    EXPECT_EQ(read.headers()[1], ProxiedHttpHeader());
    EXPECT_EQ(read.body(), ascii("{}"));
    std::vector<std::string> names;
    for (const ProxiedHttpHeader& header : read.headers()) names.push_back(header.name());
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", ""}));
}

TEST(ProxiedHttpMessages, ResponseCarriesStatusHeadersBodyAndError) {
    ProxiedHttpResponse response;
    response.set_status(500);
    response.add_headers(ProxiedHttpHeader());
    // ff 00 is not valid UTF-8 and contains a zero byte, so it shows that the body travels as raw
    // bytes, without the check that text fields get.
    response.set_body(hex("ff 00"));
    response.set_error("bad gateway");
    RendezvousEnvelope envelope;
    envelope.set_proxied_http_response(response);
    const Bytes bytes = written(envelope);
    // 500 is 3 * 128 + 116, written f4 03. The length, hex 16, is 3 bytes of status, 2 of empty
    // header, 4 of body and 13 of error.
    EXPECT_EQ(bytes, concat({hex("e2 01 16 08 f4 03 12 00 1a 02 ff 00 22 0b"), ascii("bad gateway")}));
    const RendezvousEnvelope back = parsed(bytes);
    EXPECT_EQ(*back.proxied_http_response(), response);
    EXPECT_EQ(back.proxied_http_response()->error(), "bad gateway");
}

// Parse, then write, for the payloads that the service only carries.
TEST(OtherPayloads, ParseThenWrite) {
    // In EnvelopePayload11 fields 5 and 6 exclude each other: 30 01 discards the earlier 28 07, so
    // a payload of 10 bytes comes back as 8. The later arrival wins, not the higher number, so
    // field 5 with value 0 replaces an earlier field 6. Plain fields at their default are dropped,
    // which is why 0a 00 vanishes from EnvelopePayload18, while a one-of member such as 28 00
    // stays. Counters keep the full unsigned 64-bit range.
    const RewriteCase cases[] = {
        {"EnvelopePayload7 keeps field 1 unknown, behind field 2", "3a 04 08 05 10 01", "3a 04 10 01 08 05"},
        {"EnvelopePayload11: field 6 after field 5 holds 6, written after field 12",
         "5a 0a 28 07 0a 01 41 30 01 62 01 7a", "5a 08 0a 01 41 62 01 7a 30 01"},
        {"EnvelopePayload11: field 5 with 0 after field 6", "5a 04 30 01 28 00", "5a 02 28 00"},
        {"EnvelopePayload19 keeps field 8 unknown", "9a 01 02 40 01", "9a 01 02 40 01"},
        {"EnvelopePayload19: string member after bytes member", "9a 01 06 2a 01 ff 22 01 61", "9a 01 03 22 01 61"},
        {"EnvelopePayload8: bool 02 goes back as 01", "42 02 40 02", "42 02 40 01"},
        {"EnvelopePayload9: present counter of 0", "4a 02 42 00", "4a 02 42 00"},
        {"EnvelopeCounter of 2^63", "4a 0d 42 0b 08 80 80 80 80 80 80 80 80 80 01",
         "4a 0d 42 0b 08 80 80 80 80 80 80 80 80 80 01"},
        {"EnvelopeCounter of 2^64 - 1", "62 0d 22 0b 08 ff ff ff ff ff ff ff ff ff 01",
         "62 0d 22 0b 08 ff ff ff ff ff ff ff ff ff 01"},
        {"EnvelopePayload18: both nested messages, an empty text not written back", "92 01 06 4a 00 52 02 0a 00",
         "92 01 04 4a 00 52 00"},
        {"EnvelopePayload23 keeps its list in order", "ba 01 08 12 01 62 0a 00 12 01 61",
         "ba 01 06 12 01 62 12 01 61"},
        {"EnvelopePayload16: int32 -1", "82 01 0b 10 ff ff ff ff ff ff ff ff ff 01",
         "82 01 0b 10 ff ff ff ff ff ff ff ff ff 01"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_envelope(c.input), c.output) << c.name;
}

// A one-of member carries its own presence: setting it, even to 0 or an empty value, records which
// member was chosen, and leaving it out of the bytes would lose that choice.
TEST(OtherPayloads, OneOfMembersAtTheirDefaultAreStillWritten) {
    RendezvousEnvelope envelope;
    envelope.reset_payload(Payload::EnvelopePayload11).set_int32(5, 0);
    EXPECT_EQ(to_hex(written(envelope)), "5a 02 28 00");
    envelope.reset_payload(Payload::EnvelopePayload19).set_string(4, "");
    EXPECT_EQ(to_hex(written(envelope)), "9a 01 02 22 00");
    envelope.reset_payload(Payload::EnvelopePayload19).set_bytes(5, {});
    EXPECT_EQ(to_hex(written(envelope)), "9a 01 02 2a 00");
}

// The setters run in the order 6, 1, 12, 3, but the bytes come as 1, 3, 12 and then 6: plain
// fields go by number and the one-of member follows them. EnvelopePayload19 likewise writes 2, 11
// and then 4.
TEST(OtherPayloads, OneOfMemberGoesOutAfterEveryOtherField) {
    RendezvousEnvelope envelope;
    // The reference points at the message inside the envelope, so the setters show in written()
    // without a set_payload call. It is used only until the next reset_payload, which replaces
    // that message.
    protobuf_wire::Message& p11 = envelope.reset_payload(Payload::EnvelopePayload11);
    p11.set_bool(6, true);
    p11.set_bytes(1, hex("01"));
    p11.set_string(12, "z");
    p11.set_int32(3, 2);
    EXPECT_EQ(to_hex(written(envelope)), "5a 0a 0a 01 01 18 02 62 01 7a 30 01");

    protobuf_wire::Message& p19 = envelope.reset_payload(Payload::EnvelopePayload19);
    p19.set_string(4, "s");
    p19.set_int32(11, 1);
    p19.set_string(2, "t");
    EXPECT_EQ(to_hex(written(envelope)), "9a 01 08 12 01 74 58 01 22 01 73");
}

// ff and c0 never occur in UTF-8, and 80 is a continuation byte with nothing before it. In the
// list of 23 the first entry is valid, and the second still fails the whole parse.
TEST(OtherPayloads, InvalidTextFailsTheWholeEnvelope) {
    EXPECT_EQ(failure_of("b2 01 03 0a 01 ff"), ParseErrorKind::InvalidUtf8);                // EnvelopePayload22
    EXPECT_EQ(failure_of("4a 05 4a 03 0a 01 c0"), ParseErrorKind::InvalidUtf8);             // EnvelopeText in 9
    EXPECT_EQ(failure_of("ba 01 06 12 01 61 12 01 80"), ParseErrorKind::InvalidUtf8);       // list of 23
    EXPECT_EQ(failure_of("9a 01 03 22 01 ff"), ParseErrorKind::InvalidUtf8);                // one-of string of 19
    // Here the number is at fault, not text: 08 in the fifth byte is 8 * 2^28 = 2^31, one above
    // the int32 maximum.
    EXPECT_EQ(failure_of("32 06 10 80 80 80 80 08"), ParseErrorKind::Int32OutOfRange);      // EnvelopePayload6
}

TEST(TypedMessages, ReadAbsentNestedAsEmptyAndCompareByValue) {
    // A const message can't create the nested list on access, so the getter hands back an empty
    // one to read. has_server_list() is what tells an absent list from an empty one.
    const NatProbeResponse response;
    EXPECT_FALSE(response.has_server_list());
    EXPECT_EQ(response.server_list().serial(), 0);
    EXPECT_TRUE(response.server_list().rendezvous_servers().empty());

    NatProbeResponse a;
    a.mutable_server_list().add_rendezvous_servers("x:21116");
    // The copy is deep: clearing the servers of b below leaves those of a in place.
    NatProbeResponse b = a;
    EXPECT_EQ(a, b);
    // Emptying the entries leaves b with a list that is present but empty; clear_server_list()
    // then removes the list itself.
    b.mutable_server_list().mutable_rendezvous_servers().clear();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.server_list().rendezvous_servers(), (std::vector<std::string>{"x:21116"}));
    b.clear_server_list();
    EXPECT_FALSE(b.has_server_list());
}

}  // namespace
}  // namespace zelq_common::rendezvous
