/*
 * Checks the message codec from both sides: the exact text that encode_data writes, and the value
 * or error that decode_data gives for a frame. One sample message per variant drives the index,
 * name and round-trip tests, while tables of contents are wrapped in several envelope forms and
 * decoded in each. The forms matter because a content that comes before its tag must be held until
 * the variant is known, and a held content is read by other rules in a few places. The
 * configuration pair goes through both readers directly and inside a message, and the last test
 * calls the single decoding steps.
 */
#include "src/ipc/data.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/zelq_common/testing/json_forms.hpp"

namespace ipc {
namespace {

using zelq_common::testing::check_outcome;
using zelq_common::testing::Expect;
using zelq_common::testing::fails;
using zelq_common::testing::kOk;
namespace config = zelq_common::config;

// Counts up from the start value and wraps at 256: counting(32, 200) gives 200 to 231, and
// counting(1000) runs through 0 to 255 almost four times.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 0) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(from + i);
    return bytes;
}

// Both records with every listed member different from its default, so a member that the codec
// drops or swaps makes a round trip fail. The sealed-looking texts are plain strings to the codec
// and are not opened here.
ConfigPair sample_records() {
    config::Config c;
    c.id = "123456789";
    c.enc_id = "00c2VhbGVkIGlk";
    c.password = "01eLSen8orvkEqo7AlnlDmOC==";
    c.salt = "abcdefghijkmnpqr";
    c.key_pair.secret_key.assign(counting(64));
    // The secret key is 0 to 63 and the public key 200 to 231. The ranges do not overlap, so
    // exchanged halves would be noticed.
    c.key_pair.public_key = counting(32, 200);
    c.key_confirmed = true;
    c.keys_confirmed = {{"rs.example.com:21116", true}, {"other", false}};
    config::Config2 c2;
    c2.rendezvous_server = "rs.example.com:21116";
    c2.nat_type = 1;
    c2.serial = 4;
    c2.unlock_pin = "1234";
    c2.trusted_devices = "00dHJ1c3RlZA==";
    c2.socks = config::Socks5Server{"socks5://127.0.0.1:1080", "user", "pass"};
    c2.options = {{"allow-websocket", "N"}, {"custom-rendezvous-server", "rs.example.com"}};
    return {std::move(c), std::move(c2)};
}

// One value of every variant, in declaration order.
std::vector<Data> samples() {
    using namespace data;
    // Filled in by name because Login has many members of the same type, where a positional list
    // could easily be shifted by one.
    data::Login login;
    login.id = -7;
    login.peer_id = "987654321";
    login.name = "Ann";
    login.avatar = "https://example.com/a.png";
    login.port_forward = "";
    login.keyboard = login.clipboard = login.file = login.from_switch = true;
    // The position of a sample must be the index of its variant; VariantOrderAndNames checks that,
    // so a new variant needs its sample at the same place. Some names are qualified because they
    // exist both as a variant in data and as a type in ipc. FileBlockFromCM has empty bytes on
    // purpose: its data is not part of the JSON text and would not come back in a round trip.
    std::vector<Data> all = {
        login,
        ChatMessage{"hi \"there\""},
        SwitchPermission{"file", true},
        data::SystemInfo{std::string("macOS 14")},
        ClickTime{-42},
        MouseMoveTime{std::numeric_limits<std::int64_t>::max()},
        Authorize{},
        Close{},
        UserSid{501u},
        OnlineStatus{std::pair<std::int64_t, bool>{-5, false}},
        data::Config{{"rendezvous_server", std::nullopt}},
        Options{config::StringMap{{"a", "1"}, {"b", ""}}},
        NatType{std::int32_t{-2147483647 - 1}},
        ConfirmedKey{std::pair{counting(3), counting(2, 9)}},
        RawMessage{{0, 9, 255}},
        Socks{Socks5Server{"http://proxy:3128", "u", "p"}},
        data::FS{ipc::FS{fs::WriteBlock{1, 2, Bytes{1, 2, 3}, true}}},
        Test{},
        SyncConfig{std::make_unique<ConfigPair>(sample_records())},
        ClipboardFileEnabled{true},
        data::PrivacyModeState{{3, ipc::PrivacyModeState{privacy_mode_state::OffByPeer{}}, "impl"}},
        TestRendezvousServer{},
        Deployed{},
        Keyboard{DataKeyboard{data_keyboard::KeyDown{Key::layout_of(U'\u00e9')}}},
        KeyboardResponse{DataKeyboardResponse{data_keyboard_response::GetKeyState{true}}},
        Mouse{DataMouse{data_mouse::MoveTo{640, -360}}},
        Control{DataControl{data_control::Resolution{0, 1920, 0, 1080}}},
        Theme{"dark"},
        Language{"pt-br"},
        Empty{},
        Disconnected{},
        data::DataPortableService{ipc::DataPortableService{data_portable_service::ConnCount{std::uint64_t{3}}}},
        SwitchSidesRequest{"uuid"},
        SwitchSidesUuid{"a", "b", SwitchSidesUuidAction::Consume, true},
        SwitchSidesBack{},
        UrlLink{"quorvane://connect/123"},
        VoiceCallIncoming{},
        StartVoiceCall{},
        VoiceCallResponse{false},
        CloseVoiceCall{"bye"},
        FileTransferLog{{"send", "{\"path\":\"/tmp/x\"}"}},
        CmErr{"error"},
        ReadJobInitResult{1, 2, true, 3, FileResult{file_result::Ok{{4, 5}}}},
        FileBlockFromCM{1, 2, Bytes{}, true, 3},
        FileReadDone{1, 2, 3},
        FileReadError{1, 2, "denied", 3},
        FileDigestFromCM{1, 2, 1700000000, std::numeric_limits<std::uint64_t>::max(), true, 3},
        AllFilesResult{1, 3, "/home", FileResult{file_result::Err{"gone"}}},
        CheckHwcodec{},
        VideoConnCount{std::uint64_t{2}},
        WaylandScreencastRestoreToken{{"k", "token"}},
        HwCodecConfig{std::nullopt},
        RemoveTrustedDevices{{Bytes{1, 2}, Bytes::from_text("ab"), Bytes{}}},
        ClearTrustedDevices{},
        InstallOption{std::pair<std::string, std::string>{"desktop-icon", "Y"}},
        ControllingSessionCount{std::numeric_limits<std::uint64_t>::max()},
        SocksWs{std::make_unique<SocksWsPair>(std::nullopt, "Y")},
        HasNoActiveConns{true},
        Whiteboard{{"u1", CustomEvent{custom_event::Cursor{Cursor{1.5f, -2.0f, 0xFF00FF00u, 1, "pen"}}}}},
        ControlPermissionsRemoteModify{false},
    };
    return all;
}

// The names that may come without "c": the units, then the contents that may be absent.
const std::vector<std::string_view> kWithoutContent = {
    "Authorize", "Close", "Test", "TestRendezvousServer", "Deployed", "Empty", "Disconnected", "SwitchSidesBack",
    "VoiceCallIncoming", "StartVoiceCall", "CheckHwcodec", "ClearTrustedDevices",
    "SystemInfo", "UserSid", "OnlineStatus", "Options", "NatType", "ConfirmedKey", "Socks", "SyncConfig",
    "VideoConnCount", "HwCodecConfig", "InstallOption", "SocksWs", "HasNoActiveConns", "ControlPermissionsRemoteModify",
};

// The content member of an encoded object `{"t":"Name","c":...}`; none for a unit.
std::optional<std::string> content_of(const std::string& encoded, std::string_view name) {
    // The doubled braces are format escapes, so the head is {"t":"Name" without a closing brace.
    // Adding that brace gives the complete text of a unit.
    const std::string head = fmt::format(R"({{"t":"{}")", name);
    EXPECT_TRUE(encoded.starts_with(head)) << encoded;
    // No content at all is different from a content of null: Deployed is written without "c",
    // while an absent UserSid is written with "c":null and returns the text null.
    if (encoded == head + "}") return std::nullopt;
    const std::string prefix = head + R"(,"c":)";
    EXPECT_TRUE(encoded.starts_with(prefix)) << encoded;
    // Cuts off the prefix and the final brace of the envelope: {"t":"UserSid","c":501} gives 501.
    return encoded.substr(prefix.size(), encoded.size() - prefix.size() - 1);
}

// One complete frame to decode, with a name for failure messages. content_held marks the form
// whose content comes before the tag, so that a test can expect another outcome for it.
struct Frame {
    std::string name;
    std::string text;
    bool content_held;
};

// The frames of one variant and content: tag first, content first, the array form, a
// one-member tag and a frame with other members and white space around everything.
std::vector<Frame> frames(std::string_view name, std::optional<std::string_view> content) {
    // Without a content only one form makes sense, since the array form needs two elements and the
    // others need a "c" member.
    if (!content) return {{"tag only", fmt::format(R"({{"t":"{}"}})", name), false}};
    // The same name and content in five spellings. In the last one the ignored member "x" contains
    // an object with its own "t", which must not be taken for the tag of the message.
    return {
        {"tag first", fmt::format(R"({{"t":"{}","c":{}}})", name, *content), false},
        {"content first", fmt::format(R"({{"c":{},"t":"{}"}})", *content, name), true},
        {"array", fmt::format(R"(["{}",{}])", name, *content), false},
        {"one-member tag", fmt::format(R"({{"t":{{"{}":null}},"c":{}}})", name, *content), false},
        {"others and white space",
         fmt::format(" \r\n{{ \"x\" : [1,{{\"t\":0}}] , \"t\" :\t\"{}\" ,\"y\":null, \"c\" : {} ,\"z\":{{}}}}\n ", name,
                     *content),
         false},
    };
}

// Decodes the content in each form. The first expectation is for contents read straight from the
// text, the second for the form in which the content is held until the tag arrives. The value is
// compared only when one is given and the decoding succeeded.
void check_frames(std::string_view name, std::optional<std::string_view> content, Expect from_text, Expect held,
                  const std::optional<Data>& value = std::nullopt) {
    for (const auto& frame : frames(name, content)) {
        const auto result = decode_data(frame.text);
        // The label contains the form and the full frame, because one table row produces several
        // checks that would otherwise look alike.
        check_outcome(result, frame.content_held ? held : from_text, frame.name + ": " + frame.text);
        if (result && value) {
            EXPECT_TRUE(*result == *value) << frame.name << ": " << frame.text;
        }
    }
}

// For contents whose outcome does not depend on the order of the members.
void check_frames(std::string_view name, std::optional<std::string_view> content, Expect both,
                  const std::optional<Data>& value = std::nullopt) {
    check_frames(name, content, both, both, value);
}

TEST(IpcData, VariantOrderAndNames) {
    const auto all = samples();
    // Fatal, since a list of another length would make the loop below compare the wrong positions.
    ASSERT_EQ(all.size(), 60u);
    // Ties three things together for each position: the variant's index in the type, the name that
    // parses to it and the name it is given when written. Inserting a variant in the middle
    // without moving its name fails here.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].index(), i);
        EXPECT_EQ(parse_data_variant_name(kDataVariantNames[i]), i);
        EXPECT_EQ(data_variant_name(all[i]), kDataVariantNames[i]);
    }
    // Fixed positions in the middle and at the end notice a reordering of the variants even when
    // the samples were reordered with them.
    EXPECT_EQ(kDataVariantNames[18], "SyncConfig");
    EXPECT_EQ(kDataVariantNames[59], "ControlPermissionsRemoteModify");
    // Names are case-sensitive, so the lower-case spelling of Close is unknown. The error lists
    // the accepted names in declaration order, which is why its beginning and its end can be
    // checked separately.
    const auto unknown = parse_data_variant_name("close");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message.starts_with("unknown variant `close`, expected one of `Login`, `ChatMessage`"))
        << unknown.error().message;
    EXPECT_TRUE(unknown.error().message.ends_with("`Whiteboard`, `ControlPermissionsRemoteModify`"));
}

