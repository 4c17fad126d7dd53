/*
 * Tests a table-driven protobuf codec: message descriptors list the fields, parse fills a Message
 * from bytes, and write_to_bytes turns it back. Many cases are hex strings run through rewrite,
 * which parses and writes again, so the expected output shows both the value rules and the
 * canonical field order. The failure cases also pin the error kind and the byte offset. The rest
 * covers nesting limits, cached sizes, and the copy, equality and misuse rules of Message itself.
 */
#include "libs/zelq_common/src/protobuf_wire.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "libs/zelq_common/tests/rendezvous_test_support.hpp"

// Tables of the codec's own tests: one field of every type, and a message that nests itself.
namespace zelq_common::protobuf_wire::test_tables {

// Declared ahead of its table because fields 9 and 10 refer to this same descriptor, which lets
// the tests nest messages to any depth with one type.
extern const MessageDesc kScalars;
// Fields 11 and 12 form oneof 1. Field 40 is listed after them on purpose, to show that the table
// is reordered, and its number is high enough to need a two-byte tag.
constexpr auto kScalarsTable = field_table(std::array{
    scalar(1, FieldType::Int32), scalar(2, FieldType::Uint32), scalar(3, FieldType::Uint64),
    scalar(4, FieldType::Bool), scalar(5, FieldType::String), scalar(6, FieldType::Bytes),
    repeated(7, FieldType::String), repeated(8, FieldType::Bytes), nested(9, kScalars),
    repeated_nested(10, kScalars), one_of(1, scalar(11, FieldType::Int32)), one_of(1, scalar(12, FieldType::String)),
    scalar(40, FieldType::Int32)});
constinit const MessageDesc kScalars("Scalars", kScalarsTable, &create_generic<kScalars>, &default_generic<kScalars>);

// A second descriptor, needed to show that a message of another type is refused as the value of
// field 9.
constexpr auto kOtherTable = field_table(std::array{scalar(1, FieldType::Int32)});
constinit const MessageDesc kOther("Other", kOtherTable, &create_generic<kOther>, &default_generic<kOther>);

}  // namespace zelq_common::protobuf_wire::test_tables

