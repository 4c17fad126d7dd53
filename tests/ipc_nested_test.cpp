/*
 * Tests the JSON forms of the smaller types that travel inside IPC messages. Three shapes recur:
 * records, which may be an object or an array of fields; tagged variants, written
 * `{"t":name,"c":content}`; and plain variants, written as a bare name or as an object with that
 * name as its only key. Each type is decoded both directly from text and from a held value, and
 * the cases mark where the held route accepts more. After the types come the single decoding
 * steps, then the writers compared with exact texts, and finally round trips that join writer and
 * both decoders.
 */
#include "src/ipc/data_types.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/zelq_common/testing/json_forms.hpp"

namespace ipc {
namespace {

using zelq_common::testing::check_tagged;
using zelq_common::testing::check_value;
using zelq_common::testing::check_values;
using zelq_common::testing::decode_held;
using zelq_common::testing::decode_text;
using zelq_common::testing::Expect;
using zelq_common::testing::fails;
using zelq_common::testing::kOk;
using zelq_common::testing::ValueCase;

namespace dps = data_portable_service;

// --- Cursor and CustomEvent

TEST(IpcCursor, RecordRules) {
    // The accepted rows all spell this one cursor, so a single expected value serves the whole
    // table.
    const std::optional<Cursor> cursor = Cursor{1.5f, 2.0f, 4294967295u, -1, "a"};
    struct Row {
        const char* text;
        Expect expect;
    };
    // Fields may come in any order or as an array of exactly five. `t` is no field of the record:
    // it may be absent or hold anything valid, as `[1,{}]` shows, and has no slot in the array
    // form. The coordinates take integers and exponents, so `2` and `15e-1` are fine, while `argb`
    // and `btns` refuse 1.0 and anything beyond u32 and i32.
    const Row rows[] = {
        {R"({"t":"Cursor","x":1.5,"y":2,"argb":4294967295,"btns":-1,"text":"a"})", kOk},
        {R"({"text":"a","btns":-1,"argb":4294967295,"y":2.0,"x":15e-1,"t":[1,{}]})", kOk},
        {R"([1.5,2,4294967295,-1,"a"])", kOk},
        {R"([1.5,2,4294967295,-1])", fails("invalid length 4, expected struct Cursor with 5 elements")},
        {R"([1.5,2,4294967295,-1,"a",6])", fails("trailing characters")},
        {R"({"x":1.5,"y":2,"argb":4294967295,"btns":-1})", fails("missing field `text`")},
        {R"({"x":1,"x":1,"y":2,"argb":0,"btns":0,"text":""})", fails("duplicate field `x`")},
        {R"({"x":null,"y":2,"argb":0,"btns":0,"text":""})", fails("invalid type: null, expected f32")},
        {R"({"x":"1","y":2,"argb":0,"btns":0,"text":""})", fails("expected f32")},
        {R"({"x":1,"y":2,"argb":4294967296,"btns":0,"text":""})",
         fails("invalid value: integer `4294967296`, expected u32")},
        {R"({"x":1,"y":2,"argb":-1,"btns":0,"text":""})", fails("expected u32")},
        {R"({"x":1,"y":2,"argb":1.0,"btns":0,"text":""})", fails("expected u32")},
        {R"({"x":1,"y":2,"argb":0,"btns":2147483648,"text":""})", fails("expected i32")},
        {R"("cursor")", fails("expected struct Cursor")},
    };
    for (const Row& row : rows) check_value<Cursor>(row.text, row.expect, cursor);
}

TEST(IpcCursor, CoordinatesBecomeFloats) {
    // 16777216 is 2 to the 24th, the end of the range in which a float holds every whole number,
    // so the integers must arrive unchanged.
    const auto exact = decode_text<Cursor>(R"([16777216,-16777216,0,0,""])");
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->x, 16777216.0f);
    EXPECT_EQ(exact->y, -16777216.0f);
    // 1e39 exceeds the largest float, about 3.4e38. It becomes infinity with its sign kept, and
    // decoding still succeeds.
    const auto huge = decode_held<Cursor>(R"({"x":1e39,"y":-1e39,"argb":0,"btns":0,"text":""})");
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->x, std::numeric_limits<float>::infinity());
    EXPECT_EQ(huge->y, -std::numeric_limits<float>::infinity());
}

TEST(IpcCustomEvent, TaggedRules) {
    // Shared content for the cases with a cursor; its five members are all needed.
    const char* cursor = R"({"x":1,"y":2,"argb":0,"btns":0,"text":"a"})";
    // `nullopt` leaves `c` out and the next case writes it as null; a variant without content
    // takes both as the same.
    check_tagged<CustomEvent>(R"("Clear")", std::nullopt, kOk, CustomEvent(custom_event::Clear{}));
    check_tagged<CustomEvent>(R"("Clear")", "null", kOk, CustomEvent(custom_event::Clear{}));
    // The empty object is refused on both routes here. Held input accepts it inside an object tag,
    // but not as the content of a variant that has none.
    check_tagged<CustomEvent>(R"("Clear")", "{}", fails("expected unit variant CustomEvent::Clear"));
    // A variant that carries a value cannot do without `c`.
    check_tagged<CustomEvent>(R"("Cursor")", std::nullopt, fails("missing field `c`"));
    check_tagged<CustomEvent>(R"("Cursor")", cursor, kOk,
                              CustomEvent(custom_event::Cursor{Cursor{1.0f, 2.0f, 0, 0, "a"}}));
    // The nested cursor keeps its array form inside a tagged value.
    check_tagged<CustomEvent>(R"("Cursor")", R"([1,2,0,0,"a"])", kOk,
                              CustomEvent(custom_event::Cursor{Cursor{1.0f, 2.0f, 0, 0, "a"}}));
    check_tagged<CustomEvent>(R"("cursor")", cursor, fails("one of `Cursor`, `Clear`, `Exit`"));

    // Positions are Cursor 0, Clear 1 and Exit 2, and a number as tag passes only in held input.
    check_value<CustomEvent>("[2,null]", fails("expected variant identifier"), kOk, CustomEvent(custom_event::Exit{}));
    check_value<CustomEvent>("[3,null]", fails(), fails("expected variant index 0 <= i < 3"));
    // The array form needs both elements even for a variant without content, whereas the object
    // form may drop `c`.
    check_value<CustomEvent>(R"(["Exit"])", fails("invalid length 1, expected adjacently tagged enum CustomEvent"));
}

// --- Byte strings