TEST(IpcData, TagAloneDecodesExactlyForVariantsThatMayOmitContent) {
    // Goes over the name table instead of the samples, so every name is checked for whether its
    // content may be left out.
    for (std::size_t i = 0; i < kDataVariantNames.size(); ++i) {
        const auto name = kDataVariantNames[i];
        // The list holds two kinds of names: units, which have no content, and variants whose
        // content is optional. For all others the tag alone must fail with the missing field.
        const bool may_omit = std::find(kWithoutContent.begin(), kWithoutContent.end(), name) != kWithoutContent.end();
        const auto result = decode_data(fmt::format(R"({{"t":"{}"}})", name));
        ASSERT_EQ(result.has_value(), may_omit) << name;
        if (!result) {
            EXPECT_EQ(result.error().message, "missing field `c`") << name;
            continue;
        }
        // The index shows that the tag chose the right variant, which comparing two decoded values
        // with each other would not prove.
        EXPECT_EQ(result->index(), i);
        // Absent content and null are the same value, and that value is written with "c":null.
        EXPECT_TRUE(*result == *decode_data(fmt::format(R"({{"t":"{}","c":null}})", name))) << name;
    }
}

TEST(IpcData, EveryVariantRoundTripsInEveryForm) {
    for (const auto& value : samples()) {
        const auto name = data_variant_name(value);
        const std::string encoded = encode_data(value);
        // The content is taken from the encoder's own output and then placed in the other forms,
        // so each form is tested with exactly the text that the service would write.
        const auto content = content_of(encoded, name);
        check_frames(name, content, kOk, value);
        // A unit has been tried only as a bare tag so far. This adds the forms with an explicit
        // null content, which must give the same unit.
        if (!content) check_frames(name, std::string_view("null"), kOk, value);
        // Encoding the decoded message again must give the same bytes, so nothing is reordered or
        // normalised on the way.
        EXPECT_EQ(encode_data(*decode_data(encoded)), encoded) << name;
    }
}

// SyncConfig and SocksWs keep their content behind a unique_ptr. Copying a message must copy the
// pointed-to pair, and comparing two messages must compare the pairs and not the addresses.
TEST(IpcData, CopiesOfOutOfLineContentsAreDeep) {
    const Data original = data::SyncConfig{std::make_unique<ConfigPair>(sample_records())};
    Data copy = original;
    // Changes the copy only. The original keeps the serial 4 from the sample records, which shows
    // that the two do not share one pair.
    std::get<data::SyncConfig>(copy).value->second.serial = 99;
    EXPECT_FALSE(copy == original);
    EXPECT_EQ(std::get<data::SyncConfig>(original).value->second.serial, 4);
    // Two messages without records are equal, and one without records differs from one with them,
    // so the comparison has to handle a null pointer on either side.
    EXPECT_TRUE(Data(data::SyncConfig{}) == Data(data::SyncConfig{}));
    EXPECT_FALSE(Data(data::SyncConfig{}) == original);
    const Data socks = data::SocksWs{std::make_unique<SocksWsPair>(Socks5Server{"p", "u", "w"}, "N")};
    Data socks_copy = socks;
    // The two pointers differ here, so this holds only if the contents are compared.
    EXPECT_TRUE(socks_copy == socks);
    std::get<data::SocksWs>(socks_copy).value->second = "Y";
    EXPECT_FALSE(socks_copy == socks);
}

