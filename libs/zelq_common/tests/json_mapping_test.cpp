/*
 * Checks how C++ types are read from JSON and written back. Types under test carry a constexpr
 * description, a tagged or plain name, or a specialized trait, and the mapping code works from
 * that. Input goes in through two routes, straight from text or from an already parsed, held
 * value; check_value takes one expectation for both, or the text's first and the held value's
 * second where they differ. Writing is checked through encode against exact strings. Failure
 * wording is compared too, so changing a message in the mapping code breaks tests here.
 */
#include "libs/zelq_common/src/json/mapping.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zelq_common/testing/json_forms.hpp"

namespace zelq_common::json::mapping {
namespace {

using testing::check_tagged;
using testing::check_value;
using testing::decode_held;
using testing::decode_text;
using testing::fails;
using testing::kOk;

// Plain record whose three fields are required. The order of the field() calls matters: it sets
// the positions in the array form, the order of written members, and which missing field is
// reported first.
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::string label;
    static constexpr auto json =
        record("Point", field("x", &Point::x), field("y", &Point::y), field("label", &Point::label));
    bool operator==(const Point&) const = default;
};

TEST(JsonRecord, ObjectFormMatchesMembersByName) {
    const Point p{1, -2, "a"};
    check_value<Point>(R"({"x":1,"y":-2,"label":"a"})", kOk, p);
    // Members are matched by name, so their order in the text has no effect on the result.
    check_value<Point>(R"({"label":"a","y":-2,"x":1})", kOk, p);
    check_value<Point>(R"({"\u0078":1,"y":-2,"label":"a"})", kOk, p);  // escaped key
    // Unknown members are skipped whatever they hold, and a repeated unknown `z` is no duplicate.
    // Names are case-sensitive: `X` counts as unknown, otherwise its string would fail as an i32.
    check_value<Point>(R"({"x":1,"z":[1,{"q":null}],"y":-2,"z":0,"label":"a","X":"no"})", kOk, p);
    check_value<Point>(R"({"x":1,"y":-2})", fails("missing field `label`"));
    // Both `x` and `y` are missing here; the one declared first is named.
    check_value<Point>(R"({"label":"a"})", fails("missing field `x`"));
    check_value<Point>(R"({})", fails("missing field `x`"));
    check_value<Point>(R"({"x":1,"x":1,"y":2,"label":""})", fails("duplicate field `x`"));
    // Skipping an unknown member still parses it, so the broken list inside `z` fails the whole
    // object.
    check_value<Point>(R"({"x":1,"z":[1,},"y":2,"label":""})", fails());
    check_value<Point>(R"("x")", fails("invalid type: string \"x\", expected struct Point"));
    // A peer's text in a failure stays on one line.
    check_value<Point>(R"("two\nlines\u001b")", fails(R"(invalid type: string "two\nlines\u{1b}", expected struct Point)"));
    check_value<Point>(R"(null)", fails("expected struct Point"));
}

TEST(JsonRecord, DuplicateFailsBeforeItsValueIsRead) {
    // The second value is malformed; the repeated key is what gets reported.
    const auto result = decode_text<Point>(R"({"x":1,"x":})");
    // Stops the test on an unexpected success, so error() below is reached only when there is an
    // error.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "duplicate field `x`");
}

TEST(JsonRecord, ArrayFormHasEveryFieldInOrder) {
    check_value<Point>(R"([1,-2,"a"])", kOk, Point{1, -2, "a"});
    // The length in the message is the number of elements found before the list ended, here 2 of
    // the 3 needed.
    check_value<Point>(R"([1,-2])", fails("invalid length 2, expected struct Point with 3 elements"));
    check_value<Point>(R"([])", fails("invalid length 0, expected struct Point with 3 elements"));
    // A surplus element is not reported as a wrong length: after the third field the reader
    // expects the closing bracket and treats what follows as trailing.
    check_value<Point>(R"([1,-2,"a",4])", fails("trailing characters"));
    check_value<Point>(R"(["a",-2,"a"])", fails("expected i32"));
}

// Record whose fields may each be missing or hold an unfit value, in which case the member default
// stands. `note` differs twice: its leniency is the text-only kind, and the writer leaves it out
// when empty.
struct Settings {
    std::int32_t level = 0;
    std::string name;
    std::vector<std::uint8_t> key;
    std::string note;
    static constexpr auto json =
        record("Settings", field<lenient>("level", &Settings::level), field<lenient>("name", &Settings::name),
               field<lenient>("key", &Settings::key), field<lenient_text | omit_empty>("note", &Settings::note));
    bool operator==(const Settings&) const = default;
};

TEST(JsonRecord, LenientFieldsTakeTheirDefault) {
    check_value<Settings>(R"({})", kOk, Settings{});
    // Since no field is required, an array may stop early, even before the first element; the
    // fields not reached keep their defaults.
    check_value<Settings>(R"([])", kOk, Settings{});
    check_value<Settings>(R"([5,"n"])", kOk, Settings{5, "n", {}, ""});
    // 1.0 is refused for an integer field although its value is whole, so `level` falls back to 0.
    // One bad element drops the whole list: [1,256] gives an empty `key`, not {1}.
    check_value<Settings>(R"({"level":1.0,"name":5,"key":[1,256],"note":7})", kOk, Settings{});
    check_value<Settings>(R"({"level":"1","name":["n"],"key":"ab"})", kOk, Settings{});
    // Fields fall back one by one. 2147483648 is one above the i32 maximum, so `level` becomes 0,
    // and `name` ignores an object, while the valid `key` is still kept.
    check_value<Settings>(R"({"level":2147483648,"name":{"a":[1]},"key":[1,2]})", kOk, Settings{0, "", {1, 2}, ""});
    check_value<Settings>(R"({"level":-3,"name":"x","key":[],"note":"y"})", kOk, Settings{-3, "x", {}, "y"});
    // An unfit value must still be well-formed, and a repeated field still fails.
    check_value<Settings>(R"({"name":[1,}})", fails());
    check_value<Settings>(R"({"level":1,"level":1})", fails("duplicate field `level`"));
    // Leniency covers missing and unfit values, not extra ones: a fifth element after four fields
    // still fails.
    check_value<Settings>(R"([1,"a",[],"b",5])", fails("trailing characters"));
    // A text-only lenient field refuses a container in the text and ignores it when held.
    check_value<Settings>(R"({"note":[1]})", fails(), kOk);
    check_value<Settings>(R"({"note":{"a":1}})", fails(), kOk);
}

TEST(JsonRecord, WriterPutsEveryFieldInDeclaredOrder) {
    EXPECT_EQ(encode(Point{1, -2, "a\"b"}), R"({"x":1,"y":-2,"label":"a\"b"})");
    // Only `note` disappears when empty; `name` and `key` are still written as an empty string and
    // an empty list.
    EXPECT_EQ(encode(Settings{0, "", {}, ""}), R"({"level":0,"name":"","key":[]})");
    EXPECT_EQ(encode(Settings{1, "n", {0, 255}, "x"}), R"({"level":1,"name":"n","key":[0,255],"note":"x"})");
}