TEST(IpcBytes, LenientForm) {
    using List = std::vector<Bytes>;
    // Each element picks its own form, so one list can mix texts and number arrays; 0x61 and 0x62
    // are a and b.
    check_value<List>(R"(["ab",[1,2]])", kOk, List{Bytes{0x61, 0x62}, Bytes{1, 2}});
    check_value<List>(R"([[1,2],"ab",[]])", kOk, List{Bytes{1, 2}, Bytes{0x61, 0x62}, Bytes{}});
    // Text turns into its UTF-8 bytes: two characters give three bytes here, C3 A9 for the
    // accented letter and 0 for the NUL, which does not end the data.
    check_value<List>(R"(["\u00e9\u0000"])", kOk, List{Bytes{0xC3, 0xA9, 0}});
    check_value<List>("[]", kOk, List{});
    // The leniency is for the elements; the list around them must be an array.
    check_value<List>("null", fails("expected a sequence"));
    // A number out of range gives an error about u8, while an element that is neither text nor
    // array, as in the next cases, gives one about the byte array.
    check_value<List>("[[256]]", fails("invalid value: integer `256`, expected u8"));
    check_value<List>("[null]", fails("expected byte array"));
    check_value<List>("[5]", fails("expected byte array"));
    check_value<List>(R"([{"a":1}])", fails("expected byte array"));
    // Writing uses numbers even for bytes that came from a text, so the text form does not survive
    // a round trip although the bytes do.
    EXPECT_EQ(jm::encode(List{Bytes::from_text("ab"), Bytes{}}), "[[97,98],[]]");
    // Copies share one buffer and compare by content.
    const Bytes a{1, 2, 3};
    const Bytes b = a;
    // Equal addresses prove that the copy did not duplicate the bytes.
    EXPECT_EQ(a.view().data(), b.view().data());
    // Built separately, so this one can only match by content. The extra parentheses keep the
    // macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(a, (Bytes{1, 2, 3}));
    EXPECT_NE(a, (Bytes{1, 2}));
}

// --- Proxy settings