TEST(IpcData, GoldenEncodings) {
    using namespace data;
    // A default Login shows that false, zero and empty members are all written out, in declaration
    // order.
    data::Login empty_login;
    const std::vector<std::pair<Data, std::string_view>> cases = {
        {Deployed{}, R"({"t":"Deployed"})"},
        {SyncConfig{}, R"({"t":"SyncConfig","c":null})"},
        {HasNoActiveConns{}, R"({"t":"HasNoActiveConns","c":null})"},
        {HasNoActiveConns{true}, R"({"t":"HasNoActiveConns","c":true})"},
        {UserSid{501u}, R"({"t":"UserSid","c":501})"},
        {data::Config{{"rendezvous_server", std::nullopt}}, R"({"t":"Config","c":["rendezvous_server",null]})"},
        {OnlineStatus{std::pair<std::int64_t, bool>{-5, false}}, R"({"t":"OnlineStatus","c":[-5,false]})"},
        {RawMessage{}, R"({"t":"RawMessage","c":[]})"},
        {RawMessage{{0, 9, 255}}, R"({"t":"RawMessage","c":[0,9,255]})"},
        {FileBlockFromCM{1, 2, Bytes(counting(1000)), false, 3},
         R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}})"},
        {empty_login,
         R"({"t":"Login","c":{"id":0,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,)"
         R"("peer_id":"","name":"","avatar":"","authorized":false,"port_forward":"","keyboard":false,)"
         R"("clipboard":false,"audio":false,"file":false,"file_transfer_enabled":false,"restart":false,)"
         R"("recording":false,"block_input":false,"privacy_mode":false,"from_switch":false}})"},
        {Theme{"q\"b\\t\tu\x01 esc\x1b /\x7f\xc3\xa9"}, "{\"t\":\"Theme\",\"c\":\"q\\\"b\\\\t\\tu\\u0001 esc\\u001b /\x7f\xc3\xa9\"}"},
        {CmErr{"\b\f\n\r"}, R"({"t":"CmErr","c":"\b\f\n\r"})"},
        {ControllingSessionCount{0}, R"({"t":"ControllingSessionCount","c":0})"},
        {ControllingSessionCount{std::numeric_limits<std::uint64_t>::max()},
         R"({"t":"ControllingSessionCount","c":18446744073709551615})"},
        {Whiteboard{{"u", CustomEvent{custom_event::Cursor{Cursor{1.0f, std::nanf(""), 1, -1, ""}}}}},
         R"({"t":"Whiteboard","c":["u",{"t":"Cursor","c":{"t":"Cursor","x":1.0,"y":null,"argb":1,"btns":-1,"text":""}}]})"},
        {Whiteboard{{"u", CustomEvent{custom_event::Cursor{Cursor{-INFINITY, 100.0f, 0, 0, "a"}}}}},
         R"({"t":"Whiteboard","c":["u",{"t":"Cursor","c":{"t":"Cursor","x":null,"y":100.0,"argb":0,"btns":0,"text":"a"}}]})"},
        {Whiteboard{{"u", CustomEvent{custom_event::Clear{}}}}, R"({"t":"Whiteboard","c":["u",{"t":"Clear"}]})"},
        {SwitchSidesUuid{"a", "b", SwitchSidesUuidAction::Consume, std::nullopt},
         R"({"t":"SwitchSidesUuid","c":["a","b","Consume",null]})"},
        {Options{config::StringMap{}}, R"({"t":"Options","c":{}})"},
        {RemoveTrustedDevices{{Bytes::from_text("ab"), Bytes{}}}, R"({"t":"RemoveTrustedDevices","c":[[97,98],[]]})"},
        {SocksWs{std::make_unique<SocksWsPair>(Socks5Server{"p", "u", "w"}, "Y")},
         R"({"t":"SocksWs","c":[{"proxy":"p","username":"u","password":"w"},"Y"]})"},
        {Socks{}, R"({"t":"Socks","c":null})"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(encode_data(value), text);
        // The second overload writes into the caller's buffer. The text already there must stay,
        // so that several pieces can be collected in one string.
        std::string out = "prefix";
        encode_data(value, out);
        EXPECT_EQ(out, "prefix" + std::string(text)) << "appends to the buffer";
    }
}

TEST(IpcData, SyncConfigWriterIsByteExact) {
    ConfigPair pair;
    // The texts of this pair are chosen for their escapes, and they also appear as a map key and
    // inside the proxy record, so each place where a string is written is covered.
    pair.first.id = "a\"b\\c";
    pair.first.enc_id = "\b\t\n\f\r\x01\x1f";
    pair.first.password = "/\x7f \xc3\xa9";
    pair.first.key_pair.secret_key.assign(std::vector<std::uint8_t>{1, 2});
    pair.first.key_pair.public_key = {255};
    pair.first.key_confirmed = true;
    pair.first.keys_confirmed = {{"k\"", true}};
    pair.second.rendezvous_server = "rs:21116";
    // Negative and positive numbers, a one-byte key half and one-entry maps keep the expected text
    // short but still show the form of every member.
    pair.second.nat_type = -1;
    pair.second.serial = 3;
    pair.second.unlock_pin = "1234";
    pair.second.trusted_devices = "00x";
    pair.second.socks = config::Socks5Server{"socks5://h:1", "u", "p\"w"};
    pair.second.options = {{"a", "\x02"}};
    // The expected text is one array of two objects with the members in a fixed order. Any change
    // of order or spacing fails, even if it would decode to the same records.
    EXPECT_EQ(encode_data(data::SyncConfig{std::make_unique<ConfigPair>(pair)}),
              "{\"t\":\"SyncConfig\",\"c\":[{\"id\":\"a\\\"b\\\\c\",\"enc_id\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\","
              "\"password\":\"/\x7f \xc3\xa9\",\"salt\":\"\",\"key_pair\":[[1,2],[255]],\"key_confirmed\":true,"
              "\"keys_confirmed\":{\"k\\\"\":true}},{\"rendezvous_server\":\"rs:21116\",\"nat_type\":-1,\"serial\":3,"
              "\"unlock_pin\":\"1234\",\"trusted_devices\":\"00x\",\"socks\":{\"proxy\":\"socks5://h:1\","
              "\"username\":\"u\",\"password\":\"p\\\"w\"},\"options\":{\"a\":\"\\u0002\"}}]}");
    // An empty id is left out; the defaults are written whole.
    EXPECT_EQ(encode_data(data::SyncConfig{std::make_unique<ConfigPair>()}),
              R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,)"
              R"("keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"",)"
              R"("trusted_devices":"","socks":null,"options":{}}]})");
}

