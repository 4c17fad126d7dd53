/*
 * Checks how device facts become a fingerprint: a SHA-512 digest followed by two AES-128 blocks
 * holding the end of the joined field text. The layout tests pass a fixed DeviceInfo and key to
 * fingerprint_of, so they depend on nothing from the machine. The DeviceFacts tests gather the
 * facts for real, with fakes for system data and small shell scripts in place of the network
 * tools. The last ones cover results that are remembered for the rest of the process.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/fake_network_interfaces.hpp"
#include "libs/platform/testing/fake_system_info.hpp"
#include "libs/zelq_common/src/fingerprint.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::fingerprint {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text must fit in the 16 bytes of a block, as the copy checks no length. The bytes after it
// stay zero, which is the padding the layout tests expect.
Block block_of(std::string_view text) {
    Block b{};
    std::copy(text.begin(), text.end(), b.begin());
    return b;
}

// Needs two hex digits for each byte of the block: byte i comes from characters 2i and 2i + 1, so
// "0011..." gives 0 and then 17. Shorter input makes substr or stoi throw.
Block from_hex(std::string_view hex) {
    Block b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return b;
}

// SHA-512 from another implementation than the module's.
Bytes sha512(std::string_view data) {
    Bytes digest(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return digest;
}

// Builds the expected layout of digest, first block, second block: 64 + 16 + 16 = 96 bytes.
Bytes concat(Bytes a, const Block& b, const Block& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// The id and the address are already in their fixed 16-byte form: nine digits padded with seven
// spaces, and twelve hex digits without colons followed by four zeros.
DeviceInfo sample_info() {
    DeviceInfo info;
    info.eol = "\n";
    info.endianness = "LE";
    info.brand = "Apple M1";
    info.speed_max = "3200";
    info.cores = "8";
    info.physical_cores = "8";
    info.mem_total = "17179869184";
    info.platform = "macos";
    info.arch = "aarch64";
    info.id = "123456789       ";
    info.addr = "3c22fb0a1b2c0000";
    return info;
}

const Block kKey = from_hex("000102030405060708090a0b0c0d0e0f");

TEST(Aes128, KnownAnswerVector) {
    // The example vector of the AES standard (appendix C.1).
    EXPECT_EQ(aes128_encrypt(from_hex("00112233445566778899aabbccddeeff"), kKey),
              from_hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(Aes128, BuildKeyIsTheSetting) {
    EXPECT_EQ(fingerprint_key(), from_hex(QV_FINGERPRINT_KEY));
}

// Valid text is six pairs of hex digits in either case, joined by colons. The entry
// "3c:22:fb:0a:1b2c:" has the right length of 17, so a check of length and characters without
// positions would wrongly accept it.
TEST(IsValidMac, Table) {
    const std::pair<std::string_view, bool> cases[] = {
        {"3c:22:fb:0a:1b:2c", true},  {"3C:22:FB:0A:1B:2C", true},  {"3c:22:fb:0a:1b:2", false},
        {"3c:22:fb:0a:1b:2c:", false}, {"3c-22-fb-0a-1b-2c", false}, {"3c:22:fb:0a:1b:2g", false},
        {"3c:22:fb:0a:1b2c:", false}, {"", false},                   {"3c:22:fb:0a:1b:2c0", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_mac(text), valid) << text;
}

TEST(FingerprintLayout, NoKnownFieldGivesTheDigestOfNothing) {
    const auto info = sample_info();
    const std::vector<std::string_view> none;
    // Names that match no field are skipped without an error. With no text left, the result is the
    // bare 64-byte digest of empty input, without the two blocks.
    const std::vector<std::string_view> unknown = {"Platform", "nothing", ""};
    EXPECT_EQ(fingerprint_of(info, none, kKey), sha512(""));
    EXPECT_EQ(fingerprint_of(info, unknown, kKey), sha512(""));
}

TEST(FingerprintLayout, ShortTailFillsTheFirstBlock) {
    const std::vector<std::string_view> names = {"platform", "arch"};
    // "macosaarch64" is 12 bytes, so it fits in the first block with four zero bytes behind it.
    // The second block is all zeros but is still encrypted, and the digest covers nothing.
    const auto expected = concat(sha512(""), aes128_encrypt(block_of("macosaarch64"), kKey), aes128_encrypt(Block{}, kKey));
    EXPECT_EQ(fingerprint_of(sample_info(), names, kKey), expected);
    EXPECT_EQ(expected.size(), 96u);
}

TEST(FingerprintLayout, MiddleTailKeepsItsLastSixteenBytesInTheSecondBlock) {
    auto info = sample_info();
    info.brand = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes
    const std::vector<std::string_view> names = {"brand"};
    // With 20 bytes, the last 16 fill the second block and the 4 before them go into the first,
    // padded with zeros. Nothing remains for the digest.
    EXPECT_EQ(fingerprint_of(info, names, kKey),
              concat(sha512(""), aes128_encrypt(block_of("ABCD"), kKey),
                     aes128_encrypt(block_of("EFGHIJKLMNOPQRST"), kKey)));
}

TEST(FingerprintLayout, UpdateCheckFieldsHashTheNineAndEncryptIdAndAddress) {
    const auto info = sample_info();
    // The first nine fields are joined without separators: speed, both core counts and memory run
    // together as 3200, 8, 8, 17179869184. The id and address make up the last 32 bytes, so they
    // land in the two blocks and stay out of the digest.
    const std::string head = "\nLEApple M13200881717986918" "4macosaarch64";
    EXPECT_EQ(fingerprint_of(info, kFieldNames, kKey),
              concat(sha512(head), aes128_encrypt(block_of("123456789       "), kKey),
                     aes128_encrypt(block_of("3c22fb0a1b2c0000"), kKey)));
}

TEST(FingerprintLayout, OrderMatters) {
    const auto info = sample_info();
    const std::vector<std::string_view> a = {"brand", "platform"};
    const std::vector<std::string_view> b = {"platform", "brand"};
    // A repeated name is accepted, and the result is the same on every run.
    const std::vector<std::string_view> twice = {"platform", "platform"};
    EXPECT_NE(fingerprint_of(info, a, kKey), fingerprint_of(info, b, kKey));
    EXPECT_EQ(fingerprint_of(info, twice, kKey), fingerprint_of(info, twice, kKey));
}

TEST(DeviceInfoFields, NamesAreExact) {
    const auto info = sample_info();
    EXPECT_EQ(info.field("mem_total"), "17179869184");
    EXPECT_EQ(info.field("eol"), "\n");
    // Lookup is by exact name: a capital letter or a trailing space gives nullopt rather than a
    // near match.
    EXPECT_EQ(info.field("Mem_total"), std::nullopt);
    EXPECT_EQ(info.field("mem_total "), std::nullopt);
}

// Device facts from fakes and from real child processes standing in for the tools.
class DeviceFacts : public zelq_common::testing::ConfigHome {
protected:
    // Points both tool paths into the test home, where no such programs exist until tool() writes
    // them. A test that writes none therefore exercises the case where the tools fail to start.
    DeviceFacts() {
        auto p = platform::paths();
        p.route = home.join("route");
        p.networksetup = home.join("networksetup");
        platform::set_paths(p);
    }

    void tool(const std::string& name, std::string_view script) {
        const auto path = home.join(name);
        // The temporary stream closes at the end of this statement, before the script can be run;
        // a file still open for writing may refuse to execute. Writing the same name again
        // replaces the earlier script.
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // Two CPU entries and a separate physical count of 8, so the two numbers cannot be mixed up
    // unnoticed: cores must read "2" and physical_cores "8".
    platform::testing::FakeSystemInfo system{
        platform::SystemInfo{{{"Apple M1", 3200}, {"Apple M1", 2064}}, 17179869184ull}, 8};
};

// The interface line ends in a carriage return that must be trimmed, or the name would be "en0\r".
// The text is used as a printf format inside single quotes, so it must contain no percent sign or
// single quote.
const char* const kRoute =
    "   route to: default\n"
    "destination: default\n"
    "  interface: en0\r\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";

TEST_F(DeviceFacts, CollectsEveryField) {
    put_file("", "id = \"123456789\"\n");
    tool("route", std::string("printf '") + kRoute + "'");
    // The script answers only when called with -getmacaddress and en0. With wrong arguments the
    // address would come from the interface list and the comparison would fail.
    tool("networksetup", "[ \"$1\" = -getmacaddress ] && [ \"$2\" = en0 ] && echo 'Ethernet Address: 3c:22:fb:0a:1b:2c (Device: en0)'");
    DeviceInfo expected = sample_info();
    expected.cores = "2";
    EXPECT_EQ(read_device_info(), expected);
}

TEST_F(DeviceFacts, FallbacksWhenFactsAreMissing) {
    // Takes the place of the fixture's fake for this test. Missing facts become empty text or "0",
    // except the physical core count, which falls back to "1".
    platform::testing::FakeSystemInfo nothing(platform::SystemInfo{{}, 0}, std::nullopt);
    DeviceInfo expected = sample_info();
    expected.brand = expected.speed_max = "";
    expected.cores = "0";
    expected.physical_cores = "1";
    expected.mem_total = "0";
    // No tools: the interface list's address, in upper case; the id is the generated one.
    expected.addr = "001B638445E60000";
    expected.id = "59000294        ";
    EXPECT_EQ(read_device_info(), expected);
}

// Whatever goes wrong with the tools, the address falls back to the interface list. The octal
// escape 377 prints the byte 0xFF, which never occurs in valid UTF-8, so that output is rejected
// although it names an interface.
TEST_F(DeviceFacts, HardwareAddressAttempts) {
    struct Case {
        const char* what;
        std::string route;
        std::string networksetup;
        std::string expected;
    };
    const std::string good_route = std::string("printf '") + kRoute + "'";
    const Case cases[] = {
        {"tools answer", good_route, "echo 'Ethernet Address: 3C:22:fb:0A:1b:2c'", "3C:22:fb:0A:1b:2c"},
        {"no default route", "echo 'route: writing to routing socket: not in table'", "echo 'Ethernet Address: 3c:22:fb:0a:1b:2c'",
         "00:1B:63:84:45:E6"},
        {"route output not UTF-8", "printf 'interface: en0 \\377\\n'", "echo '3c:22:fb:0a:1b:2c'", "00:1B:63:84:45:E6"},
        {"no address in the reply", good_route, "echo 'Ethernet Address: N/A'", "00:1B:63:84:45:E6"},
        {"networksetup fails to start", good_route, "", "00:1B:63:84:45:E6"},
        {"first match wins", good_route, "echo 'a 11:22:33:44:55:66 b 77:88:99:aa:bb:cc'", "11:22:33:44:55:66"},
    };
    for (const auto& c : cases) {
        tool("route", c.route);
        // Without the removal, the script left by the previous case would still be there and would
        // answer.
        if (c.networksetup.empty())
            std::filesystem::remove(home.join("networksetup"));
        else
            tool("networksetup", c.networksetup);
        EXPECT_EQ(hardware_address(), c.expected) << c.what;
    }
}

TEST_F(DeviceFacts, NoToolsAndNoUsableInterfaceGiveAnEmptyAddress) {
    // Neither interface is usable: one address is all zeros, the other has eight bytes instead of
    // six.
    platform::testing::FakeNetworkInterfaces none(std::vector<platform::NetworkInterface>{
        {"lo", {0, 0, 0, 0, 0, 0}}, {"ib0", {1, 2, 3, 4, 5, 6, 7, 8}}});
    EXPECT_EQ(hardware_address(), "");
    // hardware_address hides the cause behind an empty string, while default_route_mac reports it;
    // position 0 means the message starts with these words.
    EXPECT_EQ(default_route_mac().error().text().find("failed to start"), 0u);
}

TEST_F(DeviceFacts, RouteWithoutInterfaceLineIsAnError) {
    tool("route", "echo 'gateway: 10.0.0.1'");
    EXPECT_EQ(default_route_mac().error().text(), "interface not found");
    tool("route", std::string("printf '") + kRoute + "'");
    tool("networksetup", "echo 'x'");
    // The route now names an interface, so the error moves on to the second step, where the reply
    // holds no address.
    EXPECT_EQ(default_route_mac().error().text(), "wrong mac format");
}

TEST_F(DeviceFacts, LongIdIsCutAtACharacterBoundary) {
    put_file("", "id = \"abcdefghijklmno\u00e9xyz\"\n");  // the é spans bytes 16 and 17
    // Cutting after 16 bytes would split the é, so the whole character is dropped and a space
    // fills the id back up to 16 bytes.
    EXPECT_EQ(read_device_info().id, "abcdefghijklmno ");
}

TEST_F(DeviceFacts, FingerprintIsFixedForTheProcess) {
    put_file("", "id = \"123456789\"\n");
    const std::vector<std::string_view> names = {"cores", "id"};
    const auto first = fingerprint(names);
    EXPECT_EQ(first, fingerprint_of(read_device_info(), names, fingerprint_key()));
    EXPECT_EQ(field_by_name("cores"), "2");
    EXPECT_EQ(field_by_name("nothing"), std::nullopt);

    // The machine now appears to have one CPU entry, yet the fingerprint and the field lookup must
    // keep their first answers.
    platform::testing::FakeSystemInfo changed(platform::SystemInfo{{{"Other", 1}}, 1}, 1);
    EXPECT_EQ(fingerprint(names), first);
    EXPECT_EQ(field_by_name("cores"), "2");
}

// The entry is found by the names joined together, so {"platform", "arch"} and {"platformarch"}
// share one result. The first check needs a process in which this list has not been cached before.
TEST(FingerprintCache, RemembersByFieldList) {
    const std::vector<std::string_view> names = {"platform", "arch"};
    const std::vector<std::string_view> joined = {"platformarch"};
    EXPECT_EQ(cached_fingerprint(names), std::nullopt);
    cache_fingerprint(names, {1, 2, 3});
    EXPECT_EQ(cached_fingerprint(names), (Bytes{1, 2, 3}));
    EXPECT_EQ(cached_fingerprint(joined), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace zelq_common::fingerprint
