// The hardware-codec record: its two writing styles and the texts it accepts.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/vcodec/src/common/hwcodec.hpp"

namespace {

using namespace vcodec::common::hwcodec;

// The two default texts must also read back to a default-constructed HwCodecConfig, so a changed
// default or a new written field has to be entered in both.
constexpr std::string_view kDefaultCompact = R"({"signature":0,"ram_encode":[],"ram_decode":[]})";
// Empty lists stay as [] on one line in the indented style, and no line break follows the closing
// brace.
constexpr std::string_view kDefaultPretty = "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}";

// Values sit at the edges: the signature is 2^64 - 1, the first priority is -2^31, and one name
// holds a quote, a backslash and a line break to exercise escaping. Each mc_name is nullopt
// because the reader drops that member, so a set one would not compare equal after the round trip.
HwCodecConfig sample() {
    HwCodecConfig config;
    config.signature = 18446744073709551615u;
    config.ram_encode = {{"h264_videotoolbox", std::nullopt, VideoFormat::H264, -2147483648, HwDeviceType::VIDEOTOOLBOX},
                         {"a\"b\\c\nd", std::nullopt, VideoFormat::AV1, 7, HwDeviceType::VULKAN}};
    config.ram_decode = {{"vp9", std::nullopt, VideoFormat::VP9, 0, HwDeviceType::NONE}};
    return config;
}

// Inside these raw literals \n is a backslash and an n, the JSON escape, and not a line break. The
// pieces join with nothing between them.
constexpr std::string_view kSampleCompact =
    R"({"signature":18446744073709551615,"ram_encode":[{"name":"h264_videotoolbox","format":"H264",)"
    R"("priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},{"name":"a\"b\\c\nd","format":"AV1",)"
    R"("priority":7,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],"ram_decode":[{"name":"vp9","format":"VP9",)"
    R"("priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})";

// The line breaks and two-space indents in this literal are expected bytes, so reindenting it
// breaks the test.
constexpr std::string_view kSamplePretty = R"({
  "signature": 18446744073709551615,
  "ram_encode": [
    {
      "name": "h264_videotoolbox",
      "format": "H264",
      "priority": -2147483648,
      "hwdevice": "AV_HWDEVICE_TYPE_VIDEOTOOLBOX"
    },
    {
      "name": "a\"b\\c\nd",
      "format": "AV1",
      "priority": 7,
      "hwdevice": "AV_HWDEVICE_TYPE_VULKAN"
    }
  ],
  "ram_decode": [
    {
      "name": "vp9",
      "format": "VP9",
      "priority": 0,
      "hwdevice": "AV_HWDEVICE_TYPE_NONE"
    }
  ]
})";

TEST(HwCodecRecord, WritesBothStylesByteForByte) {
    EXPECT_EQ(HwCodecConfig{}.to_json(), kDefaultCompact);
    EXPECT_EQ(HwCodecConfig{}.to_pretty_json(), kDefaultPretty);
    EXPECT_EQ(sample().to_json(), kSampleCompact);
    EXPECT_EQ(sample().to_pretty_json(), kSamplePretty);
    // The reverse direction compares values instead of text: both styles must read to the same
    // record.
    for (auto text : {kDefaultCompact, kDefaultPretty}) EXPECT_EQ(HwCodecConfig::from_json(text).value(), HwCodecConfig{});
    for (auto text : {kSampleCompact, kSamplePretty}) EXPECT_EQ(HwCodecConfig::from_json(text).value(), sample());
}

// Unknown members are skipped whatever they nest, and a format given as {"VP9":null} reads like
// "VP9" and is written back as the plain string.
TEST(HwCodecRecord, MembersInAnyOrderAndExtraMembersGoWhenWrittenAgain) {
    const auto read = HwCodecConfig::from_json(
        R"( {"ram_decode":[], "mc_name":"top", "signature":3, "x":{"y":[1,{"z":null}]},
             "ram_encode":[{"hwdevice":"AV_HWDEVICE_TYPE_QSV","mc_name":"m","priority":1,"format":{"VP9":null},"name":"n"}]} )");
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->ram_encode.size(), 1u);
    // The text does give "mc_name":"m"; the reader accepts the member but leaves the field empty.
    EXPECT_FALSE(read->ram_encode[0].mc_name);
    EXPECT_EQ(read->to_json(),
              R"({"signature":3,"ram_encode":[{"name":"n","format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_QSV"}],"ram_decode":[]})");
}