// Part of the edge cases of the envelope: whole frames.
TEST(IpcData, EnvelopeRules) {
    const Data close = data::Close{};
    const Data test = data::Test{};
    // The value is optional: rows that expect a failure leave it out, and then only the outcome
    // and the error text are checked.
    struct Row {
        std::string text;
        Expect expect;
        std::optional<Data> value = std::nullopt;
    };
    const std::vector<Row> rows = {
        {R"({"t":"Close"})", kOk, close},
        {R"({"t":"Close","c":null})", kOk, close},
        {R"({"t":"Close","c":{}})", fails("expected unit variant Data::Close")},
        {R"({"t":"Close","c":[]})", fails("expected unit variant Data::Close")},
        {R"({"t":"Close","c":0})", fails("invalid type: integer `0`, expected unit variant Data::Close")},
        {R"(["Close",null])", kOk, close},
        {R"(["Close"])", fails("invalid length 1, expected adjacently tagged enum Data")},
        {R"([])", fails("invalid length 0, expected adjacently tagged enum Data")},
        {R"(["Close",null,1])", fails("trailing characters")},
        {R"([18,null])", fails("expected variant identifier")},
        {R"({"c":null,"t":"Close"})", kOk, close},
        {R"({"c":null})", fails("missing field `t`")},
        {R"({})", fails("missing field `t`")},
        {R"({"t":"SystemInfo"})", kOk, Data(data::SystemInfo{})},
        {R"({"t":"Theme"})", fails("missing field `c`")},
        {R"({"t":"Login"})", fails("missing field `c`")},
        {R"({"t":{"Test":null}})", kOk, test},
        {R"({"t":{"Test":{}}})", fails("expected unit")},
        {R"({"t":{"Test":null,"x":1}})", fails("expected value")},
        {R"({"t":{}})", fails()},
        {R"({"t":7})", fails("expected value")},
        {R"({"x":[1,{"y":2}],"t":"Test","z":"q"})", kOk, test},
        {R"({"x":[1,},"t":"Test"})", fails()},
        {R"({"t":"Test","x":[1,}})", fails()},
        {R"({"t":"Test","t":"Test"})", fails("duplicate field `t`")},
        {R"({"t":"Test","c":null,"t":"Test"})", fails("duplicate field `t`")},
        {R"({"t":"Theme","c":"a","c":"b"})", fails("duplicate field `c`")},
        {R"({"c":"a","c":"b","t":"Theme"})", fails("duplicate field `c`")},
        {R"({"c":"a","t":"Theme","c":"b"})", fails("duplicate field `c`")},
        {R"({"t":"close"})", fails("unknown variant `close`")},
        {R"({"t":" Close"})", fails("unknown variant ` Close`")},
        {R"({"t":"\u0043lose"})", kOk, close},
        {R"("Close")", fails("expected adjacently tagged enum Data")},
        {"5", fails("expected adjacently tagged enum Data")},
        {"null", fails("expected adjacently tagged enum Data")},
        {"true", fails("expected adjacently tagged enum Data")},
        {"", fails("EOF while parsing a value")},
        {" \t\r\n", fails("EOF while parsing a value")},
        {"{\"t\":\"Test\"} \n\r\t", kOk, test},
        {"{\"t\":\"Test\"} x", fails("trailing characters")},
        {"{\"t\":\"Test\"}{}", fails("trailing characters")},
        {"{\"t\":\"Test\"}\f", fails("trailing characters")},
        {R"({"T":1,"C":2,"tag":3,"t":"Test"})", kOk, test},
        {R"({"t":"Test")", fails("EOF while parsing an object")},
        {R"({"c":[7,null],"t":"Mouse"})", kOk, Data(data::Mouse{DataMouse{data_mouse::Refresh{}}})},
        {R"({"t":"Mouse","c":[7,null]})", fails("expected variant identifier")},
        {R"({"c":[8,null],"t":"Mouse"})", fails("expected variant index 0 <= i < 8")},
        {R"({"c":{"t":{"Refresh":{}}},"t":"Mouse"})", kOk, Data(data::Mouse{DataMouse{data_mouse::Refresh{}}})},
        {R"({"t":"Mouse","c":{"t":{"Refresh":{}}}})", fails("expected unit")},
    };
    for (const auto& row : rows) {
        const auto result = decode_data(row.text);
        check_outcome(result, row.expect, row.text);
        // A row that succeeds unexpectedly has already failed in check_outcome, so here only the
        // value of an accepted frame is left to compare.
        if (result && row.value) {
            EXPECT_TRUE(*result == *row.value) << row.text;
        }
    }
}

TEST(IpcData, FrameThatIsNotUtf8Fails) {
    // The four frames have a byte that is never valid, a lead byte without its continuation after
    // a complete object, a byte order mark before the object, and the three-byte form of a
    // surrogate. The first sits in a member that would be ignored, so being ignored does not
    // exempt it.
    for (std::string_view text : {"{\"t\":\"Test\",\"x\":\"\xff\"}", "{\"t\":\"Test\"}\xc3", "\xef\xbb\xbf{\"t\":\"Test\"}",
                                  "{\"t\":\"Theme\",\"c\":\"\xed\xa0\x80\"}"}) {
        EXPECT_FALSE(decode_data(text)) << text;
    }
    // A BOM is valid UTF-8 but not JSON white space.
    EXPECT_TRUE(decode_data("{\"t\":\"Theme\",\"c\":\"\xef\xbb\xbf\"}"));
}

TEST(IpcData, NestingLimit) {
    // Builds empty arrays inside each other: three levels give [[[]]].
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The frame's object is the first level; a held content counts against the budget.
    EXPECT_EQ(decode_data(fmt::format(R"({{"c":{},"t":"Close"}})", nested(126))).error().message.find("recursion"),
              std::string::npos);
    // The frame's object and 127 arrays make 128 levels, one too many. With 126 arrays the total
    // is 127 and the limit is not reached; that frame still fails, because Close accepts no array,
    // so the check above only looks for the absence of the recursion error.
    EXPECT_EQ(decode_data(fmt::format(R"({{"c":{},"t":"Close"}})", nested(127))).error().message,
              "recursion limit exceeded");
    // Ignored members are exempt.
    EXPECT_TRUE(decode_data(fmt::format(R"({{"x":{},"t":"Close"}})", nested(500))));
}