TEST(IpcSocks5Server, LenientRecord) {
    // Expected wherever no field holds a usable text; in failing rows it merely fills the column.
    const Socks5Server empty{};
    // The columns are the text, the outcome when read directly, the outcome when held, and the
    // value. Absent fields and scalars of the wrong type become empty strings, so `{"proxy":5}`
    // equals `{}`. An array or object as a field fails in direct text but becomes empty when held.
    // The leniency ends there: a repeated field, a fourth array element, or a value that is
    // neither object nor array fails on both routes.
    const ValueCase<Socks5Server> rows[] = {
        {R"({})", kOk, kOk, empty},
        {R"([])", kOk, kOk, empty},
        {R"({"proxy":"p","username":"u","password":"pw"})", kOk, kOk, {"p", "u", "pw"}},
        {R"({"password":"pw","other":[1,{}],"proxy":"p"})", kOk, kOk, {"p", "", "pw"}},
        {R"(["p","u","pw"])", kOk, kOk, {"p", "u", "pw"}},
        {R"(["p"])", kOk, kOk, {"p", "", ""}},
        {R"({"proxy":5})", kOk, kOk, empty},
        {R"({"proxy":null,"username":true,"password":"x"})", kOk, kOk, {"", "", "x"}},
        {R"([5,false,"x"])", kOk, kOk, {"", "", "x"}},
        {R"({"proxy":[5]})", fails(), kOk, empty},
        {R"({"proxy":{"a":1},"username":"u"})", fails(), kOk, {"", "u", ""}},
        {R"([[5],"u"])", fails(), kOk, {"", "u", ""}},
        {R"(["a","b","c","d"])", fails("trailing characters"), fails("trailing characters"), empty},
        {R"({"proxy":"a","proxy":"b"})", fails("duplicate field `proxy`"), fails("duplicate field `proxy`"), empty},
        {R"({"proxy":"a","proxy":5})", fails("duplicate field `proxy`"), fails("duplicate field `proxy`"), empty},
        {R"("socks5://h")", fails("expected struct Socks5Server"), fails("expected struct Socks5Server"), empty},
        {R"(true)", fails("expected struct Socks5Server"), fails("expected struct Socks5Server"), empty},
    };
    check_values<Socks5Server>(rows);

    // Null means no server at all, which is distinct from a server with three empty fields.
    check_value<std::optional<Socks5Server>>("null", kOk, std::optional<Socks5Server>());
    // The step called on its own: it returns success as a bool and places the result in the
    // optional passed to it.
    json::Reader reader(R"({"proxy":"p"})");
    std::optional<Socks5Server> decoded;
    EXPECT_TRUE(decode_optional_socks5_server(reader, decoded));
    EXPECT_EQ(decoded, (Socks5Server{"p", "", ""}));
}

// Decodes the pair of an optional server and a text from held values only, so the looser held
// rules apply to the server inside.
TEST(IpcSocks5Server, SocksWsPair) {
    struct Row {
        const char* text;
        Expect expect;
    };
    // The pair takes exactly two elements: one is reported by its length, a third as trailing
    // characters. The server may be null or a record, but a bare text such as "p" is neither. The
    // second element has no leniency, so 5 fails there although a server field would turn it into
    // an empty text.
    const Row rows[] = {
        {R"([null,"N"])", kOk},
        {R"([{"proxy":"p"},"Y"])", kOk},
        {R"([{"proxy":[1]},"Y"])", kOk},  // held: the field becomes empty
        {R"(["p","N"])", fails("expected struct Socks5Server")},
        {R"([null])", fails("invalid length 1, expected a tuple of size 2")},
        {R"([null,"N",1])", fails("trailing characters")},
        {R"([null,5])", fails("expected a string")},
        {R"({})", fails("expected a tuple of size 2")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The parse result is opened without a check because the row texts are all valid JSON; the
        // failures expected here concern shape only.
        const auto pair = decode_buffered_socks_ws_pair(*json::parse(row.text));
        EXPECT_EQ(pair.has_value(), row.expect.ok);
        // Only a failed decode has a message to search.
        if (!pair) {
            EXPECT_NE(pair.error().message.find(row.expect.names), std::string::npos) << pair.error().message;
        }
    }
    // The table looks at outcomes alone, so one accepted row is decoded again to compare both
    // halves.
    const auto pair = decode_buffered_socks_ws_pair(*json::parse(R"([{"proxy":"p"},"Y"])"));
    ASSERT_TRUE(pair.has_value());
    // `*pair` opens the decode result and `->` opens a second layer around the pair itself, hence
    // the two steps.
    EXPECT_EQ((*pair)->first, (Socks5Server{"p", "", ""}));
    EXPECT_EQ((*pair)->second, "Y");
}

// --- File result and switch-sides action (plain variant types)

TEST(IpcFileResult, PlainRules) {
    // A plain variant has no `t` or `c`: the only key is the name and its value is the content.
    check_value<FileResult>(R"({"Ok":[0,255]})", kOk, FileResult(file_result::Ok{{0, 255}}));
    check_value<FileResult>(R"({"Ok":[]})", kOk, FileResult(file_result::Ok{}));
    check_value<FileResult>(R"({"Err":"denied"})", kOk, FileResult(file_result::Err{"denied"}));
    check_value<FileResult>(R"({"Ok":[256]})", fails("expected u8"));
    // This is a list of numbers without the text form that `Bytes` accepts.
    check_value<FileResult>(R"({"Ok":"abc"})", fails("expected a sequence"));
    // Exactly one key is allowed, so a second one fails even though both names are known, and so
    // does the empty object that follows.
    check_value<FileResult>(R"({"Ok":[],"Err":"x"})", fails("expected value"));
    check_value<FileResult>(R"({})", fails("expected value"));
    // A bare name stands for a variant without content. Both alternatives carry a value, so the
    // name alone is not enough.
    check_value<FileResult>(R"("Ok")", fails("invalid type: unit variant, expected newtype variant"));
    check_value<FileResult>(R"("Err")", fails("invalid type: unit variant, expected newtype variant"));
    // With two alternatives the message joins them by "or"; longer lists read "one of", and a
    // single name stands alone.
    check_value<FileResult>(R"({"ok":[]})", fails("unknown variant `ok`, expected `Ok` or `Err`"));
    check_value<FileResult>(R"({"Err":5})", fails("expected a string"));
    check_value<FileResult>(R"([])", fails("expected value"));
}

TEST(IpcSwitchSidesUuidAction, PlainRules) {
    // Neither action carries content, so the bare name is the usual spelling, and an object with
    // null is the longer one.
    check_value<SwitchSidesUuidAction>(R"("Check")", kOk, SwitchSidesUuidAction::Check);
    check_value<SwitchSidesUuidAction>(R"("Consume")", kOk, SwitchSidesUuidAction::Consume);
    check_value<SwitchSidesUuidAction>(R"({"Consume":null})", kOk, SwitchSidesUuidAction::Consume);
    // Held input also takes the empty object as "no content"; direct text does not.
    check_value<SwitchSidesUuidAction>(R"({"Check":{}})", fails("expected unit"), kOk, SwitchSidesUuidAction::Check);
    check_value<SwitchSidesUuidAction>(R"("consume")",
                                       fails("unknown variant `consume`, expected `Check` or `Consume`"));
    // A plain variant refuses its position on both routes, unlike the first element of the array
    // form of a tagged variant, where held input may use a number.
    check_value<SwitchSidesUuidAction>("1", fails("expected value"));
    check_value<SwitchSidesUuidAction>(R"(["Check"])", fails("expected value"));
}

// --- Portable-service messages and the privacy-mode state

TEST(IpcDataPortableService, Variants) {
    using V = DataPortableService;
    // Ping carries nothing, so `c` may be missing or null, but any other content, even 0, is an
    // error.
    check_tagged<V>(R"("Ping")", std::nullopt, kOk, V(dps::Ping{}));
    check_tagged<V>(R"("Ping")", "null", kOk, V(dps::Ping{}));
    check_tagged<V>(R"("Ping")", "0", fails("invalid type: integer `0`, expected unit variant DataPortableService::Ping"));
    check_tagged<V>(R"("WillClose")", std::nullopt, kOk, V(dps::WillClose{}));
    // AuthToken holds a text, so leaving out `c` is an error.
    check_tagged<V>(R"("AuthToken")", std::nullopt, fails("missing field `c`"));
    check_tagged<V>(R"("AuthToken")", R"("tok")", kOk, V(dps::AuthToken{"tok"}));
    check_tagged<V>(R"("AuthResult")", "true", kOk, V(dps::AuthResult{true}));
    check_tagged<V>(R"("AuthResult")", "1", fails("expected a boolean"));
    // ConnCount does carry a value, but an optional one: missing and null both give an empty
    // count, where AuthToken would fail.
    check_tagged<V>(R"("ConnCount")", std::nullopt, kOk, V(dps::ConnCount{}));
    check_tagged<V>(R"("ConnCount")", "null", kOk, V(dps::ConnCount{}));
    check_tagged<V>(R"("ConnCount")", "3", kOk, V(dps::ConnCount{3}));
    // The count is unsigned; -1 is a wrong value and not a wrong type, which the wording of the
    // message shows.
    check_tagged<V>(R"("ConnCount")", "-1", fails("invalid value: integer `-1`, expected usize"));
    // The content is an array of six whose first element is itself a list of bytes. In the
    // expected value the outer braces are the struct, the next pair the tuple, and the innermost
    // the list.
    check_tagged<V>(R"("Mouse")", R"([[1,2],5,"a",7,true,false])", kOk,
                    V(dps::Mouse{{{1, 2}, 5, "a", 7, true, false}}));
    check_tagged<V>(R"("Mouse")", R"([[1,2],5,"a",7,true])", fails("invalid length 5, expected a tuple of size 6"));
    // The first element is a plain list, so a text does not stand in for it.
    check_tagged<V>(R"("Mouse")", R"(["ab",5,"a",7,true,false])", fails("expected a sequence"));
    check_tagged<V>(R"("Pointer")", "[[7,8],5]", kOk, V(dps::Pointer{{{7, 8}, 5}}));
    check_tagged<V>(R"("Key")", "[1,2]", kOk, V(dps::Key{{1, 2}}));
    check_tagged<V>(R"("Key")", R"("ab")", fails("expected a sequence"));
    check_tagged<V>(R"("CmShowElevation")", "false", kOk, V(dps::CmShowElevation{false}));
    // The names come in variant order: Ping is 0, ConnCount 4 and CmShowElevation 10, the
    // positions used by the step tests below.
    check_tagged<V>(R"("ping")", "null",
                    fails("unknown variant `ping`, expected one of `Ping`, `Pong`, `AuthToken`, `AuthResult`, "
                          "`ConnCount`, `Mouse`, `Pointer`, `Key`, `RequestStart`, `WillClose`, `CmShowElevation`"));
}

TEST(IpcDataPortableService, TaggedValueMembers) {
    using V = DataPortableService;
    struct Row {
        const char* text;
        Expect expect;
    };
    // Covers the envelope with the simplest variant. Member order is free, unknown members are
    // skipped, and a repeated `t` or `c` fails even with the same value. The array form takes
    // exactly two elements. An object tag must hold null, so `{"Ping":1}` fails.
    const Row rows[] = {
        {R"({"c":null,"t":"Ping"})", kOk},
        {R"({"t":"Ping","x":[1,{"y":2}]})", kOk},
        {R"({"t":"Ping","t":"Ping"})", fails("duplicate field `t`")},
        {R"({"t":"Ping","c":null,"c":null})", fails("duplicate field `c`")},
        {R"({})", fails("missing field `t`")},
        {R"({"c":null})", fails("missing field `t`")},
        {R"(["Ping",null])", kOk},
        {R"(["Ping"])", fails("invalid length 1, expected adjacently tagged enum DataPortableService")},
        {R"(["Ping",null,1])", fails("trailing characters")},
        {R"({"t":{"Ping":null}})", kOk},
        {R"({"t":{"Ping":1}})", fails("invalid type: integer `1`, expected unit")},
        {R"({"t":5})", fails("expected value")},
    };
    // The accepted rows are all different spellings of Ping, so they share one expected value.
    const std::optional<V> ping = V(dps::Ping{});
    for (const Row& row : rows) check_value<V>(row.text, row.expect, ping);
}

TEST(IpcPrivacyModeState, Variants) {
    using V = PrivacyModeState;
    const V by_peer = privacy_mode_state::OffByPeer{};
    // The order is OffSucceeded 0, OffByPeer 1, OffUnknown 2, and none of the three needs content.
    check_tagged<V>(R"("OffByPeer")", std::nullopt, kOk, by_peer);
    check_tagged<V>(R"("OffByPeer")", "null", kOk, by_peer);
    // An object tag can be combined with a missing `c`.
    check_tagged<V>(R"({"OffByPeer":null})", std::nullopt, kOk, by_peer);
    check_tagged<V>(R"("OffByPeer")", "{}", fails("expected unit variant PrivacyModeState::OffByPeer"));
    check_value<V>(R"(["OffByPeer"])", fails("invalid length 1"));
    // Position 1 selects OffByPeer in held input only; the next case, 3, is one past the last
    // variant and fails on both routes.
    check_value<V>(R"([1,null])", fails(), kOk, by_peer);
    check_value<V>(R"([3,null])", fails(), fails("expected variant index 0 <= i < 3"));
}

// --- Keys and mouse buttons

TEST(IpcKey, PlainRules) {
    // Named keys carry nothing, while Layout holds one character and Raw a u16. The character is
    // counted by code point and not by byte, so a letter of two UTF-8 bytes and an emoji of four
    // both pass, but "" and "ab" fail. Raw accepts 0 to 65535 and refuses 65536, -1 and 1.5.
    // Layout and Raw as bare names fail for lack of content. In failing rows `{}` only fills the
    // value column.
    const ValueCase<Key> rows[] = {
        {R"("Alt")", kOk, kOk, Key::named(KeyName::Alt)},
        {R"("Shift")", kOk, kOk, Key::named(KeyName::Shift)},
        {R"("F10")", kOk, kOk, Key::named(KeyName::F10)},
        {R"("RightAlt")", kOk, kOk, Key::named(KeyName::RightAlt)},
        {R"({"Alt":null})", kOk, kOk, Key::named(KeyName::Alt)},
        {R"({"Alt":{}})", fails("expected unit"), kOk, Key::named(KeyName::Alt)},
        {R"({"Layout":"a"})", kOk, kOk, Key::layout_of(U'a')},
        {"{\"Layout\":\"\xC3\xA9\"}", kOk, kOk, Key::layout_of(U'\u00e9')},
        {"{\"Layout\":\"\xF0\x9F\x98\x80\"}", kOk, kOk, Key::layout_of(U'\U0001F600')},
        {R"({"Layout":"\""})", kOk, kOk, Key::layout_of(U'"')},
        {R"({"Layout":""})", fails("expected a character"), fails("expected a character"), {}},
        {R"({"Layout":"ab"})", fails("expected a character"), fails("expected a character"), {}},
        {R"({"Layout":97})", fails("expected a character"), fails("expected a character"), {}},
        {R"({"Layout":null})", fails("expected a character"), fails("expected a character"), {}},
        {R"({"Raw":65})", kOk, kOk, Key::raw_code(65)},
        {R"({"Raw":0})", kOk, kOk, Key::raw_code(0)},
        {R"({"Raw":65535})", kOk, kOk, Key::raw_code(65535)},
        {R"({"Raw":65536})", fails("invalid value: integer `65536`, expected u16"), fails("expected u16"), {}},
        {R"({"Raw":-1})", fails("expected u16"), fails("expected u16"), {}},
        {R"({"Raw":1.5})", fails("expected u16"), fails("expected u16"), {}},
        {R"({"Raw":null})", fails("expected u16"), fails("expected u16"), {}},
        {R"("Raw")", fails("unit variant, expected newtype variant"), fails("newtype variant"), {}},
        {R"("Layout")", fails("unit variant, expected newtype variant"), fails("newtype variant"), {}},
        {R"("shift")", fails("unknown variant `shift`"), fails("unknown variant `shift`"), {}},
        {R"("alt")", fails("`Alt`, `Backspace`, `CapsLock`"), fails("`Layout`, `Raw`"), {}},
        {R"({"Alt":null,"Shift":null})", fails("expected value"), fails("expected value"), {}},
        {R"(5)", fails("expected value"), fails("expected value"), {}},
    };
    check_values<Key>(rows);
}

TEST(IpcKey, NamesArePositions) {
    // The returned position doubles as the enum value of the key. The order is not numeric by key
    // number: F10 has position 10 and F2 has 13.
    EXPECT_EQ(match_key_name("Alt").value(), 0u);
    EXPECT_EQ(match_key_name("F10").value(), 10u);
    EXPECT_EQ(match_key_name("F2").value(), 13u);
    EXPECT_EQ(match_key_name("Layout").value(), 80u);
    EXPECT_EQ(match_key_name("Raw").value(), 81u);
    EXPECT_FALSE(match_key_name("F13").has_value());
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        // These two need content, so their bare names do not decode.
        if (i == static_cast<std::size_t>(KeyName::Layout) || i == static_cast<std::size_t>(KeyName::Raw)) continue;
        const std::string text = fmt::format("\"{}\"", kKeyNames[i]);
        const auto key = decode_text<Key>(text);
        ASSERT_TRUE(key.has_value()) << text;
        // Ties the order of the name table to that of the enum: moving an entry in only one of
        // them breaks this line.
        EXPECT_EQ(static_cast<std::size_t>(key->name), i);
        // Writing gives the same bare name back, which closes the circle for each named key.
        EXPECT_EQ(jm::encode(*key), text);
    }
}