TEST(JsonScalars, IntegerKindsByRangeAndSpelling) {
    // One JSON text and, for each numeric type, whether it must be accepted.
    struct Row {
        const char* text;
        bool i32, i64, u8, u16, u32, u64, f32;
    };
    // Texts sit on both sides of the integer limits. Spelling counts as well as value: 7.0 and 7e0
    // are whole but suit just the float column, while -0 is accepted even by unsigned types.
    // 9223372036854775808 is 2^63, too big for i64 but fine for u64; one step above the u64
    // maximum only the float is left.
    const Row rows[] = {
        {"7", true, true, true, true, true, true, true},
        {"7.0", false, false, false, false, false, false, true},
        {"7e0", false, false, false, false, false, false, true},
        {"-0", true, true, true, true, true, true, true},
        {"-1", true, true, false, false, false, false, true},
        {"255", true, true, true, true, true, true, true},
        {"256", true, true, false, true, true, true, true},
        {"65535", true, true, false, true, true, true, true},
        {"65536", true, true, false, false, true, true, true},
        {"2147483647", true, true, false, false, true, true, true},
        {"2147483648", false, true, false, false, true, true, true},
        {"-2147483648", true, true, false, false, false, false, true},
        {"-2147483649", false, true, false, false, false, false, true},
        {"4294967295", false, true, false, false, true, true, true},
        {"4294967296", false, true, false, false, false, true, true},
        {"9223372036854775807", false, true, false, false, false, true, true},
        {"9223372036854775808", false, false, false, false, false, true, true},
        {"-9223372036854775808", false, true, false, false, false, false, true},
        {"18446744073709551615", false, false, false, false, false, true, true},
        {"18446744073709551616", false, false, false, false, false, false, true},
        {"1.5", false, false, false, false, false, false, true},
        {"\"5\"", false, false, false, false, false, false, false},
        {"null", false, false, false, false, false, false, false},
        {"true", false, false, false, false, false, false, false},
        {"[5]", false, false, false, false, false, false, false},
    };
    auto expect = [](bool ok) { return ok ? kOk : fails(); };
    for (const Row& row : rows) {
        // Adds the row's text to a failure message; without it the seven checks below would not
        // show which input broke.
        SCOPED_TRACE(row.text);
        check_value<std::int32_t>(row.text, expect(row.i32));
        check_value<std::int64_t>(row.text, expect(row.i64));
        check_value<std::uint8_t>(row.text, expect(row.u8));
        check_value<std::uint16_t>(row.text, expect(row.u16));
        check_value<std::uint32_t>(row.text, expect(row.u32));
        check_value<std::uint64_t>(row.text, expect(row.u64));
        check_value<float>(row.text, expect(row.f32));
    }
    check_value<std::uint8_t>("256", fails("invalid value: integer `256`, expected u8"));
    check_value<std::int32_t>("1.5", fails("invalid type: floating point `1.5`, expected i32"));
    // The message shows the parsed number, not its spelling: 1e3 is reported as `1000.0`. An
    // exponent makes it a floating point value, so u64 refuses it although 1000 would fit.
    check_value<std::uint64_t>("1e3", fails("invalid type: floating point `1000.0`, expected u64"));
    check_value<std::int32_t>("\"5\"", fails("invalid type: string \"5\", expected i32"));
}