// Simple contents, each in both member orders and the array form.
TEST(IpcData, SimpleContentShapes) {
    using namespace data;
    // The content is a view of a string literal. No content means that only the bare tag is
    // decoded, which is different from the text null.
    struct Row {
        std::string_view name;
        std::optional<std::string_view> content;
        Expect expect;
        std::optional<Data> value = std::nullopt;
    };
    // Integers are strict: 1.0 and 1e3 are not accepted even though their values are whole, and
    // each type is tried at its limits. 18446744073709551616 no longer fits 64 bits, so it is
    // reported as a floating point number and not as an integer out of range. RawMessage takes
    // only an array of numbers, while the elements of RemoveTrustedDevices may also be strings, so
    // "ab" is the bytes 97 and 98. For a repeated map key the last value wins, unlike a repeated
    // member of a record.
    const std::vector<Row> rows = {
        {"ClickTime", "-42", kOk, Data(ClickTime{-42})},
        {"ClickTime", "1.5", fails("invalid type: floating point `1.5`, expected i64")},
        {"ClickTime", "1e3", fails("expected i64")},
        {"ClickTime", "1.0", fails("expected i64")},
        {"ClickTime", R"("5")", fails("expected i64")},
        {"ClickTime", "9223372036854775808", fails("expected i64")},
        {"ClickTime", "-9223372036854775808", kOk, Data(ClickTime{std::numeric_limits<std::int64_t>::min()})},
        {"UserSid", "4294967295", kOk, Data(UserSid{4294967295u})},
        {"UserSid", "4294967296", fails("invalid value: integer `4294967296`, expected u32")},
        {"UserSid", "-1", fails("expected u32")},
        {"UserSid", "null", kOk, Data(UserSid{})},
        {"UserSid", std::nullopt, kOk, Data(UserSid{})},
        {"NatType", "-2147483648", kOk, Data(NatType{std::int32_t{-2147483647 - 1}})},
        {"NatType", "2147483648", fails("expected i32")},
        {"NatType", "7", kOk, Data(NatType{7})},
        {"RawMessage", "[0,255]", kOk, Data(RawMessage{{0, 255}})},
        {"RawMessage", "[256]", fails("invalid value: integer `256`, expected u8")},
        {"RawMessage", "[-1]", fails("expected u8")},
        {"RawMessage", R"("ab")", fails("expected a sequence")},
        {"RawMessage", "null", fails()},
        {"RawMessage", "[]", kOk, Data(RawMessage{})},
        {"RawMessage", "[1,]", fails("trailing comma")},
        {"RemoveTrustedDevices", R"(["ab",[1,2]])", kOk,
         Data(RemoveTrustedDevices{{Bytes{0x61, 0x62}, Bytes{1, 2}}})},
        {"RemoveTrustedDevices", R"([[1,2],"ab",[]])", kOk,
         Data(RemoveTrustedDevices{{Bytes{1, 2}, Bytes{0x61, 0x62}, Bytes{}}})},
        {"RemoveTrustedDevices", "[]", kOk, Data(RemoveTrustedDevices{})},
        {"RemoveTrustedDevices", "[[256]]", fails("invalid value: integer `256`, expected u8")},
        {"RemoveTrustedDevices", "[5]", fails("expected byte array")},
        {"RemoveTrustedDevices", "null", fails("expected a sequence")},
        {"Options", R"({"a":"1","a":"2"})", kOk, Data(Options{config::StringMap{{"a", "2"}}})},
        {"Options", R"({"a":1})", fails("expected a string")},
        {"Options", "null", kOk, Data(Options{})},
        {"Options", "[]", fails("expected a map")},
        {"Theme", "null", fails("expected a string")},
        {"Theme", std::nullopt, fails("missing field `c`")},
        {"Theme", R"("")", kOk, Data(Theme{""})},
        {"Language", R"("\ud83d\ude00")", kOk, Data(Language{"\xf0\x9f\x98\x80"})},
        {"ClipboardFileEnabled", "1", fails("expected a boolean")},
        {"ClipboardFileEnabled", R"("true")", fails("expected a boolean")},
        {"VoiceCallResponse", "false", kOk, Data(VoiceCallResponse{false})},
        {"HasNoActiveConns", "false", kOk, Data(HasNoActiveConns{false})},
        {"HasNoActiveConns", "null", kOk, Data(HasNoActiveConns{})},
        {"HasNoActiveConns", std::nullopt, kOk, Data(HasNoActiveConns{})},
        {"HasNoActiveConns", "nul", fails()},
        {"ControlPermissionsRemoteModify", "true", kOk, Data(ControlPermissionsRemoteModify{true})},
        {"VideoConnCount", "18446744073709551615", kOk, Data(VideoConnCount{std::numeric_limits<std::uint64_t>::max()})},
        {"VideoConnCount", "-1", fails("invalid value: integer `-1`, expected usize")},
        {"ControllingSessionCount", "18446744073709551615", kOk,
         Data(ControllingSessionCount{std::numeric_limits<std::uint64_t>::max()})},
        {"ControllingSessionCount", "2.5", fails("invalid type: floating point `2.5`, expected usize")},
        {"ControllingSessionCount", "18446744073709551616", fails("invalid type: floating point")},
        {"ControllingSessionCount", "null", fails()},
        {"SystemInfo", "null", kOk, Data(SystemInfo{})},
        {"HwCodecConfig", R"("{}")", kOk, Data(HwCodecConfig{std::string("{}")})},
        {"Close", "{}", fails()},
        {"Close", "[]", fails()},
    };
    // One expectation serves all forms, so these rows also state that a held content and one read
    // from the text behave alike for simple contents.
    for (const auto& row : rows) check_frames(row.name, row.content, row.expect, row.value);
}

