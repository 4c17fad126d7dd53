/*
 * Checks the JSON writer's output byte for byte: string escapes, replacement of invalid UTF-8,
 * float and integer spelling, commas and nesting. A Writer appends to a string owned by the
 * caller, and the text is complete as soon as the last call returns, with no closing step. Fixed
 * tables give the exact wire format, while random and position-by-position tests compare it with
 * nlohmann::json and with this library's own reader.
 */
#include "libs/zelq_common/src/json.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelq_common::json {
namespace {

using namespace std::string_literals;

// Gives the text as a complete JSON string, quotes included.
std::string written_string(std::string_view text) {
    std::string out;
    Writer(out).string(text);
    return out;
}

TEST(JsonWriter, EscapesStringsAsTheWireFormatHasIt) {
    struct Row {
        std::string text;
        std::string json;
    };
    const Row rows[] = {
        {"plain", R"("plain")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01", R"("\u0001")"},
        {"\x1b", R"("\u001b")"},
        {"\x1f", R"("\u001f")"},
        {"\0"s, R"("\u0000")"},
        {"\x0b", R"("\u000b")"},
        {"\x7f", "\"\x7f\""},
        {"/a/b", R"("/a/b")"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(written_string(row.text), row.json);
    }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row {
        std::string text;
        std::string json;
    };
    // How many replacements appear depends on where a sequence breaks. E2 82 is a correct
    // beginning, so the pair counts once. 90 may not follow F4, so F4 is replaced alone and each
    // of the three bytes after it again, four in all. In the last row the quote after the bad byte
    // must still be escaped.
    const Row rows[] = {
        {"\xFF", "\"" + fffd + "\""},
        {"a\xC3", "\"a" + fffd + "\""},
        {"\xE2\x82z", "\"" + fffd + "z\""},                // one replacement for the truncated sequence
        {"\xF0\x9F\x98", "\"" + fffd + "\""},
        {"\xC0\x80", "\"" + fffd + fffd + "\""},           // overlong: both bytes are invalid
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // encoded surrogate
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"ok\x80\"", "\"ok" + fffd + "\\\"\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        const std::string out = written_string(row.text);
        EXPECT_EQ(out, row.json);
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

TEST(JsonWriter, CharactersOutsideUnicodeBecomeReplacementCharacters) {
    struct Row {
        char32_t c;
        std::string json;
    };
    // The surrogates D800 to DFFF and values above 10FFFF are not characters that UTF-8 can
    // encode, so they turn into U+FFFD; 10FFFF itself is the last one written as it is.
    const Row rows[] = {
        {U'a', R"("a")"},
        {U'"', R"("\"")"},
        {U'\n', R"("\n")"},
        {0, R"("\u0000")"},
        {0xE9, "\"\xC3\xA9\""},
        {0x1F600, "\"\xF0\x9F\x98\x80\""},
        {0x10FFFF, "\"\xF4\x8F\xBF\xBF\""},
        {0xD800, "\"\xEF\xBF\xBD\""},
        {0xDFFF, "\"\xEF\xBF\xBD\""},
        {0x110000, "\"\xEF\xBF\xBD\""},
        {0xFFFFFFFF, "\"\xEF\xBF\xBD\""},
    };
    for (const Row& row : rows) {
        // The cast gives the trace a plain integer to print.
        SCOPED_TRACE(static_cast<std::uint32_t>(row.c));
        std::string out;
        Writer(out).character(row.c);
        EXPECT_EQ(out, row.json);
    }
}

TEST(JsonWriter, FloatLayout) {
    struct Row {
        float value;
        const char* json;
    };
    // Small and large values switch to an exponent: 0.000001 and 1000000000000.0 are written out,
    // 1e-7 and 1e13 are not. Digits are the shortest that still name the float, so 0.1f is 0.1 and
    // not the longer digits of its value as a double. JSON has no NaN or infinity, hence null.
    const Row rows[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {-1.0f, "-1.0"},
        {100.0f, "100.0"},
        {12.5f, "12.5"},
        {0.1f, "0.1"},
        {0.001f, "0.001"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {123456.7f, "123456.7"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1.5e20f, "1.5e20"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        std::string out;
        Writer(out).f32(row.value);
        EXPECT_EQ(out, row.json);
        // null is not a number, so only finite values can be read back through as_number.
        if (std::isfinite(row.value)) {
            // Reads back as the same float.
            const auto back = parse(out);
            ASSERT_TRUE(back.has_value());
            // Using real relies on the layout above: each finite value is written with a point or
            // an exponent, which the reader takes as a Float. An output like 1 would come back as
            // an integer.
            EXPECT_EQ(static_cast<float>(back->as_number().real), row.value);
        }
    }
}

// The caller gives no commas or colons; the writer places them from the order of the calls. The
// empty containers matter here: after [] and {} the next item of the outer level still needs its
// comma.
TEST(JsonWriter, IntegersAndStructure) {
    std::string out;
    Writer w(out);
    w.begin_array();
    w.integer(std::numeric_limits<std::int64_t>::min());
    w.integer(std::numeric_limits<std::uint64_t>::max());
    w.integer(std::int32_t{0});
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.boolean(true);
    w.null();
    w.end_array();
    w.key("quote\"key");
    w.begin_object();
    w.end_object();
    w.end_object();
    w.string("end");
    w.end_array();
    EXPECT_EQ(out, R"([-9223372036854775808,18446744073709551615,0,[],{"a":[true,null],"quote\"key":{}},"end"])");
    EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(JsonWriter, EveryStringItWritesParsesElsewhere) {
    // Random bytes, valid UTF-8 or not: the output is always JSON that an independent parser
    // reads, and a valid input comes back unchanged.
    std::mt19937 random(20240611);
    // The fixed seed makes a failing round repeat on the next run. The distribution is over int
    // because the standard does not define it for character types, so each byte is cast when it is
    // added.
    std::uniform_int_distribution<int> length(0, 24), byte(0, 255), pick(0, 3);
    const char* pieces[] = {"\xC3\xA9", "\xF0\x9F\x98\x80", "\"\\/", "\x01\x1f\x7f"};
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) {
            // About one step in four adds a whole piece. Bytes drawn one by one would seldom form
            // a valid multi-byte character, and the checks for unchanged text need valid input.
            if (pick(random) == 0)
                text += pieces[pick(random)];
            else
                text += static_cast<char>(byte(random));
        }
        const std::string out = written_string(text);
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(out)) << out;
        // Invalid bytes come back as replacement characters, so equality can be asked only of
        // valid input.
        if (is_valid_utf8(text)) {
            EXPECT_EQ(parsed.get<std::string>(), text);
        }
        const auto ours = parse(out);
        ASSERT_TRUE(ours.has_value());
        if (is_valid_utf8(text)) {
            EXPECT_EQ(ours->as_string(), text);
        }
    }
}

TEST(JsonWriter, ABytePastAPlainRunIsSeenAtEveryPlace) {
    // Plain text is scanned many bytes at a time, by the writer and by the reader: one byte
    // that is not plain, anywhere in a text of up to 40 bytes, must still be seen by both.
    const std::string specials[] = {"\"", "\\", "\x1f", "\x01", "\n", "\x7f", "\xC3\xA9", "\x80"};
    // Lengths 1 to 40 with each position give 820 places, and 8 specials at each make 6560 texts.
    // That puts the odd byte at the start, inside and at the end of scanned blocks, and in the
    // remainder after them.
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& special : specials) {
                std::string text(length, 'a');
                // Replaces one letter, so the two-byte special makes the text one byte longer than
                // length.
                text.replace(at, 1, special);
                const std::string out = written_string(text);
                // The arguments ask for compact output, non-ASCII text left as it is and invalid
                // bytes replaced, which are the choices this writer makes too.
                const auto expected = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                ASSERT_EQ(out, expected) << "length " << length << ", at " << at;
                const auto read = parse(out);
                ASSERT_TRUE(read.has_value()) << out;
                if (is_valid_utf8(text)) {
                    ASSERT_EQ(read->as_string(), text) << out;
                }
            }
        }
    }
}

TEST(JsonWriter, BytesAsTheirDecimalValues) {
    std::vector<std::uint8_t> every(256);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
    // Covers no bytes, a single zero and all 256 values, so numbers of one, two and three digits
    // occur.
    for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0}, every}) {
        std::string out;
        Writer w(out);
        w.begin_array();
        w.bytes(bytes);
        // The second call shows that bytes writes a finished array which counts as one item: two
        // empty inputs give [[],[]].
        w.bytes(bytes);
        w.end_array();
        const auto one = fmt::format("[{}]", fmt::join(bytes, ","));
        EXPECT_EQ(out, "[" + one + "," + one + "]");
    }
}

}  // namespace
}  // namespace zelq_common::json