TEST(JsonScalars, FloatsTakeTheNearestValue) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* text;
        float value;
    };
    // Precision loss and overflow are accepted, not reported. 16777217 is 2^24 + 1, halfway
    // between two floats, and goes to the even neighbour 16777216. 1e39 is beyond float but within
    // double, and 1e400 is beyond both; each becomes infinity. 1e-50 is below the smallest float
    // and becomes zero.
    const Row rows[] = {
        {"7", 7.0f},
        {"7.0", 7.0f},
        {"7e0", 7.0f},
        {"-2", -2.0f},
        {"16777217", 16777216.0f},
        {"0.1", 0.1f},
        {"1e39", inf},
        {"-1e39", -inf},
        {"1e400", inf},
        {"3.4028235e38", std::numeric_limits<float>::max()},   // above the largest float, rounds down to it
        {"3.4028235677973366e38", inf},                        // the tie rounds to infinity
        {"3.4028236e38", inf},
        {"1e-50", 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        check_value<float>(row.text, kOk, row.value);
    }
    check_value<float>("null", fails("invalid type: null, expected f32"));
}

TEST(JsonScalars, BooleansTextsAndCharacters) {
    check_value<bool>("true", kOk, true);
    check_value<bool>("false", kOk, false);
    // No conversion from numbers or strings: 0, 1 and the quoted word are refused like any other
    // type.
    for (const char* text : {"0", "1", "\"true\"", "null", "[]"}) check_value<bool>(text, fails("a boolean"));

    check_value<std::string>(R"("a\tb")", kOk, std::string("a\tb"));
    for (const char* text : {"5", "null", "true", "[\"a\"]", "{}"}) check_value<std::string>(text, fails("a string"));

    check_value<char32_t>(R"("a")", kOk, U'a');
    // Two UTF-8 bytes, C3 A9, that form one character, so length is counted in scalar values and
    // not in bytes.
    check_value<char32_t>("\"\xC3\xA9\"", kOk, U'\u00e9');
    check_value<char32_t>("\"\xF0\x9F\x98\x80\"", kOk, U'\U0001F600');
    // An escaped surrogate pair joins into one character: 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, the same value as the four raw bytes above.
    check_value<char32_t>(R"("\ud83d\ude00")", kOk, U'\U0001F600');
    check_value<char32_t>(R"("")", fails("expected a character"));
    check_value<char32_t>(R"("ab")", fails("invalid value: string \"ab\", expected a character"));
    check_value<char32_t>("\"e\xCC\x81\"", fails("expected a character"));  // two scalar values
    // A number is not taken as a character code, even though 97 is the code of `a`.
    check_value<char32_t>("97", fails("a character"));
}