TEST(IpcData, RecordAndTupleContents) {
    using namespace data;
    // One text per member of Login in declaration order, so that a test can leave out, reverse or
    // add members by position.
    const std::string login_fields[] = {
        R"("id":1)",           R"("is_file_transfer":false)", R"("is_view_camera":false)", R"("is_terminal":false)",
        R"("peer_id":"p")",    R"("name":"n")",               R"("avatar":"")",            R"("authorized":true)",
        R"("port_forward":"")", R"("keyboard":true)",         R"("clipboard":false)",      R"("audio":false)",
        R"("file":false)",     R"("file_transfer_enabled":false)", R"("restart":false)",   R"("recording":false)",
        R"("block_input":false)", R"("privacy_mode":false)",  R"("from_switch":true)",
    };
    // Builds a Login object from these texts. The default 99 matches no position, so nothing is
    // left out unless a caller asks for it.
    auto login = [&](std::size_t skip_a = 99, std::size_t skip_b = 99, bool reverse = false, std::string extra = "") {
        std::vector<std::string> members;
        for (std::size_t i = 0; i < 19; ++i)
            if (i != skip_a && i != skip_b) members.push_back(login_fields[i]);
        // Reversing shows that members are matched by name and not by place.
        if (reverse) std::reverse(members.begin(), members.end());
        // The extra member goes in at position 3 and not at the front. A second "id" is therefore
        // separated from the first, and an unknown member sits between known ones.
        if (!extra.empty()) members.insert(members.begin() + 3, extra);
        return "{" + fmt::format("{}", fmt::join(members, ",")) + "}";
    };
    // Only the members whose texts differ from the defaults are set; all others must come out as
    // the default false, zero or empty text.
    data::Login expected_login;
    expected_login.id = 1;
    expected_login.peer_id = "p";
    expected_login.name = "n";
    expected_login.authorized = expected_login.keyboard = expected_login.from_switch = true;
    const std::string ordered = login();
    const std::string with_id = [&] {
        std::string s = ordered;
        // The member "id":1 is six characters long, and exactly these are replaced. 2147483647 is
        // the largest signed 32-bit number; the rows below also try the smallest and the first
        // value that is too large.
        return s.replace(s.find(R"("id":1)"), 6, R"("id":2147483647)");
    }();

    // The content is an owned string here, since many rows build theirs at run time and a view
    // would dangle.
    struct Row {
        std::string_view name;
        std::string content;
        Expect expect;
        std::optional<Data> value = std::nullopt;
    };
    // With several members missing, the error names the first in declaration order: without the
    // members 0 and 18 it is `id`. Records must be objects and are refused as arrays, whereas
    // tuples must be arrays. A tuple that is too short reports its length, one that is too long
    // reports trailing characters. The "data" member of FileBlockFromCM is accepted but ignored,
    // so the bytes stay empty.
    const std::vector<Row> rows = {
        {"Login", ordered, kOk, Data(expected_login)},
        {"Login", login(99, 99, true), kOk, Data(expected_login)},
        {"Login", login(99, 99, false, R"("extra":{"a":[1,{"b":null}]})"), kOk, Data(expected_login)},
        {"Login", login(99, 99, false, R"("extra":[1,2])"), kOk, Data(expected_login)},
        {"Login", login(18), fails("missing field `from_switch`")},
        {"Login", login(0, 18), fails("missing field `id`")},
        {"Login", login(99, 99, false, R"("id":1)"), fails("duplicate field `id`")},
        {"Login", "[1,false,false,false,\"p\",\"n\",\"\",true,\"\",true,false,false,false,false,false,false,false,false,true]",
         fails("invalid type: sequence, expected struct variant Data::Login")},
        {"Login", with_id, kOk},
        {"Login", [&] { std::string s = ordered; return s.replace(s.find(R"("id":1)"), 6, R"("id":-2147483648)"); }(), kOk},
        {"Login", [&] { std::string s = ordered; return s.replace(s.find(R"("id":1)"), 6, R"("id":2147483648)"); }(),
         fails("expected i32")},
        {"Login", [&] { std::string s = ordered; return s.replace(s.find(R"("id":1)"), 6, R"("id":7.0)"); }(),
         fails("expected i32")},
        {"Login", [&] { std::string s = ordered; return s.replace(s.find(R"("keyboard":true)"), 15, R"("keyboard":1)"); }(),
         fails("expected a boolean")},
        {"Login", [&] { std::string s = ordered; return s.replace(s.find(R"("name":"n")"), 10, R"("name":null)"); }(),
         fails("expected a string")},
        {"Login", [&] { std::string s = ordered; return s.replace(s.find(R"("id":1)"), 6, R"("\u0069d":1)"); }(), kOk,
         Data(expected_login)},
        {"ChatMessage", "{}", fails("missing field `text`")},
        {"ChatMessage", R"({"text":""})", kOk, Data(ChatMessage{""})},
        {"ChatMessage", R"(["hi"])", fails("expected struct variant Data::ChatMessage")},
        {"SwitchPermission", R"({"enabled":true,"name":"x"})", kOk, Data(SwitchPermission{"x", true})},
        {"FileReadDone", R"({"conn_id":3,"file_num":2,"id":1})", kOk, Data(FileReadDone{1, 2, 3})},
        {"FileReadDone", R"({"id":1,"file_num":2,"conn_id":3,"extra":{"a":[1]}})", kOk, Data(FileReadDone{1, 2, 3})},
        {"FileReadDone", R"({"id":1,"file_num":2})", fails("missing field `conn_id`")},
        {"FileReadDone", "{}", fails("missing field `id`")},
        {"FileReadDone", R"({"id":1,"id":1,"file_num":2,"conn_id":3})", fails("duplicate field `id`")},
        {"FileReadDone", "[1,2,3]", fails("invalid type: sequence, expected struct variant Data::FileReadDone")},
        {"FileBlockFromCM", R"({"id":1,"file_num":2,"data":[1,2,3],"compressed":true,"conn_id":3})", kOk,
         Data(FileBlockFromCM{1, 2, Bytes{}, true, 3})},
        {"FileDigestFromCM",
         R"({"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551615,"is_resume":false,"conn_id":3})", kOk,
         Data(FileDigestFromCM{1, 2, 0, std::numeric_limits<std::uint64_t>::max(), false, 3})},
        {"FileDigestFromCM", R"({"id":1,"file_num":2,"last_modified":0,"file_size":-1,"is_resume":false,"conn_id":3})",
         fails("expected u64")},
        {"FileDigestFromCM", R"({"id":1,"file_num":2,"last_modified":0,"file_size":1.5,"is_resume":false,"conn_id":3})",
         fails("invalid type: floating point `1.5`, expected u64")},
        {"ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":[]}})", kOk,
         Data(ReadJobInitResult{1, 2, false, 3, FileResult{file_result::Ok{}}})},
        {"ReadJobInitResult", R"({"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":"Ok"})",
         fails("invalid type: unit variant, expected newtype variant")},
        {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"/","result":{"Err":"no"}})", kOk,
         Data(AllFilesResult{1, 2, "/", FileResult{file_result::Err{"no"}}})},
        {"SwitchSidesUuid", R"(["a","b","Check"])",
         fails("invalid length 3, expected tuple variant Data::SwitchSidesUuid with 4 elements")},
        {"SwitchSidesUuid", R"(["a","b","Check",null])", kOk,
         Data(SwitchSidesUuid{"a", "b", SwitchSidesUuidAction::Check, std::nullopt})},
        {"SwitchSidesUuid", R"(["a","b",{"Consume":null},true])", kOk,
         Data(SwitchSidesUuid{"a", "b", SwitchSidesUuidAction::Consume, true})},
        {"SwitchSidesUuid", R"(["a","b","check",null])", fails("unknown variant `check`, expected `Check` or `Consume`")},
        {"SwitchSidesUuid", R"(["a","b","Check",null,1])", fails("trailing characters")},
        {"SwitchSidesUuid", R"({"0":"a"})", fails("expected tuple variant Data::SwitchSidesUuid")},
        {"FileTransferLog", R"(["a"])", fails("invalid length 1, expected a tuple of size 2")},
        {"FileTransferLog", R"(["a","b","c"])", fails("trailing characters")},
        {"WaylandScreencastRestoreToken", R"(["a","b"])", kOk, Data(WaylandScreencastRestoreToken{{"a", "b"}})},
        {"Config", R"(["k",null])", kOk, Data(data::Config{{"k", std::nullopt}})},
        {"Config", R"(["k","v"])", kOk, Data(data::Config{{"k", std::string("v")}})},
        {"Config", R"(["k"])", fails("invalid length 1")},
        {"Config", "null", fails()},
        {"OnlineStatus", "[1,true]", kOk, Data(OnlineStatus{std::pair<std::int64_t, bool>{1, true}})},
        {"OnlineStatus", "[1]", fails("invalid length 1")},
        {"ConfirmedKey", "[[1],[]]", kOk, Data(ConfirmedKey{std::pair{std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{}}})},
        {"ConfirmedKey", R"(["a",[]])", fails("expected a sequence")},
        {"ConfirmedKey", "[[],[],[]]", fails("trailing characters")},
        {"InstallOption", R"(["a","b"])", kOk, Data(InstallOption{std::pair<std::string, std::string>{"a", "b"}})},
        {"InstallOption", "null", kOk, Data(InstallOption{})},
        {"Socks", "null", kOk, Data(Socks{})},
        {"Socks", "{}", kOk, Data(Socks{Socks5Server{}})},
        {"Socks", R"("p")", fails("struct Socks5Server")},
        {"SyncConfig", "[{}]", fails("invalid length 1, expected a tuple of size 2")},
        {"SocksWs", R"([null,"x"])", kOk, Data(SocksWs{std::make_unique<SocksWsPair>(std::nullopt, "x")})},
        {"SocksWs", R"([{"proxy":"p"},"x"])", kOk,
         Data(SocksWs{std::make_unique<SocksWsPair>(Socks5Server{"p", "", ""}, "x")})},
        {"SocksWs", "null", kOk, Data(SocksWs{})},
        {"SocksWs", R"([null])", fails("invalid length 1, expected a tuple of size 2")},
        {"PrivacyModeState", R"([1,{"t":"OffSucceeded"},"x"])", kOk,
         Data(data::PrivacyModeState{{1, ipc::PrivacyModeState{privacy_mode_state::OffSucceeded{}}, "x"}})},
        {"PrivacyModeState", R"([1,["OffUnknown",null],"x"])", kOk,
         Data(data::PrivacyModeState{{1, ipc::PrivacyModeState{privacy_mode_state::OffUnknown{}}, "x"}})},
        {"PrivacyModeState", R"([1,["OffSucceeded"],"x"])", fails("invalid length 1")},
        {"Whiteboard", R"(["u1",{"t":"Clear"}])", kOk, Data(Whiteboard{{"u1", CustomEvent{custom_event::Clear{}}}})},
        {"Whiteboard", R"(["u1",["Clear",null]])", kOk, Data(Whiteboard{{"u1", CustomEvent{custom_event::Clear{}}}})},
        {"Whiteboard", R"(["u1",{"c":{"x":1,"y":2,"argb":0,"btns":0,"text":"a"},"t":"Cursor"}])", kOk,
         Data(Whiteboard{{"u1", CustomEvent{custom_event::Cursor{Cursor{1, 2, 0, 0, "a"}}}}})},
        {"FS", R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"abc","compressed":false}})", kOk,
         Data(data::FS{ipc::FS{fs::WriteBlock{1, 2, Bytes{97, 98, 99}, false}}})},
        {"FS", "null", fails("adjacently tagged enum FS")},
        {"Keyboard", "null", fails("adjacently tagged enum DataKeyboard")},
        {"DataPortableService", R"({"t":"Ping"})", kOk,
         Data(data::DataPortableService{ipc::DataPortableService{data_portable_service::Ping{}}})},
    };
    for (const auto& row : rows) check_frames(row.name, std::string_view(row.content), row.expect, row.value);
}