TEST(IpcMouseButton, PlainRules) {
    // Buttons follow the same plain rules as the switch-sides action: a name, or an object with
    // that name and null.
    check_value<MouseButton>(R"("Left")", kOk, MouseButton::Left);
    check_value<MouseButton>(R"("ScrollRight")", kOk, MouseButton::ScrollRight);
    check_value<MouseButton>(R"({"Left":null})", kOk, MouseButton::Left);
    check_value<MouseButton>(R"({"Left":{}})", fails("expected unit"), kOk, MouseButton::Left);
    check_value<MouseButton>(R"("left")", fails("unknown variant `left`"));
    check_value<MouseButton>("3", fails("expected value"));
    // Two names in one object are refused, even though each is valid alone.
    check_value<MouseButton>(R"({"Left":null,"Right":null})", fails("expected value"));
    // Positions count from zero, so Back is the fourth button.
    EXPECT_EQ(match_mouse_button_name("Back").value(), 3u);
}

// --- Keyboard, mouse and control requests

TEST(IpcDataKeyboard, Variants) {
    using V = DataKeyboard;
    // The content is a complete plain key, so `c` may be a bare name, a Layout object or a Raw
    // object.
    check_tagged<V>(R"("KeyDown")", R"("Shift")", kOk, V(data_keyboard::KeyDown{Key::named(KeyName::Shift)}));
    check_tagged<V>(R"("KeyDown")", R"({"Layout":"x"})", kOk, V(data_keyboard::KeyDown{Key::layout_of(U'x')}));
    check_tagged<V>(R"("KeyUp")", R"({"Raw":36})", kOk, V(data_keyboard::KeyUp{Key::raw_code(36)}));
    check_tagged<V>(R"("KeyClick")", R"("F10")", kOk, V(data_keyboard::KeyClick{Key::named(KeyName::F10)}));
    check_tagged<V>(R"("GetKeyState")", R"("CapsLock")", kOk,
                    V(data_keyboard::GetKeyState{Key::named(KeyName::CapsLock)}));
    // Sequence is the one alternative here that holds a text and not a key.
    check_tagged<V>(R"("Sequence")", R"("abc")", kOk, V(data_keyboard::Sequence{"abc"}));
    check_tagged<V>(R"("Sequence")", std::nullopt, fails("missing field `c`"));
    // Null is no substitute for an empty text.
    check_tagged<V>(R"("Sequence")", "null", fails("expected a string"));
    check_tagged<V>(R"("KeyDown")", std::nullopt, fails("missing field `c`"));
    // The error of the nested key comes through unchanged and speaks of the key's name, not of the
    // tag.
    check_tagged<V>(R"("KeyDown")", R"("shift")", fails("unknown variant `shift`"));
    check_tagged<V>(R"("KeyDown")", R"({"Layout":""})", fails("expected a character"));
    // A held content widens the nested key's unit form.
    check_tagged<V>(R"("KeyDown")", R"({"Alt":{}})", fails("expected unit"), kOk,
                    V(data_keyboard::KeyDown{Key::named(KeyName::Alt)}));

    check_tagged<DataKeyboardResponse>(R"("GetKeyState")", "true", kOk,
                                       DataKeyboardResponse(data_keyboard_response::GetKeyState{true}));
    check_tagged<DataKeyboardResponse>(R"("GetKeyState")", "1", fails("expected a boolean"));
    check_tagged<DataKeyboardResponse>(R"("GetKeyState")", std::nullopt, fails("missing field `c`"));
    // KeyDown is a valid request but not a valid response: the two types keep separate lists of
    // names, and this one holds a single entry.
    check_tagged<DataKeyboardResponse>(R"("KeyDown")", "true", fails("expected `GetKeyState`"));
}

