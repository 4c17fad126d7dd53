/*
 * Tests the TOML writer through its exact output and by reading that output back with the parser
 * used for the settings records. A Table is built in memory, write turns it into text in the
 * Pretty or Compact layout, and parse must give the same values again. The layouts differ in how
 * strings and arrays are spread over lines, never in the data they carry. Values that TOML cannot
 * hold make write fail instead of producing a damaged document.
 */
#include "libs/zelq_common/src/toml_writer.hpp"

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/config/record_fields.hpp"

namespace zelq_common::toml_writer {
namespace {

using config::record_fields::parse;

TEST(TomlWriter, HostileOptionKeysAndValuesSurviveARoundTrip) {
    // Keys that would change the structure if written bare: dots, brackets, line breaks, quotes,
    // an empty key. The one with a zero byte needs its explicit length of 7, or the string would
    // stop at "nul".
    const std::vector<std::string> keys = {
        "a.b", "", " ", "with space", "quote\"", "back\\slash", "\xc3\xbcn\xc3\xaf", "tab\tkey", "[x]", "=", "#",
        "new\nline", std::string("nul\0key", 7), "\x01", "'single'", "-_ok", "a]\n[b", "\"\"\"",
    };
    // Aimed at the choice of string form: runs of three quotes, line breaks at either end,
    // carriage returns and control characters, which a literal block cannot hold unchanged.
    const std::vector<std::string> values = {
        "", "'''", "line1\nline2", "ends with '\n'", "ends with ''\n''", "\r\n", "\t", "\x7f", "\"\"\"", "\\",
        "emoji \xf0\x9f\x98\x80", "a'''b\nc", "\n", "\nstarts with a line break", "x\n\ty", "trailing\\\n", "[t]\nk = 1",
    };
    config::Config2 record;
    // There are 18 keys and 17 values, so the last key wraps round to value 0. The next loop
    // stores every value again under a simple key.
    for (std::size_t i = 0; i < keys.size(); ++i) record.options[keys[i]] = values[i % values.size()];
    for (std::size_t i = 0; i < values.size(); ++i) record.options["v" + std::to_string(i)] = values[i];
    record.rendezvous_server = "'''\n\"";
    record.socks = config::Socks5Server{"\n", "u'''\n", "\x1f"};

    // Both layouts start from the same record, so each must restore it in full.
    for (auto layout : {Layout::Pretty, Layout::Compact}) {
        const auto document = config::record_fields::write_record(record, config::Config2::fields());
        auto text = write(document, layout);
        ASSERT_TRUE(text);
        auto parsed = parse(text->view());
        ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << text->view();
        auto back = config::record_fields::read_record<config::Config2>(*parsed, config::Config2::fields());
        ASSERT_TRUE(back) << text->view();
        EXPECT_EQ(back->options, record.options);
        EXPECT_EQ(back->rendezvous_server, record.rendezvous_server);
        EXPECT_EQ(back->socks, record.socks);
    }
}

TEST(TomlWriter, PrettyLayout) {
    Table inner;
    inner.set("k", Value("v"));
    Table nested;
    nested.set("deep", Value(std::int64_t{1}));
    inner.set("sub table", Value(nested));
    Table doc;
    doc.set("config", Value("{\n    \"a\": 1\n}"));
    // Set second but written last: after a [t] header, following keys would belong to t, so plain
    // values have to come before the tables.
    doc.set("t", Value(inner));
    doc.set("numbers", Value(Array{Value(std::int64_t{1}), Value(std::int64_t{-2})}));
    doc.set("pairs", Value(Array{Value(Array{Value(std::int64_t{1})}), Value(Array{})}));
    doc.set("empty", Value(Array{}));
    doc.set("flag", Value(true));
    // Holds a line break like "config", but its tab makes even the pretty layout use an escaped
    // one-line string.
    doc.set("tab", Value("a\tb\nc"));
    // The line break right after the opening ''' is dropped when TOML is read, so it adds nothing
    // to the value. Outer arrays take a line per element with a trailing comma, inner ones stay on
    // one line, and "sub table" is quoted for its space.
    EXPECT_EQ(write(doc, Layout::Pretty)->view(),
              "config = '''\n{\n    \"a\": 1\n}'''\n"
              "numbers = [\n    1,\n    -2,\n]\n"
              "pairs = [\n    [1],\n    [],\n]\n"
              "empty = []\n"
              "flag = true\n"
              "tab = \"a\\tb\\nc\"\n"
              "\n[t]\nk = \"v\"\n"
              "\n[t.\"sub table\"]\ndeep = 1\n");
    EXPECT_EQ(write(doc, Layout::Compact)->view(),
              "config = \"{\\n    \\\"a\\\": 1\\n}\"\n"
              "numbers = [1, -2]\n"
              "pairs = [[1], []]\n"
              "empty = []\n"
              "flag = true\n"
              "tab = \"a\\tb\\nc\"\n"
              "\n[t]\nk = \"v\"\n"
              "\n[t.\"sub table\"]\ndeep = 1\n");
    auto parsed = parse(write(doc, Layout::Pretty)->view());
    ASSERT_TRUE(parsed);
    // Confirms that the extra line break after the opening quotes is not part of the value.
    EXPECT_EQ(*parsed->find("config")->get<std::string>(), "{\n    \"a\": 1\n}");
}

TEST(TomlWriter, RefusesWhatTomlCannotHold) {
    Table doc;
    // The byte 0xFF cannot occur in UTF-8, and TOML text must be UTF-8. The key below is an
    // overlong form of zero, which is just as invalid.
    doc.set("bad", Value("\xff"));
    EXPECT_FALSE(write(doc));
    Table key;
    key.set("\xc0\x80", Value("v"));
    EXPECT_FALSE(write(key));
    Table other;
    // OtherType only marks that a value of another type was there, without its content, so there
    // is nothing to write.
    other.set("x", Value(OtherType{}));
    EXPECT_FALSE(write(other));
}

TEST(TomlReader, KeepsValuesOfOtherTypesAsUnreadable) {
    // A float and a date are valid TOML, so they must not fail the whole document; they become
    // OtherType and the integer beside them stays readable. A missing value is a syntax error and
    // does fail.
    auto parsed = parse("f = 1.5\nd = 1979-05-27\ni = 3\n");
    ASSERT_TRUE(parsed);
    EXPECT_NE(parsed->find("f")->get<OtherType>(), nullptr);
    EXPECT_NE(parsed->find("d")->get<OtherType>(), nullptr);
    EXPECT_EQ(*parsed->find("i")->get<std::int64_t>(), 3);
    EXPECT_FALSE(parse("a = \n"));
}

}  // namespace
}  // namespace zelq_common::toml_writer