TEST(JsonShapes, OptionalListsTuplesAndMaps) {
    using Pair = std::pair<std::string, std::optional<std::string>>;
    check_value<std::optional<std::uint32_t>>("null", kOk, std::optional<std::uint32_t>());
    check_value<std::optional<std::uint32_t>>("4294967295", kOk, std::optional<std::uint32_t>(4294967295u));
    check_value<std::optional<std::uint32_t>>("nul", fails());
    // For anything but null the inner type decides, so the failure names u32 and not an optional.
    check_value<std::optional<std::uint32_t>>("-1", fails("expected u32"));

    check_value<std::vector<std::uint8_t>>("[]", kOk, std::vector<std::uint8_t>{});
    check_value<std::vector<std::uint8_t>>("[0,255]", kOk, std::vector<std::uint8_t>{0, 255});
    check_value<std::vector<std::uint8_t>>("[256]", fails("invalid value: integer `256`, expected u8"));
    check_value<std::vector<std::uint8_t>>("[-1]", fails("expected u8"));
    check_value<std::vector<std::uint8_t>>(R"("ab")", fails("expected a sequence"));
    check_value<std::vector<std::uint8_t>>("[1,]", fails("trailing comma"));

    check_value<Pair>(R"(["k",null])", kOk, Pair{"k", std::nullopt});
    check_value<Pair>(R"(["k","v"])", kOk, Pair{"k", "v"});
    // An optional element still needs its place in the list: null fills it, but leaving it out
    // makes the tuple too short.
    check_value<Pair>(R"(["k"])", fails("invalid length 1, expected a tuple of size 2"));
    check_value<Pair>(R"(["k",null,1])", fails("trailing characters"));
    // Unlike a record, a tuple has no object form, not even with positions as keys.
    check_value<Pair>(R"({"0":"k"})", fails("invalid type: map, expected a tuple of size 2"));
    check_value<std::tuple<std::int32_t, bool, std::string>>(R"([3,true,"x"])", kOk,
                                                            std::tuple<std::int32_t, bool, std::string>{3, true, "x"});

    using Map = std::map<std::string, std::string>;
    // A repeated key in a map is no failure, unlike a repeated record field; the last value wins,
    // so `a` ends as 2.
    check_value<Map>(R"({"a":"1","a":"2","b":""})", kOk, Map{{"a", "2"}, {"b", ""}});
    // Keys out of order, and an earlier key repeated after later ones.
    check_value<Map>(R"({"b":"1","a":"2","c":"3","a":"4"})", kOk, Map{{"a", "4"}, {"b", "1"}, {"c", "3"}});
    check_value<Map>(R"({})", kOk, Map{});
    check_value<Map>(R"({"a":1})", fails("a string"));
    check_value<Map>(R"(null)", fails("a map"));
    check_value<std::unordered_map<std::string, bool>>(R"({"x":true})", kOk,
                                                       std::unordered_map<std::string, bool>{{"x", true}});
}

// A byte read one element at a time by the general integer rule, never by the byte run.
struct GeneralByte {
    // Wraps the byte in a type of its own, so that a vector of these does not match the handling
    // given to a vector of std::uint8_t.
    std::uint8_t value = 0;
    bool operator==(const GeneralByte&) const = default;
};

}  // namespace

// The unnamed namespace is closed before this because a specialization must be declared in a
// namespace that encloses its primary template. The type is still visible here, as unnamed
// namespace members are in the scope around them.
template <>
struct Codec<GeneralByte> {
    template <class Src>
    static void read(Src& src, GeneralByte& out) {
        // The name `u8` ends up in failure messages. It must be the one used for plain bytes, or
        // the comparison of errors in the next test would fail.
        read_integer(src, out.value, "u8");
    }
    static void write(Writer& w, GeneralByte v) { w.integer(v.value); }
};