TEST(IpcDataMouse, Variants) {
    using V = DataMouse;
    // Refresh is tested without content, with null, and with a 0 that must be refused.
    check_tagged<V>(R"("Refresh")", std::nullopt, kOk, V(data_mouse::Refresh{}));
    check_tagged<V>(R"("Refresh")", "null", kOk, V(data_mouse::Refresh{}));
    check_tagged<V>(R"("Refresh")", "0", fails("expected unit variant DataMouse::Refresh"));
    // The two coordinates form an array of exactly two i32 values.
    check_tagged<V>(R"("MoveTo")", "[1,2]", kOk, V(data_mouse::MoveTo{1, 2}));
    // -2147483648 is the smallest i32 and still accepted.
    check_tagged<V>(R"("MoveRelative")", "[-1,-2147483648]", kOk, V(data_mouse::MoveRelative{-1, -2147483648}));
    // Too few elements are reported by count and too many as trailing characters; a fraction such
    // as 1.5 is refused, not rounded.
    check_tagged<V>(R"("MoveTo")", "[1]", fails("invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements"));
    check_tagged<V>(R"("MoveTo")", "[1,2,3]", fails("trailing characters"));
    check_tagged<V>(R"("MoveTo")", "[1.5,2]", fails("expected i32"));
    // An object is not accepted in place of the array, whatever its member names.
    check_tagged<V>(R"("MoveTo")", R"({"x":1})", fails("invalid type: map, expected tuple variant DataMouse::MoveTo"));
    check_tagged<V>(R"("MoveTo")", std::nullopt, fails("missing field `c`"));
    check_tagged<V>(R"("Click")", R"("Left")", kOk, V(data_mouse::Click{MouseButton::Left}));
    // The button inside keeps both plain spellings; the empty-object spelling in the next case
    // needs held input.
    check_tagged<V>(R"("Down")", R"({"Right":null})", kOk, V(data_mouse::Down{MouseButton::Right}));
    check_tagged<V>(R"("Up")", R"({"Back":{}})", fails("expected unit"), kOk, V(data_mouse::Up{MouseButton::Back}));
    check_tagged<V>(R"("Click")", R"("left")", fails("unknown variant `left`"));
    check_tagged<V>(R"("ScrollY")", "-3", kOk, V(data_mouse::ScrollY{-3}));
    // One above the largest i32, 2147483647.
    check_tagged<V>(R"("ScrollX")", "2147483648", fails("expected i32"));

    // Refresh is the last of eight variants, so 7 is the highest valid position and 8 the first
    // invalid one.
    check_value<V>("[7,null]", fails("expected variant identifier"), kOk, V(data_mouse::Refresh{}));
    check_value<V>("[8,null]", fails(), fails("expected variant index 0 <= i < 8"));
}