// The configuration pair: the same table through the text reader and a held value, directly
// and inside both member orders of SyncConfig.
TEST(IpcData, ConfigPairReadingRules) {
    namespace cj = zelq_common::config_json;
    using Change = std::function<void(ConfigPair&)>;
    // A row describes its expected result as a change to a default pair, so only the members that
    // the content really sets have to be listed.
    struct Row {
        std::string what;
        std::string content;
        std::optional<Change> expected;  // none: the decoding fails
        std::string_view error = {};
    };
    // Expects a successful decoding that leaves both records at their defaults. This is not the
    // same as a row without a change, which expects the decoding to fail.
    const Change none = [](ConfigPair&) {};
    // Puts the two record texts into the outer array. The second record is an empty object unless
    // a row needs it.
    auto pair_with = [](std::string c1, std::string c2 = "{}") { return "[" + c1 + "," + c2 + "]"; };
    // The records are read leniently: a member of the wrong type or out of range gets its default
    // and the others are kept, so {"id":5,"salt":"s"} still gives the salt. This applies to whole
    // members: one bad entry in a map empties the map, and a bad byte discards both halves of the
    // key pair. Repeated members, too many elements, a record that is neither object nor array,
    // and a proxy given as a string fail the whole pair.
    const std::vector<Row> rows = {
        {"two empty objects", pair_with("{}"), none},
        {"empty Config array", pair_with("[]"), none},
        {"Config2 array with one string", pair_with("{}", R"(["rs"])"),
         [](ConfigPair& p) { p.second.rendezvous_server = "rs"; }},
        {"positional Config", pair_with(R"(["i","e","p","s",[[1],[2]],true,{"k":false}])"),
         [](ConfigPair& p) {
             // A record given as an array is read by position: the seven values fill the members
             // in declaration order. Missing values at the end keep their defaults, as the shorter
             // arrays show, but an eighth is an error.
             p.first.id = "i";
             p.first.enc_id = "e";
             p.first.password = "p";
             p.first.salt = "s";
             p.first.key_pair.secret_key.assign(std::vector<std::uint8_t>{1});
             p.first.key_pair.public_key = {2};
             p.first.key_confirmed = true;
             p.first.keys_confirmed = {{"k", false}};
         }},
        {"eight-element Config", pair_with(R"(["","","","",[[],[]],false,{},1])"), std::nullopt, "trailing characters"},
        {"id twice", pair_with(R"({"id":"a","id":"a"})"), std::nullopt, "duplicate field `id`"},
        {"unknown member with a nested array of objects", pair_with(R"({"x":[{"a":[{}]}],"salt":"s"})"),
         [](ConfigPair& p) { p.first.salt = "s"; }},
        {"unknown member twice", pair_with(R"({"x":1,"x":2})"), none},
        {"names match case-sensitively", pair_with(R"({"ID":"a","Salt":"s"})"), none},
        {"nat_type 1.0", pair_with("{}", R"({"nat_type":1.0,"serial":5})"), [](ConfigPair& p) { p.second.serial = 5; }},
        {"nat_type as a string", pair_with("{}", R"({"nat_type":"1"})"), none},
        {"nat_type out of range", pair_with("{}", R"({"nat_type":2147483648})"), none},
        {"nat_type in range", pair_with("{}", R"({"nat_type":-2147483648})"),
         [](ConfigPair& p) { p.second.nat_type = -2147483647 - 1; }},
        {"key_confirmed 1", pair_with(R"({"key_confirmed":1})"), none},
        {"id a number", pair_with(R"({"id":5,"salt":"s"})"), [](ConfigPair& p) { p.first.salt = "s"; }},
        {"id an array", pair_with(R"({"id":["5"]})"), none},
        {"key_pair [1,2] and [3]", pair_with(R"({"key_pair":[[1,2],[3]]})"),
         [](ConfigPair& p) {
             // The first inner array is the secret key and the second the public key. Exactly two
             // are needed; with one or three the member falls back to an empty pair.
             p.first.key_pair.secret_key.assign(std::vector<std::uint8_t>{1, 2});
             p.first.key_pair.public_key = {3};
         }},
        {"key_pair one inner", pair_with(R"({"key_pair":[[1,2]],"salt":"s"})"), [](ConfigPair& p) { p.first.salt = "s"; }},
        {"key_pair three inner", pair_with(R"({"key_pair":[[1],[2],[3]],"salt":"s"})"),
         [](ConfigPair& p) { p.first.salt = "s"; }},
        {"key_pair byte 256", pair_with(R"({"salt":"s","key_pair":[[256],[2]]})"), [](ConfigPair& p) { p.first.salt = "s"; }},
        {"key_pair a string", pair_with(R"({"key_pair":["ab",[]]})"), none},
        {"options with a number", pair_with("{}", R"({"options":{"a":"1","b":2}})"), none},
        {"options key twice", pair_with("{}", R"({"options":{"a":"1","a":"2"}})"),
         [](ConfigPair& p) { p.second.options = {{"a", "2"}}; }},
        {"keys_confirmed with a string", pair_with(R"({"keys_confirmed":{"a":true,"b":"x"}})"), none},
        {"keys_confirmed key twice", pair_with(R"({"keys_confirmed":{"a":true,"a":false}})"),
         [](ConfigPair& p) { p.first.keys_confirmed = {{"a", false}}; }},
        {"socks null", pair_with("{}", R"({"socks":null})"), none},
        {"socks empty object", pair_with("{}", R"({"socks":{}})"),
         [](ConfigPair& p) { p.second.socks = config::Socks5Server{}; }},
        {"socks positional", pair_with("{}", R"({"socks":["p","u"]})"),
         [](ConfigPair& p) { p.second.socks = config::Socks5Server{"p", "u", ""}; }},
        {"socks member not a string", pair_with("{}", R"({"socks":{"proxy":5,"username":"u"}})"),
         [](ConfigPair& p) { p.second.socks = config::Socks5Server{"", "u", ""}; }},
        {"socks a string", pair_with("{}", R"({"socks":"p"})"), std::nullopt, "struct Socks5Server"},
        {"socks four elements", pair_with("{}", R"({"socks":["p","u","w","x"]})"), std::nullopt, "trailing characters"},
        {"socks proxy twice", pair_with("{}", R"({"socks":{"proxy":"a","proxy":"a"}})"), std::nullopt,
         "duplicate field `proxy`"},
        {"serial twice", pair_with("{}", R"({"serial":1,"serial":1})"), std::nullopt, "duplicate field `serial`"},
        {"white space and escapes", " [ { \"\\u0069d\" : \"\\u00e9\" } ,\n{ } ] ",
         [](ConfigPair& p) { p.first.id = "\xc3\xa9"; }},
        {"Config a string", pair_with(R"("c")"), std::nullopt, "expected struct Config"},
        {"Config2 a number", pair_with("{}", "5"), std::nullopt, "expected struct Config2"},
        {"one record", "[{}]", std::nullopt, "invalid length 1, expected a tuple of size 2"},
        {"no record", "[]", std::nullopt, "invalid length 0, expected a tuple of size 2"},
        {"three records", "[{},{},{}]", std::nullopt, "trailing characters"},
        {"an object", "{}", std::nullopt, "expected a tuple of size 2"},
        {"malformed", "[{},{]", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what + ": " + row.content);
        std::optional<ConfigPair> expected;
        if (row.expected) {
            // Starts from a default pair, to which the row's change is then applied.
            expected.emplace();
            (*row.expected)(*expected);
        }
        // Takes the result of one way of reading and compares it with the row. A fatal assertion
        // leaves only this lambda, so the remaining ways are still tried for the same row.
        auto check = [&](const json::Result<std::unique_ptr<ConfigPair>>& result, std::string_view how) {
            SCOPED_TRACE(how);
            ASSERT_EQ(result.has_value(), expected.has_value()) << (result ? "" : result.error().message);
            if (result) {
                // Success must come with a pair. The pointer may be null only for a SyncConfig
                // without records, and none of these rows is one.
                ASSERT_TRUE(*result);
                EXPECT_TRUE(**result == *expected);
            } else {
                // Looks for the expected words anywhere in the message, since each way of reading
                // may add something around them.
                EXPECT_NE(result.error().message.find(row.error), std::string::npos) << result.error().message;
            }
        };
        json::Reader reader(row.content);
        std::unique_ptr<ConfigPair> direct;
        // finish() is part of the condition, so text left after the pair counts as a failure of
        // this way too. The reader keeps the error for the other branch.
        if (cj::decode_config_pair(reader, direct) && reader.finish())
            check(std::move(direct), "text reader");
        else
            check(std::unexpected(reader.error()), "text reader");
        // The held way first parses the content into a value without knowing its type. Malformed
        // text already fails in that step, and then the parser's error is the one checked.
        auto held = json::parse(row.content);
        if (held)
            check(cj::decode_buffered_config_pair(std::move(*held)), "held reader");
        else
            check(std::unexpected(held.error()), "held reader");
        // With the tag first the content is read directly from the text, with the content first it
        // is held. The two frames repeat both ways through decode_data and must agree with the
        // direct calls.
        for (const auto& frame : {fmt::format(R"({{"t":"SyncConfig","c":{}}})", row.content),
                                  fmt::format(R"({{"c":{},"t":"SyncConfig"}})", row.content)}) {
            auto data = decode_data(frame);
            if (data)
                check(std::move(std::get<data::SyncConfig>(*data).value), frame);
            else
                check(std::unexpected(data.error()), frame);
        }
    }
}