TEST(HwCodecRecord, AcceptedAndRefusedTexts) {
    const std::string entry = R"({"name":"n","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})";
    // Swaps one member's value in an otherwise valid entry, so a refusal comes from that value
    // alone. For "priority" the old value 0 lies between the colon and the next comma; for
    // "hwdevice", the last member, the closing brace ends it. This works because no value in the
    // template holds a comma or a brace.
    auto with_entry = [](std::string_view member, std::string_view value) {
        std::string e = R"({"name":"n","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})";
        const auto at = e.find("\"" + std::string(member) + "\"");
        const auto colon = e.find(':', at);
        const auto end = e.find_first_of(",}", colon);
        e.replace(colon + 1, end - colon - 1, value);
        return R"({"ram_encode":[)" + e + "]}";
    };
    // The signature is compared for accepted texts only; in refused rows the 0 is filler.
    struct Case {
        std::string text;
        bool accepted;
        std::uint64_t signature;
    };
    // An array gives the fields by position: trailing ones may be absent at the top level, but an
    // entry needs exactly four values, with no place for mc_name. In object form the top-level
    // members are optional, while an entry without priority is refused, as are repeated members.
    // Number ranges are tested on both sides of the edge: 2147483647 passes and 2147483648 does
    // not.
    const Case cases[] = {
        {"{}", true, 0},
        {"[]", true, 0},
        {" \t\r\n[5] \n", true, 5},
        {"[5,[],[" + entry + "]]", true, 5},
        {"[5,[],[],[]]", false, 0},
        {R"({"signature":18446744073709551615})", true, 18446744073709551615u},
        {R"({"signature":18446744073709551616})", false, 0},
        {R"({"signature":-1})", false, 0},
        {R"({"signature":1.0})", false, 0},
        {R"({"signature":1e3})", false, 0},
        {R"({"signature":"1"})", false, 0},
        {R"({"signature":1,"signature":2})", false, 0},
        {R"({"ram_encode":[],"ram_encode":[]})", false, 0},
        {R"({"ram_decode":{}})", false, 0},
        {R"({"ram_encode":[[]]})", false, 0},
        {R"({"ram_encode":[["n","H264",0]]})", false, 0},
        {R"({"ram_encode":[["n","H264",0,"AV_HWDEVICE_TYPE_NONE"]]})", true, 0},
        {R"({"ram_encode":[["n","H264",0,"AV_HWDEVICE_TYPE_NONE",1]]})", false, 0},
        {R"({"ram_encode":[{"name":"n","format":"H264","hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})", false, 0},
        {R"({"ram_encode":[{"name":"n","name":"m","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
         false, 0},
        {with_entry("priority", "2147483647"), true, 0},
        {with_entry("priority", "-2147483648"), true, 0},
        {with_entry("priority", "2147483648"), false, 0},
        {with_entry("priority", "0.5"), false, 0},
        {with_entry("format", "\"h264\""), false, 0},
        {with_entry("format", "\"VP10\""), false, 0},
        {with_entry("format", "3"), false, 0},
        {with_entry("format", R"({"VP9":null})"), true, 0},
        {with_entry("format", R"({"VP9":{}})"), false, 0},
        {with_entry("format", R"({"VP9":null,"AV1":null})"), false, 0},
        {with_entry("format", "{}"), false, 0},
        {with_entry("hwdevice", "\"AV_HWDEVICE_TYPE_D3D12VA\""), false, 0},
        {with_entry("hwdevice", R"({"AV_HWDEVICE_TYPE_DRM":null})"), true, 0},
        {with_entry("name", "5"), false, 0},
        {"5", false, 0},
        {"\"x\"", false, 0},
        {"null", false, 0},
        {"{} {}", false, 0},
        {"{} x", false, 0},
        {"", false, 0},
        {"{", false, 0},
        {"\xff{}", false, 0},
    };
    for (const auto& c : cases) {
        const auto read = HwCodecConfig::from_json(c.text);
        EXPECT_EQ(read.has_value(), c.accepted) << c.text;
        // A wrongly accepted text has already failed above, so its signature is not compared as
        // well.
        if (read && c.accepted) {
            EXPECT_EQ(read->signature, c.signature) << c.text;
        }
    }
}

// Here mc_name does show, as Some("mc") when set. The store tests compare log messages with this
// form, so a change to it reaches them too.
TEST(HwCodecRecord, DebugFormNamesEveryField) {
    HwCodecConfig config;
    config.ram_decode = {{"d", "mc", VideoFormat::H265, -1, HwDeviceType::CUDA}};
    EXPECT_EQ(config.debug(),
              "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [CodecInfo { name: \"d\", mc_name: "
              "Some(\"mc\"), format: H265, priority: -1, hwdevice: AV_HWDEVICE_TYPE_CUDA }] }");
}

}  // namespace