TEST(IpcDataControl, Resolution) {
    using V = DataControl;
    // The values go in the order minx, maxx, miny, maxy, so both horizontal bounds come first.
    const V full = data_control::Resolution{0, 1919, 0, 1079};
    check_tagged<V>(R"("Resolution")", R"({"minx":0,"maxx":1919,"miny":0,"maxy":1079})", kOk, full);
    check_tagged<V>(R"("Resolution")", R"({"maxy":1079,"miny":0,"extra":[{}],"maxx":1919,"minx":0})", kOk, full);
    check_tagged<V>(R"("Resolution")", R"({"minx":0,"maxx":1919,"miny":0})", fails("missing field `maxy`"));
    // Three fields are missing and the error names the first in field order, not the one next to
    // `maxy`.
    check_tagged<V>(R"("Resolution")", R"({"maxy":0})", fails("missing field `minx`"));
    check_tagged<V>(R"("Resolution")", R"({"minx":0,"minx":0,"maxx":1,"miny":0,"maxy":1})", fails("duplicate field `minx`"));
    // The content of this variant must be an object, whereas a standalone record such as `Cursor`
    // can also be an array.
    check_tagged<V>(R"("Resolution")", "[0,1920,0,1080]",
                    fails("invalid type: sequence, expected struct variant DataControl::Resolution"));
    check_tagged<V>(R"("Resolution")", std::nullopt, fails("missing field `c`"));
    check_tagged<V>(R"("resolution")", "{}", fails("unknown variant `resolution`, expected `Resolution`"));
}

// --- The named steps over held values

TEST(IpcNestedSteps, HeldTagAndContent) {
    // The name lookups return positions in variant order; the decoders below take those same
    // numbers to choose an alternative.
    EXPECT_EQ(match_data_mouse_variant_name("Refresh").value(), 7u);
    EXPECT_EQ(match_custom_event_variant_name("Exit").value(), 2u);
    EXPECT_EQ(match_data_portable_service_variant_name("CmShowElevation").value(), 10u);
    EXPECT_EQ(match_privacy_mode_state_variant_name("OffUnknown").value(), 2u);
    EXPECT_EQ(match_data_keyboard_variant_name("GetKeyState").value(), 4u);
    EXPECT_EQ(match_data_keyboard_response_variant_name("GetKeyState").value(), 0u);
    EXPECT_EQ(match_data_control_variant_name("Resolution").value(), 0u);
    EXPECT_EQ(match_file_result_variant_name("Err").value(), 1u);
    EXPECT_EQ(match_switch_sides_uuid_action_name("Consume").value(), 1u);
    EXPECT_FALSE(match_data_mouse_variant_name("refresh").has_value());

    // This step reads the first element of the array form, where a held number counts as a
    // position: 7 is the last mouse variant and 8 is out of range.
    EXPECT_EQ(parse_buffered_data_mouse_variant(*json::parse("7")).value(), 7u);
    EXPECT_FALSE(parse_buffered_data_mouse_variant(*json::parse("8")).has_value());
    EXPECT_EQ(parse_buffered_custom_event_variant(*json::parse(R"("Clear")")).value(), 1u);
    EXPECT_FALSE(parse_buffered_privacy_mode_state_variant(*json::parse("-1")).has_value());
    // The object tag with an empty object as its value, which only held input allows.
    EXPECT_EQ(read_buffered_data_keyboard_tag(*json::parse(R"({"KeyUp":{}})")).value(), 2u);
    EXPECT_EQ(read_buffered_data_portable_service_tag(*json::parse(R"("Pong")")).value(), 1u);
    // The tag step refuses numbers altogether: 0 would be a valid position for this type, so range
    // is not the reason.
    EXPECT_FALSE(read_buffered_data_control_tag(*json::parse("0")).has_value());

    // The first argument is the position found from the tag, the second the content alone without
    // its envelope.
    EXPECT_EQ(decode_buffered_data_mouse_content(0, *json::parse("[3,4]")).value(), DataMouse(data_mouse::MoveTo{3, 4}));
    EXPECT_EQ(decode_buffered_data_keyboard_content(1, *json::parse(R"({"Raw":9})")).value(),
              DataKeyboard(data_keyboard::KeyDown{Key::raw_code(9)}));
    // Clear has no content, so a default-built value will do.
    EXPECT_EQ(decode_buffered_custom_event_content(1, json::Value()).value(), CustomEvent(custom_event::Clear{}));
    // 4 is ConnCount, the variant whose content is optional.
    EXPECT_EQ(decode_buffered_data_portable_service_content(4, *json::parse("9")).value(),
              DataPortableService(dps::ConnCount{9}));
    EXPECT_EQ(decode_buffered_resolution(*json::parse(R"({"minx":1,"maxx":2,"miny":3,"maxy":4})")).value(),
              DataControl(data_control::Resolution{1, 2, 3, 4}));
    // Held input does not relax the rule that a resolution must be an object.
    EXPECT_FALSE(decode_buffered_resolution(*json::parse("[1,2,3,4]")).has_value());
    EXPECT_EQ(decode_buffered_key(*json::parse(R"({"Shift":{}})")).value(), Key::named(KeyName::Shift));
    EXPECT_EQ(decode_buffered_mouse_button(*json::parse(R"("Forward")")).value(), MouseButton::Forward);
    EXPECT_EQ(decode_buffered_file_result(*json::parse(R"({"Ok":[1]})")).value(), FileResult(file_result::Ok{{1}}));
    EXPECT_EQ(decode_buffered_switch_sides_uuid_action(*json::parse(R"({"Check":{}})")).value(),
              SwitchSidesUuidAction::Check);
    // An array as `username` is emptied on the held route; direct text would fail.
    EXPECT_EQ(decode_buffered_socks5_server(*json::parse(R"({"username":[]})")).value(), Socks5Server{});
}

TEST(IpcNestedSteps, TextTagAndContent) {
    json::Reader tag(R"({"KeyClick":null})");
    // Text steps take a `json::Reader` and return the position as an optional; KeyClick is 3.
    EXPECT_EQ(read_data_keyboard_tag(tag), std::optional<std::size_t>(3));
    json::Reader held_form(R"({"KeyClick":{}})");  // the empty object is for held content only
    EXPECT_FALSE(read_data_keyboard_tag(held_form).has_value());
    json::Reader mouse_tag(R"("ScrollX")");
    EXPECT_EQ(read_data_mouse_tag(mouse_tag), std::optional<std::size_t>(5));
    json::Reader state_tag(R"("OffSucceeded")");
    EXPECT_EQ(read_privacy_mode_state_tag(state_tag), std::optional<std::size_t>(0));
    json::Reader response_tag(R"("GetKeyState")");
    EXPECT_EQ(read_data_keyboard_response_tag(response_tag), std::optional<std::size_t>(0));
    json::Reader control_tag("7");
    // A number fails as a tag in direct text as well.
    EXPECT_FALSE(read_data_control_tag(control_tag).has_value());

    json::Reader key(R"({"Raw":7})");
    DataKeyboard keyboard;
    // Position 2 is KeyUp. The result goes into the last argument, and the bool reports success,
    // hence the check before the comparison.
    ASSERT_TRUE(decode_data_keyboard_content(key, 2, keyboard));
    EXPECT_EQ(keyboard, DataKeyboard(data_keyboard::KeyUp{Key::raw_code(7)}));
    json::Reader scroll("-9");
    DataMouse mouse;
    // 6 is ScrollY, whose content is a bare number with no array around it.
    ASSERT_TRUE(decode_data_mouse_content(scroll, 6, mouse));
    EXPECT_EQ(mouse, DataMouse(data_mouse::ScrollY{-9}));
    json::Reader beyond("null");
    // Null would be good content for Refresh at position 7, so only the position 8 can cause this
    // failure.
    EXPECT_FALSE(decode_data_mouse_content(beyond, 8, mouse));
    json::Reader resolution(R"({"minx":0,"maxx":1,"miny":2,"maxy":3})");
    DataControl control;
    // DataControl has a single variant, so 0 is its only valid position.
    ASSERT_TRUE(decode_data_control_content(resolution, 0, control));
    EXPECT_EQ(control, DataControl(data_control::Resolution{0, 1, 2, 3}));
}