// The proxy record follows its own rules: a member holding an array or an object fails from
// the text and gives the empty text when held.
TEST(IpcData, ConfigPairProxyMemberHoldingAnArray) {
    // Differs from the table's proxy given as the number 5, which becomes the empty text in both
    // ways of reading. Only a nested array or object makes the outcome depend on the order of the
    // members.
    const std::string content = R"([{},{"socks":{"proxy":[5],"username":"u"}}])";
    EXPECT_FALSE(decode_data(R"({"t":"SyncConfig","c":)" + content + "}"));
    const auto held = decode_data(R"({"c":)" + content + R"(,"t":"SyncConfig"})");
    ASSERT_TRUE(held) << held.error().message;
    // Only the proxy member is emptied; the user name next to it is kept.
    EXPECT_EQ(std::get<data::SyncConfig>(*held).value->second.socks, (config::Socks5Server{"", "u", ""}));
}

TEST(IpcData, ConfigPairSurvivesWriteAndRead) {
    // A second variant of the records without an id and without a proxy covers the two optional
    // parts of the text: an empty id is left out altogether, while an absent proxy is written as
    // null.
    ConfigPair without_id = sample_records();
    without_id.first.id.clear();
    without_id.second.socks.reset();
    for (const ConfigPair& pair : {sample_records(), without_id}) {
        const Data value = data::SyncConfig{std::make_unique<ConfigPair>(pair)};
        const auto text = encode_data(value);
        // For the pair without an id the text must not contain an "id" member at all, not even an
        // empty one.
        EXPECT_EQ(text.find("\"id\":"), pair.first.id.empty() ? std::string::npos : text.find("\"id\":")) << text;
        const auto back = decode_data(text);
        ASSERT_TRUE(back) << back.error().message;
        // The left-out id has to read back as an empty text, so leaving it out loses nothing.
        EXPECT_TRUE(*back == value);
    }
    EXPECT_EQ(encode_data(data::SyncConfig{std::make_unique<ConfigPair>(without_id)}).find(R"({"id")"), std::string::npos);
}

// Called on their own, these readers report a wrong value as a failure. It is the record reader
// that turns such a failure into a default for the member, so the leniency seen in the table above
// is not theirs.
TEST(IpcData, ConfigNestedStrictReaders) {
    namespace cj = zelq_common::config_json;
    // True only if the reader accepts the value and nothing follows it, so a reader that stops in
    // the middle counts as failed.
    auto text_reads = [](auto read, std::string_view text) {
        json::Reader reader(text);
        return read(reader) && reader.finish();
    };
    EXPECT_TRUE(text_reads([](json::Reader& r) { config::KeyPair k; return cj::decode_key_pair(r, k); }, "[[1],[2]]"));
    EXPECT_FALSE(text_reads([](json::Reader& r) { config::KeyPair k; return cj::decode_key_pair(r, k); }, R"(["a",[2]])"));
    EXPECT_FALSE(text_reads([](json::Reader& r) { config::KeyPair k; return cj::decode_key_pair(r, k); }, "[[1]]"));
    // -1 is outside the range of a byte. The held reader has to check this itself, because the
    // parsed value still carries the full number.
    EXPECT_FALSE(cj::decode_buffered_key_pair(*json::parse("[[-1],[2]]")));
    EXPECT_FALSE(cj::decode_buffered_key_pair(*json::parse("[[1],[2],[3]]")));
    // The second inner array is the public key, so the result must be 3 and not the bytes 1 and 2.
    EXPECT_EQ(cj::decode_buffered_key_pair(*json::parse("[[1,2],[3]]"))->public_key, std::vector<std::uint8_t>{3});
    // The value is parsed before it is read, so this also shows that parsing keeps both members
    // with the same key, or at least the last one.
    EXPECT_EQ(*cj::decode_buffered_string_map(*json::parse(R"({"a":"1","a":"2"})")), (config::StringMap{{"a", "2"}}));
    EXPECT_FALSE(cj::decode_buffered_string_map(*json::parse(R"({"a":1})")));
    EXPECT_FALSE(text_reads([](json::Reader& r) { config::StringMap m; return cj::decode_string_map(r, m); }, "[]"));
    EXPECT_EQ(*cj::decode_buffered_bool_map(*json::parse(R"({"a":true})")), (cj::BoolMap{{"a", true}}));
    EXPECT_FALSE(text_reads([](json::Reader& r) { cj::BoolMap m; return cj::decode_bool_map(r, m); }, R"({"a":1})"));
}

TEST(IpcData, StepsByTheirNames) {
    // This step reads only the value of "t", not the whole frame. The one-member object is one of
    // its two spellings, and Close has the index 7.
    json::Reader tag(R"({"Close":null})");
    EXPECT_EQ(read_data_tag(tag), 7u);
    json::Reader bad_tag("5");
    // A failed tag gives no index and also leaves the error in the reader, where the caller finds
    // its text.
    EXPECT_EQ(read_data_tag(bad_tag), std::nullopt);
    EXPECT_FALSE(bad_tag.ok());

    Data out;
    json::Reader content("[1,true]");
    // 9 is the index of OnlineStatus. The step trusts the index for choosing the type, so the same
    // text with another index would be read by other rules.
    ASSERT_TRUE(decode_data_content(content, 9, out));
    EXPECT_TRUE(out == Data(data::OnlineStatus{std::pair<std::int64_t, bool>{1, true}}));
    json::Reader out_of_range("null");
    // Valid indexes are 0 to 59, so 60 is the first one outside. It is refused even though null is
    // a content that many variants accept.
    EXPECT_FALSE(decode_data_content(out_of_range, 60, out));

    // 25 is Mouse, and the 7 in the array selects Refresh by number. That is allowed here because
    // the content is held; read from the text, the same array fails.
    auto held = decode_held_data_content(25, *json::parse("[7,null]"));
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held == Data(data::Mouse{DataMouse{data_mouse::Refresh{}}}));
    // 27 is Theme, which needs a string, so the number is refused.
    EXPECT_FALSE(decode_held_data_content(27, *json::parse("1")));

    std::string text;
    json::Writer w(text);
    // The tag writer expects an object that is already open and does not close it. It writes no
    // content either, so the text of this Theme lacks its "x"; whoever calls it has to add the "c"
    // member.
    w.begin_object();
    write_data_tag(w, Data(data::Theme{"x"}));
    w.end_object();
    EXPECT_EQ(text, R"({"t":"Theme"})");
}

}  // namespace
}  // namespace ipc