namespace {

// Bytes take a faster path through the text; it must accept, reject and place every failure
// exactly as the general steps do.
TEST(JsonShapes, BytesReadAsTheGeneralStepsDo) {
    // Decodes one text both ways and requires the same outcome. A failed ASSERT leaves just this
    // lambda, so the remaining texts are still tried.
    auto agree = [](const std::string& text) {
        SCOPED_TRACE(text);
        const auto fast = decode_text<std::vector<std::uint8_t>>(text);
        const auto general = decode_text<std::vector<GeneralByte>>(text);
        // The streamed part is evaluated only on a mismatch, when exactly one side failed, so the
        // conditional picks the side that really has an error.
        ASSERT_EQ(fast.has_value(), general.has_value()) << (fast ? general.error() : fast.error()).message;
        if (!fast) {
            EXPECT_EQ(fast.error(), general.error());
            return;
        }
        // Equal sizes must be settled first, since the loop indexes both vectors by the length of
        // one.
        ASSERT_EQ(fast->size(), general->size());
        for (std::size_t i = 0; i < fast->size(); ++i) EXPECT_EQ((*fast)[i], (*general)[i].value);
    };
    // Covers the ways a byte list can go wrong or look odd: leading zeros, values above 255,
    // signs, fractions and exponents, missing or doubled commas, cut-off input, inner whitespace,
    // and text after the closing bracket.
    for (const char* text : {"[]", "[ ]", "[0]", "[00]", "[01]", "[1,2,3]", " [ 1 , 2 ] ", "[255]", "[256]", "[999]",
                             "[1000]", "[-0]", "[-1]", "[1.5]", "[1e2]", "[7E1]", "[2x]", "[1,]", "[1 2]", "[,1]",
                             "[1,,2]", "[1", "[1,", "[12", "[\n7,\t8\r]", R"([1,"a"])", "[1,null]", "[1,[2]]",
                             "[255,0,9,10,99,100,199]", "[1]x", "[1,2]]"})
        agree(text);
    // Runs longer than the reader's block of values, ending well or failing past its boundary.
    auto run_of = [](std::size_t count, std::string_view tail) {
        std::string text = "[";
        // 37 and 256 share no factor, so the first 256 values are distinct: 0, 37, 74, 111 and so
        // on, with 259 wrapping to 3. The run thus mixes one, two and three digit numbers, and a
        // lost or swapped element shows up.
        for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::to_string(i * 37 % 256);
        return text + std::string(tail);
    };
    // Counts just below, at and just above 64, then longer runs. The tails place a good end, a bad
    // value or a cut-off right after the run: with 64 values, `,256]` makes the 65th the bad one.
    for (std::size_t count : {63, 64, 65, 128, 200})
        for (std::string_view tail : {"]", ",256]", ",1.5]", " ]", ",", ""}) agree(run_of(count, tail));
    // Random texts from the pieces bytes are written with, and the ones that break them.
    std::mt19937 random(20240612);
    const char* pieces[] = {"0", "7", "25", "255", "256", "1000", ",", " ", "\n", "]", "-", ".", "e", "x", "[1]"};
    // The seed is fixed, so runs with the same standard library repeat the same texts. The
    // distribution's algorithm is left to the library, so another one may produce different texts.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(0, 12);
    for (int round = 0; round < 3000; ++round) {
        std::string text = "[";
        for (std::size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
        agree(text);
        // Each random body is tried open and closed. A length of 0 gives `[` and `[]`; a body that
        // already closed itself gets a surplus bracket.
        agree(text + "]");
    }
}

TEST(JsonShapes, OwningPointerIsNullOrValue) {
    const auto present = decode_text<std::unique_ptr<Point>>(R"({"x":1,"y":2,"label":""})");
    ASSERT_TRUE(present.has_value());
    // Checked before the dereference below. The pointed-to records are compared because == on two
    // unique_ptrs compares addresses.
    ASSERT_NE(*present, nullptr);
    EXPECT_EQ(**present, (Point{1, 2, ""}));
    const auto absent = decode_held<std::unique_ptr<Point>>("null");
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(*absent, nullptr);
    // Having the pointer does not soften the record's own rules: a present object that lacks
    // fields fails instead of giving null.
    EXPECT_FALSE(decode_text<std::unique_ptr<Point>>(R"({"x":1})").has_value());
    EXPECT_EQ(encode(std::unique_ptr<Point>()), "null");
    EXPECT_EQ(encode(std::make_unique<Point>(Point{3, 4, "p"})), R"({"x":3,"y":4,"label":"p"})");
}

namespace boxed {
struct Pair {
    std::unique_ptr<Point> point;
    static constexpr auto json = newtype_variant("Pair", &Pair::point);
};
}  // namespace boxed
// Tagged type with a single, move-only alternative. The inherited constructors let it be built
// straight from that alternative, and json_tagged gives the name used for the type.
struct Boxed : std::variant<boxed::Pair> {
    using variant::variant;
    static constexpr std::string_view json_tagged = "Boxed";
};

TEST(JsonShapes, OwningPointerContentMayBeLeftOut) {
    // A missing content and an explicit null both give a null pointer, also when the content comes
    // before the tag.
    for (const char* text : {R"({"t":"Pair"})", R"({"t":"Pair","c":null})", R"({"c":null,"t":"Pair"})"}) {
        const auto absent = decode_text<Boxed>(text);
        ASSERT_TRUE(absent.has_value()) << text;
        EXPECT_EQ(std::get<0>(*absent).point, nullptr);
    }
    // Positional form on both levels: tag and content as a list, and the record inside as a list
    // too. Writing it back below gives objects with named members.
    const auto present = decode_held<Boxed>(R"(["Pair",[1,2,"x"]])");
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(*std::get<0>(*present).point, (Point{1, 2, "x"}));
    EXPECT_EQ(encode(*present), R"({"t":"Pair","c":{"x":1,"y":2,"label":"x"}})");
}

TEST(JsonShapes, WriterForms) {
    EXPECT_EQ(encode(std::optional<std::int32_t>()), "null");
    EXPECT_EQ(encode(std::vector<std::uint8_t>{0, 9, 255}), "[0,9,255]");
    EXPECT_EQ(encode(std::vector<std::uint8_t>{}), "[]");
    EXPECT_EQ(encode(std::pair<std::string, std::optional<std::string>>{"k", std::nullopt}), R"(["k",null])");
    EXPECT_EQ(encode(std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}), R"({"a":"1","b":"2"})");
    EXPECT_EQ(encode(std::map<std::string, std::string>{}), "{}");
    // The largest u64 must come out digit for digit; passing through a double would round it to
    // 2^64.
    EXPECT_EQ(encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// A tagged type with every kind of variant.
namespace shape {
// Variant without content: it reads a missing or null content and is written with the tag alone.
struct Dot {
    static constexpr auto json = unit_variant("Dot");
    bool operator==(const Dot&) const = default;
};
// The content is one optional number, which is why this variant may come without content although
// it is not a unit.
struct Radius {
    std::optional<std::uint32_t> r;
    static constexpr auto json = newtype_variant("Radius", &Radius::r);
    bool operator==(const Radius&) const = default;
};
// The content is a list of exactly two numbers, in the order of the member pointers; an object is
// refused.
struct Line {
    std::int32_t a = 0;
    std::int32_t b = 0;
    static constexpr auto json = tuple_variant("Line", &Line::a, &Line::b);
    bool operator==(const Line&) const = default;
};
// The content is an object with named members. Unlike a plain record, it has no list form.
struct Box {
    std::int32_t w = 0;
    std::int32_t h = 0;
    static constexpr auto json = struct_variant("Box", field("w", &Box::w), field("h", &Box::h));
    bool operator==(const Box&) const = default;
};
// The content is a required string, so neither a missing content nor null will do.
struct Label {
    std::string text;
    static constexpr auto json = newtype_variant("Label", &Label::text);
    bool operator==(const Label&) const = default;
};
}  // namespace shape

// The order of the alternatives is part of the behaviour: a held tag may be a position, from Dot
// at 0 to Label at 4, and the unknown variant message lists the names in this order. Reordering or
// inserting alternatives changes what such positions mean.
struct Shape : std::variant<shape::Dot, shape::Radius, shape::Line, shape::Box, shape::Label> {
    using variant::variant;
    static constexpr std::string_view json_tagged = "Shape";
};

TEST(JsonTagged, EveryFormGivesTheSameValue) {
    check_tagged<Shape>(R"("Dot")", "null", kOk, Shape(shape::Dot{}));
    check_tagged<Shape>(R"("Dot")", std::nullopt, kOk, Shape(shape::Dot{}));
    check_tagged<Shape>(R"("Radius")", "5", kOk, Shape(shape::Radius{5}));
    check_tagged<Shape>(R"("Radius")", "null", kOk, Shape(shape::Radius{}));
    // The std::nullopt argument stands for no content at all, which for an optional reads the same
    // as null.
    check_tagged<Shape>(R"("Radius")", std::nullopt, kOk, Shape(shape::Radius{}));
    check_tagged<Shape>(R"("Line")", "[1,-2]", kOk, Shape(shape::Line{1, -2}));
    // Content members follow the record rules: any order, with the unknown `x` skipped.
    check_tagged<Shape>(R"("Box")", R"({"h":2,"w":1,"x":[{}]})", kOk, Shape(shape::Box{1, 2}));
    check_tagged<Shape>(R"("Label")", R"("")", kOk, Shape(shape::Label{""}));
}

TEST(JsonTagged, ContentRules) {
    check_tagged<Shape>(R"("Dot")", "0", fails("invalid type: integer `0`, expected unit variant Shape::Dot"));
    check_tagged<Shape>(R"("Dot")", "{}", fails("expected unit variant Shape::Dot"));
    check_tagged<Shape>(R"("Label")", std::nullopt, fails("missing field `c`"));
    check_tagged<Shape>(R"("Label")", "null", fails("expected a string"));
    check_tagged<Shape>(R"("Line")", "[1]", fails("invalid length 1, expected tuple variant Shape::Line with 2 elements"));
    check_tagged<Shape>(R"("Line")", "[1,2,3]", fails("trailing characters"));
    check_tagged<Shape>(R"("Line")", R"({"a":1})", fails("invalid type: map, expected tuple variant Shape::Line"));
    check_tagged<Shape>(R"("Box")", "[1,2]", fails("invalid type: sequence, expected struct variant Shape::Box"));
    check_tagged<Shape>(R"("Box")", R"({"w":1})", fails("missing field `h`"));
    check_tagged<Shape>(R"("Box")", std::nullopt, fails("missing field `c`"));
    check_tagged<Shape>(R"("box")", "null", fails("unknown variant `box`, expected one of `Dot`, `Radius`, `Line`, `Box`, `Label`"));
    // Names are compared exactly; neither case nor surrounding space is forgiven.
    check_tagged<Shape>(R"(" Dot")", "null", fails("unknown variant"));
    // 5 is also one past the last position, so it fails for a held value too, where a number can
    // be a tag.
    check_tagged<Shape>("5", "null", fails());
}

TEST(JsonTagged, ObjectFormMembers) {
    struct Row {
        const char* text;
        testing::Expect expect;
    };
    // Duplicates of `t` and `c` are caught wherever they stand, including before the tag is known.
    // The tag may also be an object with exactly one member whose value is null. The list form
    // needs both places: ["Dot"] is too short, although the object form lets Dot omit its content.
    const Row rows[] = {
        {R"({"t":"Dot","t":"Dot"})", fails("duplicate field `t`")},
        {R"({"t":"Label","c":"a","c":"b"})", fails("duplicate field `c`")},
        {R"({"c":"a","t":"Label","c":"b"})", fails("duplicate field `c`")},
        {R"({"c":"a","c":"b","t":"Label"})", fails("duplicate field `c`")},
        {R"({"c":"a","t":"Label","t":"Label"})", fails("duplicate field `t`")},
        {R"({"c":null})", fails("missing field `t`")},
        {R"({})", fails("missing field `t`")},
        {R"({"x":[1,{"y":2}],"t":"Dot","z":"q"})", kOk},
        {R"({"T":"Box","C":1,"tag":2,"t":"Dot"})", kOk},
        {R"({"x":[1,},"t":"Dot"})", fails()},
        {R"({"t":{"Dot":null}})", kOk},
        {R"({"t":{"Dot":null,"x":1}})", fails("expected value")},
        {R"({"t":{}})", fails("expected value")},
        {R"({"t":7})", fails("expected value")},
        {R"({"t":["Dot"]})", fails("expected value")},
        {R"({"t":{"Dot":1}})", fails("invalid type: integer `1`, expected unit")},
        {R"(["Dot"])", fails("invalid length 1, expected adjacently tagged enum Shape")},
        {R"([])", fails("invalid length 0, expected adjacently tagged enum Shape")},
        {R"(["Dot",null,1])", fails("trailing characters")},
        {R"(["Dot",])", fails("trailing comma")},
        {R"("Dot")", fails("invalid type: string \"Dot\", expected adjacently tagged enum Shape")},
        {R"(null)", fails("expected adjacently tagged enum Shape")},
    };
    // No value is passed along, so for accepted rows this checks acceptance alone.
    for (const Row& row : rows) check_value<Shape>(row.text, row.expect);
}

TEST(JsonTagged, HeldValuesAcceptPositionsAndEmptyObjects) {
    // Only a tagged value that is itself held takes these forms.
    check_value<Shape>(R"([2,[1,2]])", fails("expected variant identifier"), kOk, Shape(shape::Line{1, 2}));
    check_value<Shape>(R"([0,null])", fails(), kOk, Shape(shape::Dot{}));
    check_value<Shape>(R"([4,"a"])", fails(), kOk, Shape(shape::Label{"a"}));
    // With five alternatives the valid positions are 0 to 4, so 5 is the first one out of range.
    check_value<Shape>(R"([5,null])", fails(), fails("expected variant index 0 <= i < 5"));
    check_value<Shape>(R"([-1,null])", fails(), fails("expected variant identifier"));
    // A position must be spelled as an integer; 1.0 is not read as 1.
    check_value<Shape>(R"([1.0,null])", fails(), fails("expected variant identifier"));
    // When held, an empty object passes for the null inside the tag; one with a member, as in the
    // next check, does not.
    check_value<Shape>(R"({"t":{"Dot":{}}})", fails("expected unit"), kOk, Shape(shape::Dot{}));
    check_value<Shape>(R"({"t":{"Dot":{"a":1}}})", fails(), fails("expected unit"));
    // A content that came before its tag is held even when read from the text.
    check_value<Shape>(R"({"c":null,"t":"Dot"})", kOk, Shape(shape::Dot{}));
}

// Takes the stages of held decoding one at a time: a name or a tag value gives an index into the
// alternatives, and that index then selects how the content is read.
TEST(JsonTagged, TheStepsOnTheirOwn) {
    EXPECT_EQ(match_variant_name<Shape>("Box").value(), 3u);
    EXPECT_FALSE(match_variant_name<Shape>("box").has_value());
    EXPECT_EQ(parse_held_variant<Shape>(Value::string("Line")).value(), 2u);
    EXPECT_EQ(parse_held_variant<Shape>(Value::number(Number::positive(4))).value(), 4u);
    EXPECT_FALSE(parse_held_variant<Shape>(Value::number(Number::positive(5))).has_value());
    // The value inside an object tag must be a unit whichever variant is named. The empty object
    // here is not Label's content, which would have to be a string.
    EXPECT_EQ(read_held_tag<Shape>(*parse(R"({"Label":{}})")).value(), 4u);
    EXPECT_FALSE(read_held_tag<Shape>(*parse(R"({"Label":{},"Dot":null})")).has_value());
    EXPECT_EQ(decode_held_content<Shape>(2, *parse("[5,6]")).value(), Shape(shape::Line{5, 6}));
    // An index past the last alternative comes back as a failure, so callers need not check the
    // range first.
    EXPECT_FALSE(decode_held_content<Shape>(5, Value()).has_value());
}

TEST(JsonTagged, WriterPutsTagThenContent) {
    EXPECT_EQ(encode(Shape(shape::Dot{})), R"({"t":"Dot"})");
    // The empty optional is written as an explicit null, while Dot above gets no `c` member. Both
    // forms read back to the same value.
    EXPECT_EQ(encode(Shape(shape::Radius{})), R"({"t":"Radius","c":null})");
    EXPECT_EQ(encode(Shape(shape::Radius{3})), R"({"t":"Radius","c":3})");
    EXPECT_EQ(encode(Shape(shape::Line{1, -2})), R"({"t":"Line","c":[1,-2]})");
    EXPECT_EQ(encode(Shape(shape::Box{1, 2})), R"({"t":"Box","c":{"w":1,"h":2}})");
    EXPECT_EQ(encode(Shape(shape::Label{"x"})), R"({"t":"Label","c":"x"})");
}

// Plain variant types: an enumeration, and a variant type with content.
enum class Colour : std::uint8_t { Red, Green };

namespace outcome {
struct Done {
    static constexpr auto json = unit_variant("Done");
    bool operator==(const Done&) const = default;
};
struct Fail {
    std::string why;
    static constexpr auto json = newtype_variant("Fail", &Fail::why);
    bool operator==(const Fail&) const = default;
};
}  // namespace outcome

// json_plain instead of json_tagged selects the other layout: a bare name for a unit, or an object
// whose single member is the name with its content, without `t` and `c`.
struct Outcome : std::variant<outcome::Done, outcome::Fail> {
    using variant::variant;
    static constexpr std::string_view json_plain = "Outcome";
};

}  // namespace

// Stands outside the unnamed namespace for the same reason as the codec above. The names follow
// the enumerators' order, Red at 0 and Green at 1; a new enumerator needs its name at the matching
// place.
template <>
struct EnumNames<Colour> {
    static constexpr std::array<std::string_view, 2> names = {"Red", "Green"};
};

namespace {

TEST(JsonPlain, NameOrOneMemberObject) {
    check_value<Colour>(R"("Green")", kOk, Colour::Green);
    check_value<Colour>(R"({"Green":null})", kOk, Colour::Green);
    // The same leniency as for tagged types: an empty object counts as unit only when the value is
    // held.
    check_value<Colour>(R"({"Green":{}})", fails("invalid type: map, expected unit"), kOk, Colour::Green);
    check_value<Colour>(R"({"Green":{"a":1}})", fails(), fails());
    check_value<Colour>(R"({"Green":0})", fails("expected unit"));
    // With two names the message joins them by `or`; the five of Shape are given as a `one of`
    // list.
    check_value<Colour>(R"("green")", fails("unknown variant `green`, expected `Red` or `Green`"));
    check_value<Colour>(R"({"Red":null,"Green":null})", fails("expected value"));
    check_value<Colour>(R"({})", fails("expected value"));
    for (const char* text : {"1", "[\"Red\"]", "true", "null"}) check_value<Colour>(text, fails("expected value"));

    check_value<Outcome>(R"("Done")", kOk, Outcome(outcome::Done{}));
    check_value<Outcome>(R"({"Fail":"x"})", kOk, Outcome(outcome::Fail{"x"}));
    // A bare name is the unit form, so a variant with content refuses it instead of reporting a
    // missing field.
    check_value<Outcome>(R"("Fail")", fails("invalid type: unit variant, expected newtype variant"));
    check_value<Outcome>(R"({"Fail":null})", fails("expected a string"));

    EXPECT_EQ(encode(Colour::Red), R"("Red")");
    EXPECT_EQ(encode(Outcome(outcome::Fail{"no"})), R"({"Fail":"no"})");
    EXPECT_EQ(encode(Outcome(outcome::Done{})), R"("Done")");
}

TEST(JsonNesting, CapturedContentCountsSkippedDoesNot) {
    // A content held for its tag counts toward the budget; the same depth in an ignored
    // member does not.
    auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The object itself is level 1: 126 more levels read, 127 more do not.
    const auto within = decode_text<Shape>(R"({"c":)" + deep(126) + R"(,"t":"Dot"})");
    ASSERT_FALSE(within.has_value());
    // This failure is the proof that the depth was allowed: the content was captured whole, and
    // was refused only afterwards, once the tag showed that Dot takes none.
    EXPECT_EQ(within.error().message, "invalid type: sequence, expected unit variant Shape::Dot");
    // One level more, 1 + 127 = 128, and the capture itself stops before the tag is looked at.
    EXPECT_EQ(decode_text<Shape>(R"({"c":)" + deep(127) + R"(,"t":"Dot"})").error().message,
              "recursion limit exceeded");
    // Skipping 5000 levels succeeds, so ignored members must be passed over without spending the
    // depth budget.
    EXPECT_TRUE(decode_text<Shape>(R"({"x":)" + deep(5000) + R"(,"t":"Dot"})").has_value());
}

}  // namespace
}  // namespace zelq_common::json::mapping