// --- Writers

// `{"t":<name>,"c":<content>}` as an enclosing `Data` object writes it.
template <class Content>
std::string in_data(std::string_view name, const Content& content) {
    // Content goes through `jm::write`, so tuples, pairs and optionals can be checked in nested
    // position without building a whole `Data` object.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("t");
    w.string(name);
    w.key("c");
    jm::write(w, content);
    w.end_object();
    return out;
}

// Hands a fresh writer to the callback and returns what it wrote. It serves the write functions
// that take a writer and have no value for `jm::encode`, such as `write_key_raw(w, 36)`. The
// callback has to produce one complete JSON value, because the golden test passes the result to a
// JSON parser.
template <class Write>
std::string written(Write&& write) {
    std::string out;
    json::Writer w(out);
    write(w);
    return out;
}

TEST(IpcNestedWriter, GoldenTexts) {
    struct Row {
        // Already written by the time the table exists; the loop only compares.
        std::string json;
        std::string expected;
    };
    // Variants without content drop `c`, as in `{"t":"Refresh"}`, but an empty ConnCount writes it
    // as null because it does have content. A cursor adds its own `"t":"Cursor"`, so that name
    // appears twice when it is nested. Floats keep a fraction, 2 becoming `2.0`, and NaN or
    // infinity, which JSON numbers cannot express, become null. A Layout of 0xD800 is half a
    // surrogate pair and no character, so the replacement character EF BF BD is written.
    const Row rows[] = {
        {jm::encode(DataKeyboard(data_keyboard::Sequence{"abc"})), R"({"t":"Sequence","c":"abc"})"},
        {jm::encode(DataKeyboard(data_keyboard::KeyDown{Key::named(KeyName::Shift)})), R"({"t":"KeyDown","c":"Shift"})"},
        {jm::encode(DataKeyboard(data_keyboard::KeyClick{Key::layout_of(U'a')})), R"({"t":"KeyClick","c":{"Layout":"a"}})"},
        {jm::encode(DataKeyboard(data_keyboard::KeyUp{Key::raw_code(36)})), R"({"t":"KeyUp","c":{"Raw":36}})"},
        {jm::encode(DataKeyboardResponse(data_keyboard_response::GetKeyState{true})), R"({"t":"GetKeyState","c":true})"},
        {jm::encode(DataMouse(data_mouse::MoveTo{100, -20})), R"({"t":"MoveTo","c":[100,-20]})"},
        {jm::encode(DataMouse(data_mouse::Click{MouseButton::Left})), R"({"t":"Click","c":"Left"})"},
        {jm::encode(DataMouse(data_mouse::ScrollY{-3})), R"({"t":"ScrollY","c":-3})"},
        {jm::encode(DataMouse(data_mouse::Refresh{})), R"({"t":"Refresh"})"},
        {jm::encode(DataControl(data_control::Resolution{0, 1919, 0, 1079})),
         R"({"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}})"},
        {jm::encode(DataPortableService(dps::Ping{})), R"({"t":"Ping"})"},
        {jm::encode(DataPortableService(dps::WillClose{})), R"({"t":"WillClose"})"},
        {jm::encode(DataPortableService(dps::ConnCount{})), R"({"t":"ConnCount","c":null})"},
        {jm::encode(DataPortableService(dps::ConnCount{5})), R"({"t":"ConnCount","c":5})"},
        {jm::encode(DataPortableService(dps::Pointer{{{7, 8}, 5}})), R"({"t":"Pointer","c":[[7,8],5]})"},
        {jm::encode(DataPortableService(dps::Key{{1, 2}})), R"({"t":"Key","c":[1,2]})"},
        {jm::encode(DataPortableService(dps::Mouse{{{1}, -2, "x", 3, true, false}})),
         R"({"t":"Mouse","c":[[1],-2,"x",3,true,false]})"},
        {jm::encode(DataPortableService(dps::AuthToken{"t"})), R"({"t":"AuthToken","c":"t"})"},
        {jm::encode(DataPortableService(dps::AuthResult{false})), R"({"t":"AuthResult","c":false})"},
        {jm::encode(PrivacyModeState(privacy_mode_state::OffUnknown{})), R"({"t":"OffUnknown"})"},
        {in_data("PrivacyModeState", std::tuple<std::int32_t, PrivacyModeState, std::string>{
                                         3, privacy_mode_state::OffByPeer{}, "text"}),
         R"({"t":"PrivacyModeState","c":[3,{"t":"OffByPeer"},"text"]})"},
        {jm::encode(CustomEvent(custom_event::Exit{})), R"({"t":"Exit"})"},
        {jm::encode(CustomEvent(custom_event::Clear{})), R"({"t":"Clear"})"},
        {in_data("Whiteboard", std::pair<std::string, CustomEvent>{
                                   "", custom_event::Cursor{Cursor{1.5f, 2.0f, 255, 1, ""}}}),
         R"({"t":"Whiteboard","c":["",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":2.0,"argb":255,"btns":1,"text":""}}]})"},
        {jm::encode(Cursor{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0, 0, ""}),
         R"({"t":"Cursor","x":null,"y":null,"argb":0,"btns":0,"text":""})"},
        {jm::encode(Socks5Server{}), R"({"proxy":"","username":"","password":""})"},
        {written([](json::Writer& w) { write_optional_socks5_server(w, std::nullopt); }), "null"},
        {written([](json::Writer& w) { write_optional_socks5_server(w, Socks5Server{"h:1", "u", ""}); }),
         R"({"proxy":"h:1","username":"u","password":""})"},
        {in_data("SocksWs", SocksWsPair{std::nullopt, "N"}), R"({"t":"SocksWs","c":[null,"N"]})"},
        {in_data("SocksWs", std::optional<SocksWsPair>()), R"({"t":"SocksWs","c":null})"},
        {jm::encode(FileResult(file_result::Ok{{1, 2, 3}})), R"({"Ok":[1,2,3]})"},
        {jm::encode(FileResult(file_result::Err{"text"})), R"({"Err":"text"})"},
        {written([](json::Writer& w) {
             // The member writer supplies the key `result` itself, so it must run inside an open
             // object.
             w.begin_object();
             write_file_result_member(w, FileResult(file_result::Ok{}));
             w.end_object();
         }),
         R"({"result":{"Ok":[]}})"},
        {in_data("SwitchSidesUuid",
                 std::tuple<std::string, std::string, SwitchSidesUuidAction, std::optional<bool>>{
                     "a", "b", SwitchSidesUuidAction::Consume, std::nullopt}),
         R"({"t":"SwitchSidesUuid","c":["a","b","Consume",null]})"},
        {written([](json::Writer& w) { write_mouse_button_content(w, MouseButton::Left); }), R"("Left")"},
        {written([](json::Writer& w) { write_key_content(w, Key::named(KeyName::Alt)); }), R"("Alt")"},
        {written([](json::Writer& w) { write_key_layout(w, U'\u00e9'); }), "{\"Layout\":\"\xC3\xA9\"}"},
        {written([](json::Writer& w) { write_key_layout(w, U'\U0001F600'); }), "{\"Layout\":\"\xF0\x9F\x98\x80\"}"},
        {written([](json::Writer& w) { write_key_layout(w, U'"'); }), R"({"Layout":"\""})"},
        {written([](json::Writer& w) { write_key_layout(w, static_cast<char32_t>(0xD800)); }),
         "{\"Layout\":\"\xEF\xBF\xBD\"}"},
        {written([](json::Writer& w) { write_key_raw(w, 36); }), R"({"Raw":36})"},
        {written([](json::Writer& w) {
             w.begin_object();
             w.key("t");
             w.string("Keyboard");
             // Writes the key `c` along with the nested value, so it has to follow the finished
             // `t` member and come before the object is closed.
             write_data_keyboard_content(w, DataKeyboard(data_keyboard::KeyDown{Key::named(KeyName::Shift)}));
             w.end_object();
         }),
         R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Shift"}})"},
        {written([](json::Writer& w) {
             w.begin_object();
             w.key("t");
             w.string("Mouse");
             // The outer `c` is written even though Refresh itself has no content; only the inner
             // object goes without one.
             write_data_mouse_content(w, DataMouse(data_mouse::Refresh{}));
             w.end_object();
         }),
         R"({"t":"Mouse","c":{"t":"Refresh"}})"},
    };
    for (const Row& row : rows) {
        // An exact comparison, so a change in member order or spacing shows up as a failure.
        EXPECT_EQ(row.json, row.expected);
        // A separate JSON library confirms the syntax, which equality with a hand-written text
        // would not.
        EXPECT_TRUE(nlohmann::json::accept(row.json)) << row.json;
    }
}

