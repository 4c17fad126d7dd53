/*
 * Checks how `FS`, a variant with eighteen alternatives, is decoded from JSON of the shape
 * `{"t":name,"c":content}` and written back. Most cases go through `check_tagged`, which takes tag
 * and content apart, or `check_value`, which takes the whole text. Two routes are covered: reading
 * the text directly, and decoding a value that was parsed beforehand and is held in memory. Where
 * a case gives two outcomes, the first belongs to the text and the second to the held value, which
 * is looser in a few spots. Later tests call the single decoding steps, compare written text
 * exactly, and send a sample of each alternative through both routes.
 */
#include "src/ipc/fs.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/zelq_common/testing/json_forms.hpp"

namespace ipc {
namespace {

using zelq_common::testing::check_tagged;
using zelq_common::testing::check_value;
using zelq_common::testing::decode_held;
using zelq_common::testing::decode_text;
using zelq_common::testing::Expect;
using zelq_common::testing::fails;
using zelq_common::testing::kOk;

TEST(IpcFs, RecordContents) {
    struct Row {
        // Bare variant name; the loop below adds the JSON quotes.
        const char* tag;
        // Raw JSON text, which may be malformed on purpose.
        const char* content;
        // For a failure this carries a fragment of the error message; a bare `fails()` names none.
        Expect expect;
    };
    // Unknown members are skipped but still have to be valid JSON, so `"mode":[1,{"x":null}]`
    // passes and `[1,}` fails. A repeated member fails even when both values agree. With several
    // fields absent, the error names the first in field order: `{"conn_id":1}` for NewWrite
    // reports `path`. Integers are held to their width: -2147483648 fits i32 and 2147483648 does
    // not, and 1.0 is refused because it is written as a floating point number.
    const Row rows[] = {
        {"CancelWrite", R"({"id":7})", kOk},
        {"ReadDir", R"({"include_hidden":true,"dir":"/a","extra":[1,{"x":null}]})", kOk},
        {"CreateDir", R"({"path":"a","id":1,"mode":[1,{"x":null}]})", kOk},
        {"CreateDir", R"({"path":"a","id":1,"mode":[1,}})", fails()},
        {"ReadDir", R"(["/tmp",true])", fails("invalid type: sequence, expected struct variant FS::ReadDir")},
        {"ReadDir", R"("/tmp")", fails("expected struct variant FS::ReadDir")},
        {"ReadDir", "null", fails("expected struct variant FS::ReadDir")},
        {"ReadDir", R"({"dir":"/a"})", fails("missing field `include_hidden`")},
        {"RemoveDir", "{}", fails("missing field `path`")},
        {"WriteDone", R"({"id":1})", fails("missing field `file_num`")},
        {"NewWrite", R"({"conn_id":1})", fails("missing field `path`")},
        {"CancelRead", R"({"id":1,"id":1,"conn_id":3})", fails("duplicate field `id`")},
        {"ReadDir", R"({"dir":"/a","dir":"/b","include_hidden":false})", fails("duplicate field `dir`")},
        {"CancelWrite", R"({"id":-1})", kOk},
        {"CancelWrite", R"({"id":-2147483648})", kOk},
        {"CancelWrite", R"({"id":2147483648})", fails("invalid value: integer `2147483648`, expected i32")},
        {"CancelWrite", R"({"id":1.0})", fails("invalid type: floating point `1.0`, expected i32")},
        {"CancelWrite", R"({"id":"1"})", fails("expected i32")},
        {"CancelWrite", R"({"id":null})", fails("expected i32")},
        {"WriteOffset", R"({"id":1,"file_num":2,"offset_blk":4294967295})", kOk},
        {"WriteOffset", R"({"id":1,"file_num":2,"offset_blk":-1})", fails("expected u32")},
        {"NewWrite",
         R"({"path":"p","id":1,"file_num":0,"files":[],"overwrite_detection":false,"total_size":18446744073709551615,"conn_id":2})",
         kOk},
        {"CheckDigest",
         R"({"id":1,"file_num":2,"file_size":-1,"last_modified":0,"is_upload":true,"is_resume":false})",
         fails("expected u64")},
        {"ReadFile", R"({"path":"p","id":1,"file_num":0,"include_hidden":0,"conn_id":2,"overwrite_detection":true})",
         fails("expected a boolean")},
        {"Rename", R"({"id":1,"path":"a","new_name":5})", fails("expected a string")},
        {"SendConfirmForRead", R"({"id":1,"file_num":2,"skip":true,"offset_blk":0,"conn_id":3})", kOk},
        {"ReadAllFiles", R"({"path":"/","id":1,"include_hidden":false,"conn_id":3})", kOk},
    };
    for (const Row& row : rows) {
        // The tag is passed as JSON text, not as a plain name, because other callers hand in
        // object tags such as `{"ReadDir":null}`.
        check_tagged<FS>(fmt::format("\"{}\"", row.tag), row.content, row.expect);
    }
    // The table checks outcomes only; this case also proves that the 7 arrives in the decoded
    // value.
    check_tagged<FS>(R"("CancelWrite")", R"({"id":7})", kOk, FS(fs::CancelWrite{7}));
}

TEST(IpcFs, BytesAndFileLists) {
    // 97, 98 and 99 are the codes of a, b and c, so the text form and the number form below must
    // both produce this block.
    const FS block = fs::WriteBlock{1, 2, Bytes{97, 98, 99}, true};
    check_tagged<FS>(R"("WriteBlock")", R"({"id":1,"file_num":2,"data":"abc","compressed":true})", kOk, block);
    check_tagged<FS>(R"("WriteBlock")", R"({"id":1,"file_num":2,"data":[97,98,99],"compressed":true})", kOk, block);
    check_tagged<FS>(R"("WriteBlock")", R"({"id":1,"file_num":2,"data":"a\u0062\u0063","compressed":true})", kOk,
                     block);
    // 256 and -1 lie just outside a byte's range of 0 to 255; the other three are neither a text
    // nor an array.
    for (const char* data : {"[256]", "[-1]", "null", "{}", "5"}) {
        // Doubled braces are literal braces to fmt; the single pair takes `data`.
        check_tagged<FS>(R"("WriteBlock")", fmt::format(R"({{"id":1,"file_num":2,"data":{},"compressed":true}})", data),
                         fails());
    }

    // The content of SendConfirm is the list itself, with no object around it, and an empty list
    // is valid.
    check_tagged<FS>(R"("SendConfirm")", "[]", kOk, FS(fs::SendConfirm{}));
    check_tagged<FS>(R"("SendConfirm")", "[8,1,16,2]", kOk, FS(fs::SendConfirm{{8, 1, 16, 2}}));
    // Unlike the `data` member of WriteBlock, this list has no text form.
    check_tagged<FS>(R"("SendConfirm")", R"("abc")", fails("expected a sequence"));
    check_tagged<FS>(R"("SendConfirm")", "null", fails("expected a sequence"));
    check_tagged<FS>(R"("SendConfirm")", R"({"bytes":[]})", fails("expected a sequence"));

    // Varies only `files`, which is inserted as raw JSON, so a string argument must bring its own
    // quotes. The fixed members match the expected values used below: "p", 1, 0, true, 5 and 2.
    auto new_write = [](std::string_view files) {
        return fmt::format(
            R"({{"path":"p","id":1,"file_num":0,"files":{},"overwrite_detection":true,"total_size":5,"conn_id":2}})",
            files);
    };
    check_tagged<FS>(R"("NewWrite")", new_write("[]"), kOk, FS(fs::NewWrite{"p", 1, 0, {}, true, 5, 2}));
    check_tagged<FS>(R"("NewWrite")", new_write(R"([["a",5],["b/c",0]])"), kOk,
                     FS(fs::NewWrite{"p", 1, 0, {{"a", 5}, {"b/c", 0}}, true, 5, 2}));
    // Each file entry is an array of exactly two. `["a"]` is reported by its length of 1, while in
    // `["a",5,6]` the pair is complete after 5 and the leftover 6 counts as trailing characters.
    check_tagged<FS>(R"("NewWrite")", new_write(R"([["a"]])"), fails("invalid length 1, expected a tuple of size 2"));
    check_tagged<FS>(R"("NewWrite")", new_write(R"([["a",5,6]])"), fails("trailing characters"));
    // Naming the positions as object keys does not make a tuple.
    check_tagged<FS>(R"("NewWrite")", new_write(R"([{"0":"a","1":5}])"), fails("expected a tuple of size 2"));
    check_tagged<FS>(R"("NewWrite")", new_write(R"([["a",-5]])"), fails("expected u64"));
    check_tagged<FS>(R"("NewWrite")", new_write(R"([[5,"a"]])"), fails("expected a string"));
    check_tagged<FS>(R"("NewWrite")", new_write(R"("a")"), fails("expected a sequence"));
}

TEST(IpcFs, Tags) {
    const char* content = R"({"dir":"/","include_hidden":false})";
    const FS read_dir = fs::ReadDir{"/", false};
    // A tag may also be an object whose single key is the name and whose value is null.
    check_tagged<FS>(R"({"ReadDir":null})", content, kOk, read_dir);
    // An object tag exists in the object form only.
    check_value<FS>(fmt::format(R"(["ReadDir",{}])", content), kOk, read_dir);
    // The tag object must hold exactly one name, so a second key fails even though both names
    // exist.
    check_value<FS>(fmt::format(R"({{"t":{{"ReadDir":null,"ReadFile":null}},"c":{}}})", content), fails("expected value"));
    check_value<FS>(fmt::format(R"({{"t":{{"ReadDir":1}},"c":{}}})", content), fails("expected unit"));
    // An empty object in place of null passes only when the value is held; the text route insists
    // on null.
    check_value<FS>(fmt::format(R"({{"t":{{"ReadDir":{{}}}},"c":{}}})", content), fails("expected unit"), kOk,
                    read_dir);
    check_value<FS>(fmt::format(R"({{"t":{{}},"c":{}}})", content), fails("expected value"));
    // 5 would be a valid position among eighteen variants, yet the `t` member refuses a number on
    // both routes. The array form tested further down differs here.
    check_value<FS>(fmt::format(R"({{"t":5,"c":{}}})", content), fails("expected value"));
    // Names match exactly: case, a trailing space and the empty name all count as unknown.
    for (const char* name : {"readdir", "ReadDir ", "READDIR", ""}) {
        check_tagged<FS>(fmt::format("\"{}\"", name), content, fails("unknown variant"));
    }
    const auto unknown = decode_text<FS>(R"({"t":"readdir","c":{}})");
    // Must stop the test here, since the error is read next and exists only after a failed decode.
    ASSERT_FALSE(unknown.has_value());
    // The names appear in variant order, so counting them gives the positions used elsewhere:
    // `RemoveFile` is fourth and has position 3.
    EXPECT_EQ(unknown.error().message,
              "unknown variant `readdir`, expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, "
              "`CreateDir`, `NewWrite`, `CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, "
              "`CheckDigest`, `SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`");

    // Every variant has content.
    check_value<FS>(R"({"t":"ReadDir"})", fails("missing field `c`"));
    // The content may be an empty list, but the member itself may not be left out.
    check_value<FS>(R"({"t":"SendConfirm"})", fails("missing field `c`"));
    // With both members absent, the tag is the one reported.
    check_value<FS>(R"({})", fails("missing field `t`"));
    check_value<FS>(R"({"c":{}})", fails("missing field `t`"));
    // The array form is `[tag, content]`, and the error states how many elements were found: none
    // here, one in the next case.
    check_value<FS>(R"([])", fails("invalid length 0, expected adjacently tagged enum FS"));
    check_value<FS>(R"(["ReadDir"])", fails("invalid length 1, expected adjacently tagged enum FS"));
    check_value<FS>(R"("ReadDir")", fails("invalid type: string \"ReadDir\", expected adjacently tagged enum FS"));

    // A position in place of the name only inside held content.
    const char* remove = R"({"path":"a","id":1,"file_num":0})";
    const FS remove_file = fs::RemoveFile{"a", 1, 0};
    check_tagged<FS>(R"("RemoveFile")", remove, kOk, remove_file);
    // The text route wants a name in first place; the held route also takes the position, and 3
    // selects RemoveFile.
    check_value<FS>(fmt::format("[3,{}]", remove), fails("expected variant identifier"), kOk, remove_file);
    // Positions run from 0 to 17, so 18 is the first one out of range.
    check_value<FS>(fmt::format("[18,{}]", remove), fails(), fails("expected variant index 0 <= i < 18"));
    // A negative number is not treated as a position at all, so the error is about the identifier
    // and not about the range.
    check_value<FS>(fmt::format("[-3,{}]", remove), fails(), fails("expected variant identifier"));
}

TEST(IpcFs, UnusualValidJson) {
    // White space everywhere, escaped keys and names, a NUL and a surrogate pair in a text.
    const char* text = " \r\n{ \"x\" : [ ] ,\t\"t\" : \"Re\\u0061dDir\" ,\n \"c\" : { \"d\\u0069r\" : "
                       "\"\\u0000\\ud83d\\ude00\\/\" , \"include_hidden\" : true } } \t";
    // The explicit length 6 covers one NUL, four UTF-8 bytes for the surrogate pair and the slash.
    // Without it the string would end at the NUL and be empty.
    check_value<FS>(text, kOk, FS(fs::ReadDir{std::string("\0\xF0\x9F\x98\x80/", 6), true}));
    // Malformed JSON in an ignored member fails the value.
    check_value<FS>(R"({"t":"ReadDir","x":[1,,2],"c":{"dir":"/","include_hidden":true}})", fails());
    // Strings in skipped members are checked too, down to the pairing of their surrogates.
    check_value<FS>(R"({"t":"ReadDir","c":{"dir":"/","include_hidden":true,"x":"\ud800"}})",
                    fails("lone leading surrogate"));
}

TEST(IpcFs, NamedSteps) {
    // Positions count from zero; 0 and 17 are the two ends of the range.
    EXPECT_EQ(parse_fs_variant_name("ReadEmptyDirs").value(), 0u);
    EXPECT_EQ(parse_fs_variant_name("ReadAllFiles").value(), 17u);
    EXPECT_FALSE(parse_fs_variant_name("readAllFiles").has_value());

    json::Reader tag(R"( "SendConfirm" )");
    // The result is an optional: a position on success, empty on failure, with the reason left in
    // the reader's `error()`.
    EXPECT_EQ(read_fs_tag(tag), std::optional<std::size_t>(12));
    json::Reader not_a_name("{}");
    EXPECT_FALSE(read_fs_tag(not_a_name).has_value());
    EXPECT_NE(not_a_name.error().message.find("variant identifier"), std::string::npos);

    json::Reader tag_value(R"({"Rename":null})");
    // This step takes the object spelling of a tag as well; Rename has position 13.
    EXPECT_EQ(read_fs_tag_value(tag_value), std::optional<std::size_t>(13));

    json::Reader content(R"({"id":3,"path":"a","new_name":"b"})");
    FS renamed;
    // The caller supplies the position found from the tag; the reader stands at the content alone.
    // Members may come in an order other than that of the expected value.
    ASSERT_TRUE(decode_fs(content, 13, renamed));
    EXPECT_EQ(renamed, FS(fs::Rename{3, "a", "b"}));

    json::Reader whole(R"({"c":[1,2],"t":"SendConfirm"})");
    FS confirm;
    // Here `c` comes before `t`, so the content is met before the variant it belongs to is known.
    // The result must not depend on that order.
    ASSERT_TRUE(decode_fs_content(whole, confirm));
    EXPECT_EQ(confirm, FS(fs::SendConfirm{{1, 2}}));

    EXPECT_EQ(decode_buffered_fs(6, *json::parse(R"({"id":4})")).value(), FS(fs::CancelWrite{4}));
    // A record given as an array is refused in the held form too.
    EXPECT_FALSE(decode_buffered_fs(6, *json::parse("[4]")).has_value());
    EXPECT_FALSE(decode_buffered_fs(18, json::Value()).has_value());

    // Field positions follow the order in which the writer emits them: path, id, file_num, files
    // gives 3 for `files`.
    EXPECT_EQ(match_fs_field_name<fs::NewWrite>("files"), 3u);
    EXPECT_EQ(match_fs_field_name<fs::CheckDigest>("last_modified"), 3u);
    EXPECT_EQ(match_fs_field_name<fs::ReadFile>("overwrite_detection"), 5u);
    EXPECT_EQ(match_fs_field_name<fs::SendConfirmForRead>("skip"), 2u);
    // A name that is not a field yields `jm::npos`, in keeping with unknown members being skipped
    // and not rejected.
    EXPECT_EQ(match_fs_field_name<fs::NewWrite>("File"), jm::npos);
}

TEST(IpcFs, WriterGoldenTexts) {
    struct Row {
        FS value;
        const char* expected;
    };
    // Texts are compared character by character, which fixes member order and the absence of white
    // space. File entries are written as two-element arrays, and bytes as numbers, although the
    // decoder also takes a text for them; empty bytes give `[]`.
    const Row rows[] = {
        {fs::ReadDir{"/Users", false}, R"({"t":"ReadDir","c":{"dir":"/Users","include_hidden":false}})"},
        {fs::NewWrite{"/tmp/x", 7, 0, {{"a.txt", 12}, {"b/c.bin", 0}}, true, 12, 3},
         R"({"t":"NewWrite","c":{"path":"/tmp/x","id":7,"file_num":0,"files":[["a.txt",12],["b/c.bin",0]],"overwrite_detection":true,"total_size":12,"conn_id":3}})"},
        {fs::SendConfirm{{8, 1, 16, 2}}, R"({"t":"SendConfirm","c":[8,1,16,2]})"},
        {fs::CheckDigest{1, 2, 3, 4, true, false},
         R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,"is_upload":true,"is_resume":false}})"},
        {fs::WriteBlock{1, 0, Bytes{}, false}, R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[],"compressed":false}})"},
    };
    for (const Row& row : rows) {
        // A fresh string per row keeps the texts apart; it is declared before the writer that
        // fills it.
        std::string out;
        json::Writer w(out);
        write_fs(w, row.value);
        EXPECT_EQ(out, row.expected);
    }
}

