/*
 * Checks how JSON text is read: its UTF-8, white space, numbers, strings, error messages and
 * nesting depth. Most tests are tables of rows that run through parse or a Reader and compare the
 * value, the error message or plain success. A Reader takes its whole text at construction and is
 * then pulled along by calls such as enter_array, next_element and take_number, with finish
 * checking that nothing is left. A failure stays in the reader, so later calls can be made before
 * ok or error is looked at. The same pulling calls are also tried on an already parsed value, and
 * one test passes parsed values through the writer and back.
 */
#include "libs/zelq_common/src/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelq_common::json {
namespace {

using namespace std::string_literals;

// Each row is used twice: as bare bytes for the validator, then between quotes as the text of a
// Reader. Both must agree, and the reader has to refuse a bad text at construction, since no
// reading call is made here.
TEST(JsonUtf8, ValidatesEveryByteSequence) {
    struct Row {
        std::string bytes;
        bool valid;
        const char* what;
    };
    // The rows sit on both sides of the encoding's limits: ED 9F BF passes while ED A0 80, the
    // next code point, fails. The NUL row needs the s suffix, or the string would end before its
    // only byte. The last row splits its literal because the letters after \xA9 would otherwise be
    // read as more hex digits.
    const Row rows[] = {
        {"plain ascii", true, "ascii"},
        {"\xC3\xA9", true, "two bytes"},
        {"\xE2\x82\xAC", true, "three bytes"},
        {"\xF0\x9D\x84\x9E", true, "four bytes"},
        {"\xED\x9F\xBF", true, "U+D7FF, below the surrogates"},
        {"\xEE\x80\x80", true, "U+E000, above the surrogates"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\x00"s, true, "NUL byte"},
        {"\xC0\x80", false, "overlong NUL"},
        {"\xC1\xBF", false, "overlong two bytes"},
        {"\xE0\x80\x80", false, "overlong three bytes"},
        {"\xE0\x9F\xBF", false, "overlong U+07FF"},
        {"\xF0\x80\x80\x80", false, "overlong four bytes"},
        {"\xF0\x8F\xBF\xBF", false, "overlong U+FFFF"},
        {"\xED\xA0\x80", false, "encoded U+D800"},
        {"\xED\xBF\xBF", false, "encoded U+DFFF"},
        {"\xF4\x90\x80\x80", false, "U+110000"},
        {"\xF5\x80\x80\x80", false, "lead byte F5"},
        {"\xFF", false, "FF"},
        {"\xFE", false, "FE"},
        {"\x80", false, "stray continuation"},
        {"a\xBF", false, "stray continuation after ascii"},
        {"\xC3", false, "truncated two bytes"},
        {"\xE2\x82", false, "truncated three bytes"},
        {"\xF0\x9D\x84", false, "truncated four bytes"},
        {"\xC3\x41", false, "ascii where a continuation belongs"},
        {"\xE2\x28\xA1", false, "bad second byte"},
        {"12345678\xC3\xA9" "abcdefgh\xFF", false, "invalid after an ascii block"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
        // A raw NUL between quotes is not a legal JSON string, yet that row expects ok() to be
        // true: construction checks the encoding, and control characters are refused later, when
        // the string is read.
        const std::string text = "\"" + row.bytes + "\"";
        Reader reader(text);
        EXPECT_EQ(reader.ok(), row.valid);
        if (!row.valid) {
            EXPECT_EQ(reader.error().message, "invalid UTF-8");
        }
    }
}

TEST(JsonUtf8, WholeTextIsCheckedBeforeReading) {
    // The valid value comes first; the invalid byte after it still fails the text.
    Reader reader("{\"t\":\"Test\"} \xFF");
    EXPECT_FALSE(reader.ok());
    // A failed reader offers End instead of the value that stands at the start of the text, so a
    // caller that looks at peek alone does not begin reading it.
    EXPECT_EQ(reader.peek(), Kind::End);
    // Columns count from 1 and point at the bad byte itself: the object takes columns 1 to 12, the
    // space is 13 and FF is 14.
    EXPECT_EQ(reader.error().column, 14u);
}

TEST(JsonReader, OnlyFourWhiteSpaceBytes) {
    EXPECT_TRUE(parse(" \t\n\r[ \t\n\r1 \t\n\r] \t\n\r").has_value());
    // The no-break space C2 A0 is well-formed UTF-8, so its rows must fail in the grammar and not
    // in the encoding check. Splitting the last literal keeps the digit 1 out of the hex escape.
    for (const char* text : {"\f[1]", "\v[1]", "[1]\f", "\xC2\xA0[1]", "[\xC2\xA0" "1]"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).has_value());
    }
}

// Reads the text as exactly one number; finish makes leftovers after it a failure. The checks are
// EXPECT because gtest's ASSERT macros return nothing and cannot be used in a function that
// returns a value.
Number read_number(std::string_view text) {
    Reader reader(text);
    Number n;
    EXPECT_TRUE(reader.take_number(n)) << text << ": " << reader.error().message;
    EXPECT_TRUE(reader.finish()) << text;
    return n;
}

// A number's type follows its spelling, not its value: 7 is an integer while 7.0 and 7e0 are
// floats. An integer too large for 64 bits turns into a float instead of failing, and -0 is the
// non-negative integer 0.
TEST(JsonReader, NumberKindFollowsSpelling) {
    using T = Number::Type;
    struct Row {
        const char* text;
        Number expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The rows step over each integer limit by one: 18446744073709551615 is still PosInt and
    // 18446744073709551616 is Float; the same happens one below the smallest int64. Exponents
    // beyond the range of a double give infinity or zero, not an error.
    const Row rows[] = {
        {"7", Number::positive(7)},
        {"7.0", Number::floating(7.0)},
        {"7e0", Number::floating(7.0)},
        {"7E+0", Number::floating(7.0)},
        {"70e-1", Number::floating(7.0)},
        {"-7", Number::negative(-7)},
        {"0", Number::positive(0)},
        {"-0", Number::positive(0)},
        {"18446744073709551615", Number::positive(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", Number::floating(18446744073709551616.0)},
        {"-9223372036854775808", Number::negative(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Number::floating(-9223372036854775809.0)},
        {"1.5", Number::floating(1.5)},
        {"1e400", Number::floating(inf)},
        {"-1e400", Number::floating(-inf)},
        {"123456789e999999999999999999999", Number::floating(inf)},
        {"0.0000001e-400", Number::floating(0.0)},
        {"1e-400", Number::floating(0.0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const Number n = read_number(row.text);
        EXPECT_EQ(n.type, row.expected.type);
        // Compares just the field that the type selects, so the other fields of a Number are not
        // pinned down here.
        switch (n.type) {
            case T::PosInt: EXPECT_EQ(n.pos, row.expected.pos); break;
            case T::NegInt: EXPECT_EQ(n.neg, row.expected.neg); break;
            case T::Float: EXPECT_EQ(n.real, row.expected.real); break;
        }
    }
    // Underflow keeps the sign.
    EXPECT_TRUE(std::signbit(read_number("-1e-400").real));
}

// Several rows begin with a valid number, such as the 0 in 01 and 0x10, and must fail because of
// what follows. A decimal point needs digits on both sides, and an exponent needs at least one
// digit after its optional sign.
TEST(JsonReader, MalformedNumbersFail) {
    for (const char* text : {"01", "-01", "1.", ".5", "-", "+1", "1e", "1e+", "--1", "0x10", "1.e5", "-.5", "1.5e"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).has_value());
    }
}

// Decodes a text that holds one string and nothing after it. The result is a std::string and not a
// C string, because a decoded value may contain NUL bytes.
std::string read_string(std::string_view text) {
    Reader reader(text);
    std::string out;
    EXPECT_TRUE(reader.take_string(out)) << text << ": " << reader.error().message;
    EXPECT_TRUE(reader.finish());
    return out;
}

TEST(JsonReader, StringEscapes) {
    struct Row {
        const char* text;
        std::string decoded;
    };
    const Row rows[] = {
        {R"("")", ""},
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\u0000")", "\0"s},
        {R"("a\u0000b")", "a\0b"s},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD834\uDD1E tail")", "\xF0\x9D\x84\x9E tail"},
        {R"("\uffff")", "\xEF\xBF\xBF"},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {R"("x\\u0041")", "x\\u0041"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(read_string(row.text), row.decoded);
    }
}

TEST(JsonReader, MalformedStringsFail) {
    struct Row {
        std::string text;
        const char* message;
    };
    const Row rows[] = {
        {R"("\ud800")", "lone leading surrogate in hex escape"},
        {R"("\ud800x")", "lone leading surrogate in hex escape"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape"},
        {R"("\ud800\ud800")", "lone leading surrogate in hex escape"},
        {R"("\udc00")", "lone trailing surrogate in hex escape"},
        {R"("\x")", "invalid escape"},
        {R"("\u12G4")", "invalid escape"},
        {R"("\u12")", "invalid escape"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"a\\n\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {R"("open)", "EOF while parsing a string"},
        {R"("open\)", "EOF while parsing a string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto result = parse(row.text);
        // Stops the test on a text that parsed after all, because asking a successful result for
        // its error is not allowed.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, row.message);
    }
}

TEST(JsonReader, StructuralErrors) {
    struct Row {
        const char* text;
        const char* message;
    };
    // The messages separate close cases. A literal cut off by the end of the text is an EOF error,
    // but a wrong letter in it is "expected ident". A comma before a closing bracket is a trailing
    // comma, while one right after the opening bracket is a missing value.
    const Row rows[] = {
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"nul", "EOF while parsing a value"},
        {"nulx", "expected ident"},
        {"True", "expected value"},
        {"null null", "trailing characters"},
        {"[1,]", "trailing comma"},
        {"{\"a\":1,}", "trailing comma"},
        {"[1 2]", "expected `,` or `]`"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
        {"{\"a\" 1}", "expected `:`"},
        {"{1:2}", "key must be a string"},
        {"{\"a\":1,2:3}", "key must be a string"},
        {"[1,2", "EOF while parsing a list"},
        {"{\"a\":1", "EOF while parsing an object"},
        {"[,1]", "expected value"},
        {"]", "expected value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto result = parse(row.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, row.message);
    }
}

TEST(JsonReader, ErrorsCarryLineAndColumn) {
    const auto result = parse("{\n  \"a\": [1,\n   tru]\n}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "expected ident");
    EXPECT_EQ(result.error().line, 3u);
    EXPECT_EQ(result.error().column, 7u);
    EXPECT_EQ(result.error().to_error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(result.error().to_error().text(), "expected ident at line 3 column 7");
}

// Builds a value inside the given number of levels, arrays at even ones and objects at odd ones,
// with 0 when inner is empty. A depth of 3 gives [{"k":[0]}].
std::string nested(int depth, std::string_view inner = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += inner.empty() ? "0" : inner;
    // Goes from depth - 1 down to 0, so the closing brackets mirror the opening ones.
    for (int i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
}

// Arrays and objects draw on the same budget: 127 levels pass and the 128th fails.
TEST(JsonReader, NestingBudgetCountsCapturedLevels) {
    EXPECT_TRUE(parse(nested(127)).has_value());
    const auto deep = parse(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");

    // Leaving a level gives its budget back: many deep siblings in a row still read.
    std::string siblings = "[";
    // With the outer array each sibling reaches 1 + 126 = 127 levels, the deepest allowed. If
    // leaving a level gave nothing back, the second sibling would already fail.
    for (int i = 0; i < 50; ++i) siblings += (i ? "," : "") + nested(126);
    siblings += "]";
    EXPECT_TRUE(parse(siblings).has_value());
}

TEST(JsonReader, SkippedValuesAreExemptAndIterative) {
    // Far deeper than any stack would take recursively.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    Reader reader(deep);
    // Passes over 200000 levels without the recursion limit error that a parsed value gets at 128.
    reader.skip();
    EXPECT_TRUE(reader.finish()) << reader.error().message;

    // Still checked for well-formedness all the way down.
    const std::string malformed[] = {std::string(5000, '[') + "1," + std::string(5000, ']'),
                                     std::string(5000, '[') + std::string(4999, ']'),
                                     "[{\"a\":[1,{\"b\":}]}]", "[1,}", "{\"a\"}", "{\"a\":1,}"};
    // The first text hides a trailing comma 5000 levels down and the second lacks one closing
    // bracket, so skip has to remember which brackets are open instead of just looking for the
    // end.
    for (const std::string& text : malformed) {
        Reader bad(text);
        bad.skip();
        EXPECT_FALSE(bad.ok()) << text.substr(0, 40);
    }

    // A skip inside a nearly used budget does not count.
    const std::string text = nested(126, nested(300));
    // The text has 426 levels: 126 are entered by hand, which leaves room for one more, and the
    // other 300 are left to skip.
    Reader inside(text);
    std::string_view key;
    // Follows the pattern of nested: arrays at even levels, objects at odd ones. Each level needs
    // its next_element or next_key call before the value inside can be entered.
    for (int i = 0; i < 126; ++i) {
        if (i % 2) {
            ASSERT_TRUE(inside.enter_object());
            ASSERT_TRUE(inside.next_key(key));
        } else {
            ASSERT_TRUE(inside.enter_array());
            ASSERT_TRUE(inside.next_element());
        }
    }
    // Only ok is checked afterwards, as the 126 entered levels are still open and finish would not
    // fit here.
    inside.skip();
    EXPECT_TRUE(inside.ok()) << inside.error().message;
}

// Members are kept as a list in the order of the text, so both "b" entries survive, one as PosInt
// and one as Float. An empty key is an ordinary key.
TEST(JsonReader, HeldValueKeepsOrderDuplicatesAndNumberKinds) {
    const auto value = parse(R"({"b":1,"a":-1,"b":1.0,"c":[true,null,"x",7e0],"":{}})");
    ASSERT_TRUE(value.has_value());
    const auto& members = value->as_object();
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[0].value.type(), Value::Type::PosInt);
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[1].value.type(), Value::Type::NegInt);
    EXPECT_EQ(members[2].key, "b");
    EXPECT_EQ(members[2].value.type(), Value::Type::Float);
    const auto& items = members[3].value.as_array();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].as_bool());
    EXPECT_TRUE(items[1].is_null());
    EXPECT_EQ(items[2].as_string(), "x");
    EXPECT_EQ(items[3].type(), Value::Type::Float);
    EXPECT_EQ(members[4].key, "");
    EXPECT_TRUE(members[4].value.as_object().empty());
}

TEST(JsonReader, HeldReaderWalksLikeTheTextReader) {
    auto value = parse(R"({"a":[1,"x"],"b":{"c":null}})");
    ASSERT_TRUE(value.has_value());
    HeldReader held(*value);
    std::string_view key;
    ASSERT_TRUE(held.enter_object());
    ASSERT_TRUE(held.next_key(key));
    EXPECT_EQ(key, "a");
    ASSERT_TRUE(held.enter_array());
    ASSERT_TRUE(held.next_element());
    Number n;
    EXPECT_TRUE(held.take_number(n));
    EXPECT_EQ(n, Number::positive(1));
    ASSERT_TRUE(held.next_element());
    std::string s;
    EXPECT_TRUE(held.take_string(s));
    EXPECT_EQ(s, "x");
    // False here means the end of the array, not a failure, and it also leaves the array: the next
    // call can ask the surrounding object for its next key.
    EXPECT_FALSE(held.next_element());
    ASSERT_TRUE(held.next_key(key));
    EXPECT_EQ(key, "b");
    // Passes over the whole object under "b" without entering it, so the next key asked for is
    // again one of the outer object.
    held.skip();
    EXPECT_FALSE(held.next_key(key));
    EXPECT_TRUE(held.ok());
    EXPECT_EQ(held.peek(), Kind::End);
}

TEST(JsonReader, CheckpointRestoresAfterAFailure) {
    Reader reader(R"([{"x":"a"}, 5])");
    ASSERT_TRUE(reader.enter_array());
    ASSERT_TRUE(reader.next_element());
    // Taken after next_element, when the reader stands right before the element, so that restoring
    // lets the same element be read in another way.
    const auto point = reader.checkpoint();
    std::string s;
    EXPECT_FALSE(reader.take_string(s));  // an object is there
    EXPECT_FALSE(reader.ok());
    reader.restore(point);
    EXPECT_TRUE(reader.ok());
    // Restoring has to bring back the position as well as clear the error: skip now passes the
    // whole object, and the 5 comes next.
    reader.skip();
    ASSERT_TRUE(reader.next_element());
    Number n;
    EXPECT_TRUE(reader.take_number(n));
    EXPECT_FALSE(reader.next_element());
    EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, UnusualValidJsonAgreesWithAnIndependentParser) {
    const char* texts[] = {
        R"( { "a" : [ ] , "b" : { } , "c" : "\u0000\/" } )",
        "\t[\r\n1e-3 ,\n-0.0,\t0 ]\r\n",
        R"({"\ud83d\ude00":"\u00e9","":"","k":[true,false,null]})",
        R"([18446744073709551615,-9223372036854775808,1E+2,1e-2])",
        R"({"dup":1,"dup":2})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto ours = parse(text);
        ASSERT_TRUE(ours.has_value()) << ours.error().message;
        EXPECT_TRUE(nlohmann::json::accept(text));
        std::string written;
        Writer(written).value(*ours);
        const auto again = parse(written);
        ASSERT_TRUE(again.has_value()) << written;
        // Compares values and not texts, because spelling is not kept: the escaped slash, for one,
        // is written back as a plain slash.
        EXPECT_EQ(*again, *ours) << written;
        EXPECT_TRUE(nlohmann::json::accept(written)) << written;
    }
}

}  // namespace
}  // namespace zelq_common::json