// Encodes, then decodes through the text and as a held value; both give the sample back.
template <class T>
void expect_round_trip(const T& sample) {
    const std::string text = jm::encode(sample);
    // Many samples share this helper, so the text is attached to each failure to show which one it
    // was.
    SCOPED_TRACE(text);
    EXPECT_TRUE(nlohmann::json::accept(text));
    const auto from_text = decode_text<T>(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
    // Asks nothing of `T` but an equality operator.
    EXPECT_TRUE(*from_text == sample);
    // The held route starts from the same text, so a difference between the routes cannot come
    // from the writer.
    const auto from_held = decode_held<T>(text);
    ASSERT_TRUE(from_held.has_value()) << from_held.error().message;
    EXPECT_TRUE(*from_held == sample);
}

TEST(IpcNestedWriter, EveryTypeRoundTrips) {
    // Negative, fractional and very large floats must return as the same float, so the written
    // digits have to be enough to restore it. The text adds a non-ASCII letter and quotes that
    // need escaping.
    expect_round_trip(Cursor{-0.25f, 3e20f, 0xFF00FF00u, -7, "t\u00e9xt \"q\""});
    expect_round_trip(CustomEvent(custom_event::Cursor{Cursor{1, 2, 3, 4, "5"}}));
    expect_round_trip(CustomEvent(custom_event::Exit{}));
    // The password contains a quote and a backslash, the two characters that would end or corrupt
    // a JSON string if left unescaped.
    expect_round_trip(Socks5Server{"socks5://127.0.0.1:1080", "user", "p\"w\\"});
    // Written as null and read back as an empty optional, not as a server with empty fields.
    expect_round_trip(std::optional<Socks5Server>());
    expect_round_trip(FileResult(file_result::Ok{{0, 1, 255}}));
    expect_round_trip(FileResult(file_result::Err{"no such file"}));
    expect_round_trip(SwitchSidesUuidAction::Consume);
    expect_round_trip(DataPortableService(dps::Mouse{{{1, 2}, -3, "m", 4, false, true}}));
    // Passes through an explicit `"c":null`, while the RequestStart sample after it carries no
    // content.
    expect_round_trip(DataPortableService(dps::ConnCount{}));
    expect_round_trip(DataPortableService(dps::RequestStart{}));
    expect_round_trip(PrivacyModeState(privacy_mode_state::OffSucceeded{}));
    expect_round_trip(DataKeyboard(data_keyboard::Sequence{"h\u00e9llo\n"}));
    // A character outside the basic plane, so a nested key has to keep all four of its UTF-8 bytes
    // together.
    expect_round_trip(DataKeyboard(data_keyboard::KeyDown{Key::layout_of(U'\U0001F600')}));
    // 65535 is the largest raw code that decodes.
    expect_round_trip(DataKeyboard(data_keyboard::GetKeyState{Key::raw_code(65535)}));
    expect_round_trip(DataKeyboardResponse(data_keyboard_response::GetKeyState{false}));
    expect_round_trip(DataMouse(data_mouse::MoveRelative{-5, 7}));
    expect_round_trip(DataMouse(data_mouse::Down{MouseButton::ScrollDown}));
    expect_round_trip(DataMouse(data_mouse::Refresh{}));
    // Bounds are signed, so a negative `minx` must survive.
    expect_round_trip(DataControl(data_control::Resolution{-1920, 1919, 0, 1079}));
    // Named keys and buttons encode to a bare JSON string, so these two cover values with no
    // object around them.
    expect_round_trip(Key::named(KeyName::NumpadEnter));
    expect_round_trip(MouseButton::Middle);
}

}  // namespace
}  // namespace ipc