TEST(IpcFs, EveryVariantRoundTrips) {
    // One sample per alternative, in variant order, with values at the edges: the u64 and u32
    // maxima, and the i32 minimum written as a subtraction because 2147483648 alone does not fit
    // an int. The bytes 128 and 255 are not valid UTF-8 by themselves and survive because bytes
    // are written as numbers.
    const FS samples[] = {
        fs::ReadEmptyDirs{"/e", true},
        fs::ReadDir{"/d\u00e9", false},
        fs::RemoveDir{"/r", -1, true},
        fs::RemoveFile{"/f", 2, 3},
        fs::CreateDir{"/c", 4},
        fs::NewWrite{"/n", 5, 6, {{"x", 18446744073709551615u}}, false, 7, 8},
        fs::CancelWrite{-2147483647 - 1},
        fs::WriteBlock{9, 10, Bytes{0, 127, 128, 255}, true},
        fs::WriteDone{11, 12},
        fs::WriteError{13, 14, "disk \"full\"\n"},
        fs::WriteOffset{15, 16, 4294967295u},
        fs::CheckDigest{17, 18, 19, 20, false, true},
        fs::SendConfirm{{1, 2, 3}},
        fs::Rename{21, "/old", "new"},
        fs::ReadFile{"/rf", 22, 23, true, 24, false},
        fs::CancelRead{25, 26},
        fs::SendConfirmForRead{27, 28, true, 29, 30},
        fs::ReadAllFiles{"/all", 31, false, 32},
    };
    static_assert(std::size(samples) == 18);
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        const FS& sample = samples[i];
        // Together with the count above, this proves that no alternative is missing or listed
        // twice.
        ASSERT_EQ(sample.index(), i);
        const std::string text = jm::encode(sample);
        SCOPED_TRACE(text);
        // A second JSON library judges the text, so a writer and reader that share a mistake about
        // the syntax do not pass unnoticed.
        EXPECT_TRUE(nlohmann::json::accept(text));
        const auto from_text = decode_text<FS>(text);
        // Guards the dereference that follows; the message shows why decoding failed.
        ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
        EXPECT_EQ(*from_text, sample);
        // Same text again, this time parsed first and decoded from the held value.
        const auto from_held = decode_held<FS>(text);
        ASSERT_TRUE(from_held.has_value()) << from_held.error().message;
        EXPECT_EQ(*from_held, sample);
    }
}

}  // namespace
}  // namespace ipc