namespace zelq_common::protobuf_wire {
namespace {

using test_tables::kScalars;
using testing::dump;
using testing::hex;
using testing::RewriteCase;
using testing::to_hex;

std::expected<Message, ParseError> parse_scalars(const Bytes& bytes) {
    Message message(kScalars);
    if (auto parsed = parse(message, bytes); !parsed) return std::unexpected(parsed.error());
    return message;
}

// Gives the rewritten bytes as hex or the error kind as text, so a table row can expect either in
// the same string column.
std::string rewrite(const Bytes& bytes) {
    auto message = parse_scalars(bytes);
    if (!message) return std::string("error: ") + std::string(to_string(message.error().kind));
    return to_hex(*write_to_bytes(*message));
}

TEST(ProtobufWireTable, PutsOneOfMembersLastAndSharesTheirSlot) {
    std::vector<std::uint32_t> order;
    for (const FieldDesc& f : kScalars.fields) order.push_back(f.number);
    // The thirteen fields need twelve slots, since 11 and 12 can never be held together. The
    // lookups that give null cover a number in the gap between 12 and 40 and one beyond the
    // highest.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40, 11, 12}));
    EXPECT_EQ(kScalars.find(11)->slot, kScalars.find(12)->slot);
    EXPECT_EQ(kScalars.slot_count, 12);
    EXPECT_EQ(kScalars.find(40)->tag_size, 2);
    EXPECT_EQ(kScalars.find(40)->tag, 40u << 3);
    EXPECT_EQ(kScalars.find(13), nullptr);
    EXPECT_EQ(kScalars.find(1000), nullptr);
}

// Parse, then write: the value rules of every field type. Failures show as "error: <kind>".
TEST(ProtobufWireRead, ValuesAndTheirRangeChecks) {
    // A negative int32 is sign-extended to 64 bits and takes ten bytes, so the five-byte ff ff ff
    // ff 0f is 4294967295 and out of range. The tenth byte of a varint holds only bit 63, hence 01
    // passes and 02 fails. The ten-byte bool has just that bit set and reads false if cut to 32
    // bits. Tag c0 02 is 64 + 2 * 128 = 320, which is 40 << 3.
    const RewriteCase cases[] = {
        {"int32 -1 as ten bytes", "08 ff ff ff ff ff ff ff ff ff 01", "08 ff ff ff ff ff ff ff ff ff 01"},
        {"int32 max", "08 ff ff ff ff 07", "08 ff ff ff ff 07"},
        {"int32 min", "08 80 80 80 80 f8 ff ff ff ff 01", "08 80 80 80 80 f8 ff ff ff ff 01"},
        {"int32 -1 as five bytes", "08 ff ff ff ff 0f", "error: int32 value out of range"},
        {"int32 max + 1", "08 80 80 80 80 08", "error: int32 value out of range"},
        {"int32 min - 1", "08 ff ff ff ff f7 ff ff ff ff 01", "error: int32 value out of range"},
        {"uint32 max", "10 ff ff ff ff 0f", "10 ff ff ff ff 0f"},
        {"uint32 max + 1", "10 80 80 80 80 10", "error: uint32 value out of range"},
        {"uint64 max", "18 ff ff ff ff ff ff ff ff ff 01", "18 ff ff ff ff ff ff ff ff ff 01"},
        {"uint64 2^63", "18 80 80 80 80 80 80 80 80 80 01", "18 80 80 80 80 80 80 80 80 80 01"},
        {"varint beyond 64 bits", "18 ff ff ff ff ff ff ff ff ff 02", "error: invalid varint"},
        {"varint of eleven bytes", "18 80 80 80 80 80 80 80 80 80 80 00", "error: invalid varint"},
        {"non-canonical varint", "18 83 80 00", "18 03"},
        {"bool 2 reads true, written 01", "20 02", "20 01"},
        {"bool of ten bytes", "20 80 80 80 80 80 80 80 80 80 01", "20 01"},
        {"scalars at their default are not written", "08 00 10 00 18 00 20 00 2a 00 32 00", ""},
        {"last occurrence wins", "08 01 08 02 2a 01 61 2a 01 62", "08 02 2a 01 62"},
        {"repeated keep order and empty elements", "3a 01 61 3a 00 42 00 3a 01 62", "3a 01 61 3a 00 3a 01 62 42 00"},
        {"utf-8 of every width", "2a 0a 61 c3 a9 e2 82 ac f0 9f 98 80", "2a 0a 61 c3 a9 e2 82 ac f0 9f 98 80"},
        {"bytes need not be utf-8", "32 02 ff c0", "32 02 ff c0"},
        {"known number with another wire type is unknown", "0a 01 61 08 05", "08 05 0a 01 61"},
        {"two-byte known tag", "c0 02 07", "c0 02 07"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite(hex(c.input)), c.output) << c.name;
}

TEST(ProtobufWireRead, StringsMustBeValidUtf8) {
    // In order: a byte that UTF-8 never uses, two overlong forms, a surrogate, a code point above
    // U+10FFFF, a cut sequence, a lone continuation byte and a five-byte form.
    const char* invalid[] = {"ff", "c0 80", "e0 80 80", "ed a0 80", "f4 90 80 80", "e2 82", "80", "f8 88 80 80 80"};
    for (const char* text : invalid) {
        const Bytes value = hex(text);
        const Bytes frame = testing::concat({hex("2a"), Bytes{static_cast<std::uint8_t>(value.size())}, value});
        auto parsed = parse_scalars(frame);
        ASSERT_FALSE(parsed) << text;
        // The offset is that of the length byte right after the tag, not that of the offending
        // byte inside the string.
        EXPECT_EQ(parsed.error(), (ParseError{ParseErrorKind::InvalidUtf8, 1})) << text;
    }
}

TEST(ProtobufWireRead, NestedMessagesReplaceInsteadOfMerging) {
    // Field 9 twice: the second has only field 2, the first only field 1.
    EXPECT_EQ(rewrite(hex("4a 02 08 07 4a 02 10 05")), "4a 02 10 05");
    // Present but empty stays present.
    auto message = parse_scalars(hex("4a 00"));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->has_message(9));
    EXPECT_EQ(to_hex(*write_to_bytes(*message)), "4a 00");
}

TEST(ProtobufWireRead, OneOfKeepsTheLastMemberAndWritesItLast) {
    EXPECT_EQ(rewrite(hex("58 07 08 01 62 01 7a c0 02 03")), "08 01 c0 02 03 62 01 7a");
    // A oneof member is written even at its default value, because its presence says which member
    // is held; a plain scalar of 0 would be left out.
    EXPECT_EQ(rewrite(hex("62 01 7a 58 00")), "58 00");
    auto message = parse_scalars(hex("62 00"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->oneof_case(1), 12u);
}

TEST(ProtobufWireRead, UnknownFieldsGoBackSortedByNumberThenKind) {
    // Arrival: 3 varint, 3 fixed32, 1 bytes, 3 varint, 1 fixed64, 2^29-1 varint, 30 bytes.
    const Bytes input = hex(
        "98 01 05 9d 01 01 02 03 04 82 02 01 41 98 01 06 89 02 01 02 03 04 05 06 07 08 f8 ff ff ff 0f 00 f2 01 00");
    auto message = parse_scalars(input);
    ASSERT_TRUE(message);
    // Field numbers 19, 32 and 33 are unknown to the table.
    EXPECT_EQ(to_hex(*write_to_bytes(*message)),
              "9d 01 01 02 03 04 98 01 05 98 01 06 f2 01 00 82 02 01 41 89 02 01 02 03 04 05 06 07 08 "
              "f8 ff ff ff 0f 00");
    ASSERT_EQ(message->unknown_fields().size(), 7u);
    EXPECT_EQ(message->unknown_fields()[0].wire_type, WireType::Fixed32);
    EXPECT_EQ(message->unknown_fields()[1].value, 5u);
    EXPECT_EQ(message->unknown_fields()[2].value, 6u);
}

TEST(ProtobufWireRead, Failures) {
    struct Case {
        const char* name;
        const char* input;
        ParseError error;
    };
    // Offsets count from the start of the whole input, also inside nested messages. A bad tag is
    // reported where it starts, a cut varint at the end of the input, and a cut fixed-size or
    // string value where its data begins. A nested length is checked against the enclosing
    // message: in 4a 02 4a 05 the outer message ends at byte 4, so five more bytes exceed it. A
    // length of 2^64 - 1 cannot be added to position 11 without wrapping, which has its own error
    // kind.
    const Case cases[] = {
        {"field number 0", "08 01 00 01", {ParseErrorKind::IncorrectTag, 2}},
        {"wire type 6", "0e", {ParseErrorKind::IncorrectTag, 0}},
        {"wire type 7 in a nested message", "4a 01 0f", {ParseErrorKind::IncorrectTag, 2}},
        {"stray end group", "08 01 0c", {ParseErrorKind::UnexpectedWireType, 2}},
        {"tag beyond 32 bits", "80 80 80 80 10 00", {ParseErrorKind::InvalidVarint, 0}},
        {"input ends in a tag", "c0", {ParseErrorKind::UnexpectedEof, 1}},
        {"input ends in a varint", "08 80", {ParseErrorKind::UnexpectedEof, 2}},
        {"input ends in a fixed32", "9d 01 01 02 03", {ParseErrorKind::UnexpectedEof, 2}},
        {"input ends in a fixed64", "99 01 01", {ParseErrorKind::UnexpectedEof, 2}},
        {"input ends in a string", "2a 03 61", {ParseErrorKind::UnexpectedEof, 2}},
        {"input ends in unknown bytes", "9a 01 05 01", {ParseErrorKind::UnexpectedEof, 3}},
        {"string past its message's end", "4a 02 2a 05 61 62 63 64 65", {ParseErrorKind::UnexpectedEof, 4}},
        {"nested past its message's end", "4a 02 4a 05 08 01 08 01 08", {ParseErrorKind::LimitExceeded, 4}},
        {"length overflowing the end position", "4a ff ff ff ff ff ff ff ff ff 01",
         {ParseErrorKind::LimitOverflow, 11}},
        {"group reaching the end of input", "0b 08 01", {ParseErrorKind::UnexpectedEof, 3}},
        {"group reaching the end of its message", "4a 01 0b 0c", {ParseErrorKind::UnexpectedEof, 3}},
        {"group closed by another number", "0b 13 0c 14", {ParseErrorKind::MismatchedEndGroup, 2}},
        {"incorrect tag inside a group", "0b 0f 0c", {ParseErrorKind::IncorrectTag, 1}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_scalars(hex(c.input));
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error(), c.error) << c.name << ": " << to_string(parsed.error().kind);
    }
}

TEST(ProtobufWireRead, MessagesTruncatedByTheInputEndAtTheInput) {
    // Field 9 declares 16 bytes; the input ends between two of its fields.
    EXPECT_EQ(rewrite(hex("4a 10 08 05")), "4a 02 08 05");
    // Inside it, field 10 declares 8 bytes, within the 16 but past the input.
    EXPECT_EQ(rewrite(hex("4a 10 52 08 10 07")), "4a 04 52 02 10 07");
    EXPECT_EQ(rewrite(hex("4a 10 08")), "error: unexpected end of input");
}

TEST(ProtobufWireRead, GroupsAreSkippedWholeAndDropped) {
    // Field 1 as a group holds two fields, and field 2 as a group holds an empty group and a
    // fixed32. Unlike other unknown fields, none of this is written back; only 08 05 between the
    // groups remains.
    EXPECT_EQ(rewrite(hex("0b 08 01 12 00 0c 08 05 13 0b 0c 1d 01 02 03 04 14")), "08 05");
}

// Hostile nesting of start-group tags must neither overflow the stack nor pass unterminated.
TEST(ProtobufWireRead, DeeplyNestedGroupsDoNotRecurse) {
    constexpr std::size_t kDepth = 1'000'000;
    // Each 0x0b opens another group of field 1, so a parser using one call frame per level would
    // need a million of them. The error must point to the end of the input, after all the tags
    // were read.
    Bytes open(kDepth, 0x0b);
    auto unterminated = parse_scalars(open);
    ASSERT_FALSE(unterminated);
    EXPECT_EQ(unterminated.error(), (ParseError{ParseErrorKind::UnexpectedEof, kDepth}));

    Bytes balanced = open;
    balanced.insert(balanced.end(), kDepth, 0x0c);
    // A normal field after the last end tag shows that parsing resumes at the right place once all
    // groups are closed.
    balanced.insert(balanced.end(), {0x08, 0x05});
    EXPECT_EQ(to_hex(*write_to_bytes(*parse_scalars(balanced))), "08 05");
}

// Wraps the field 08 01 in the given number of field 9 messages, working from the inside out
// because each length depends on the finished body.
Bytes nested_frame(int levels) {
    Bytes body = hex("08 01");
    for (int i = 0; i < levels; ++i) {
        Bytes outer = hex("4a");
        // Writes the length as a varint of one or two bytes: a body of 128 bytes gives 80 01. Two
        // bytes reach 16383, far above the 242 bytes of the deepest frame built here.
        outer.push_back(static_cast<std::uint8_t>(body.size() & 0x7f) | (body.size() >= 0x80 ? 0x80 : 0));
        if (body.size() >= 0x80) outer.push_back(static_cast<std::uint8_t>(body.size() >> 7));
        outer.insert(outer.end(), body.begin(), body.end());
        body = std::move(outer);
    }
    return body;
}

TEST(ProtobufWireRead, AtMostOneHundredEmbeddedMessagesOpen) {
    auto deepest = parse_scalars(nested_frame(kMaxNestingDepth));
    ASSERT_TRUE(deepest);
    // Walks down through field 9 to prove that the innermost value arrived, not just that parsing
    // succeeded.
    const Message* at = &*deepest;
    for (int i = 0; i < kMaxNestingDepth; ++i) at = &at->get_message(9);
    EXPECT_EQ(at->get_int32(1), 1);

    auto too_deep = parse_scalars(nested_frame(kMaxNestingDepth + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind, ParseErrorKind::NestingTooDeep);
}

TEST(ProtobufWireRead, FailureLeavesTheMessageCleared) {
    Message message(kScalars);
    message.set_int32(1, 9);
    // Field 1 is read before the bad string fails, yet neither the new 2 nor the earlier 9 may
    // remain. Afterwards the message is usable again, and empty input is a valid message.
    ASSERT_FALSE(parse(message, hex("08 02 2a 01 ff")));
    EXPECT_EQ(message, Message(kScalars));
    EXPECT_TRUE(parse(message, hex("")));
}

TEST(ProtobufWireWrite, StoresEveryNestedSizeAndAllocatesExactly) {
    Message message(kScalars);
    message.mutable_message(9).set_string(5, "abc");
    message.add_message(10).mutable_message(9).set_int32(1, -1);
    const Bytes bytes = *write_to_bytes(message);
    // The innermost message is 1 + 10 = 11 bytes (0b), as -1 takes ten. Its tag and length bring
    // the field 10 element to 13 (0d), and the whole is 7 + 15 = 22 bytes.
    EXPECT_EQ(to_hex(bytes), "4a 05 2a 03 61 62 63 52 0d 4a 0b 08 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_EQ(bytes.capacity(), bytes.size());
    // The sizes are read after writing, since it is the write that stores them at each level for
    // use as length prefixes.
    EXPECT_EQ(message.cached_size(), bytes.size());
    EXPECT_EQ(message.get_message(9).cached_size(), 5u);
    EXPECT_EQ(message.message_at(10, 0).cached_size(), 13u);
    EXPECT_TRUE(write_to_bytes(Message(kScalars))->empty());
}

// Many small fields and byte strings larger than the writer's staging buffer, in every order.
TEST(ProtobufWireWrite, LargeAndManyFieldsComeOutWhole) {
    Message message(kScalars);
    message.mutable_strings(7).assign(300, "");
    Bytes big(70'000);
    // The bytes step by 7 and repeat only every 256, so a lost or misplaced piece shows up in the
    // comparison at the end.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    message.set_bytes(6, big);
    message.mutable_bytes_list(8) = {Bytes(250, 1), Bytes(3, 2), big, Bytes(256, 3)};
    for (int i = 0; i < 40; ++i) message.add_message(10).set_uint64(3, ~std::uint64_t{0});
    const Bytes bytes = *write_to_bytes(message);
    EXPECT_EQ(bytes.size(), message.cached_size());
    // Field 6 has the lowest number set, so it comes first. Its length 70000 splits into 7-bit
    // groups 112, 34 and 4, lowest first, giving f0 a2 04.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), hex("32 f0 a2 04"));
    auto back = parse_scalars(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, message);
}

TEST(ProtobufWireMessage, OneOfAccessors) {
    Message message(kScalars);
    EXPECT_EQ(message.oneof_case(1), 0u);
    // Setting a member to zero still selects it, so the case becomes 11 and the value is written.
    message.set_int32(11, 0);
    EXPECT_EQ(message.oneof_case(1), 11u);
    EXPECT_EQ(to_hex(*write_to_bytes(message)), "58 00");
    message.set_string(12, "x");
    EXPECT_EQ(message.oneof_case(1), 12u);
    // Reading a member that is not held gives its default and does not change which one is held.
    EXPECT_EQ(message.get_int32(11), 0);
    message.clear_field(11);  // not the member held: nothing changes
    EXPECT_EQ(message.get_string(12), "x");
    message.clear_oneof(1);
    EXPECT_EQ(message.oneof_case(1), 0u);
    EXPECT_TRUE(write_to_bytes(message)->empty());
    // The table has only oneof 1, so asking for another is a usage error rather than an empty
    // case.
    EXPECT_THROW(message.oneof_case(2), std::invalid_argument);
}

TEST(ProtobufWireMessage, CopiesAreDeepAndMovesLeaveAnEmptyMessage) {
    Message original(kScalars);
    // Field 1 with a length-delimited tag lands among the unknown fields, so the copy has to cover
    // unknown data, a nested message and a repeated one.
    ASSERT_TRUE(parse(original, hex("0a 01 61 4a 07 2a 05 69 6e 6e 65 72 52 02 08 04")));

    Message copy = original;
    EXPECT_EQ(copy, original);
    copy.mutable_message(9).set_string(5, "changed");
    EXPECT_EQ(original.get_message(9).get_string(5), "inner");
    EXPECT_NE(copy, original);

    Message moved = std::move(copy);
    EXPECT_EQ(moved.get_message(9).get_string(5), "changed");
    EXPECT_EQ(copy, Message(kScalars));  // NOLINT(bugprone-use-after-move): moved-from is empty
    // A moved-from message keeps its descriptor, so it can be filled again.
    copy.set_int32(1, 3);
    EXPECT_EQ(copy.get_int32(1), 3);
}

TEST(ProtobufWireMessage, EqualityFollowsValuesNotStorage) {
    // Storing a default value equals never setting it, matching what would be written. A present
    // but empty nested message and an unknown field both produce bytes, so they make messages
    // differ.
    Message written(kScalars);
    written.set_int32(1, 0);
    written.set_string(5, "");
    EXPECT_EQ(written, Message(kScalars));
    Message with_empty_nested(kScalars);
    with_empty_nested.mutable_message(9);
    EXPECT_NE(with_empty_nested, Message(kScalars));
    Message unknown(kScalars);
    ASSERT_TRUE(parse(unknown, hex("0a 00")));
    EXPECT_NE(unknown, Message(kScalars));
}

TEST(ProtobufWireMessage, AbsentNestedReadsAsAnEmptyMessage) {
    const Message message(kScalars);
    EXPECT_FALSE(message.has_message(9));
    EXPECT_EQ(&message.get_message(9).descriptor(), &kScalars);
    // An absent message reads as an empty one of the same type, so getters can be chained through
    // missing levels without checks.
    EXPECT_EQ(message.get_message(9).get_message(9).get_int32(1), 0);
}

TEST(ProtobufWireMessage, MisuseIsReportedNotUndefined) {
    Message message(kScalars);
    // In order: wrong field type, number not in the table, a singular field read as a list, an
    // index into an empty list, and a nested message with another descriptor.
    EXPECT_THROW(message.get_string(1), std::invalid_argument);
    EXPECT_THROW(message.set_int32(77, 1), std::invalid_argument);
    EXPECT_THROW(message.get_strings(5), std::invalid_argument);
    EXPECT_THROW(message.message_at(10, 0), std::invalid_argument);
    EXPECT_THROW(message.set_message(9, Message(test_tables::kOther)), std::invalid_argument);
}

TEST(ProtobufWireError, TextNamesTheKindAndThePlace) {
    // The caller's description goes into the text between "invalid" and the error kind, so the
    // same parse error can name different messages.
    const Error error = to_error(ParseError{ParseErrorKind::IncorrectTag, 3}, "test message");
    EXPECT_EQ(error.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(error.text(), "invalid test message: incorrect tag at byte 3");
}

}  // namespace
}  // namespace zelq_common::protobuf_wire
