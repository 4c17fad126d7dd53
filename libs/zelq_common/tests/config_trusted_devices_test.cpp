/*
 * Checks the trusted device list on its way from JSON text through sealing into a field of the
 * second config record, and back through an in-memory cache. The first tests call the parser, the
 * writer and the expiry rule directly. The fixture tests then combine them under a fake clock, so
 * ages are exact to the millisecond. Much of what they pin down is when the cache counts as
 * loaded, when it is dropped, and when a read or a removal writes the file.
 */
#include <limits>

#include <gtest/gtest.h>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::config {
namespace {

namespace ps = password_security;
using log::Level;
using zelq_common::testing::ConfigHome;
using zelq_common::testing::LogCapture;
using zelq_common::testing::WriteProbe;
using Hwid = std::vector<std::uint8_t>;

constexpr std::int64_t kNow = 1'700'000'000'000;  // ms since the epoch

// Varies what the tests depend on, the hwid, the time and the id, and fixes the name and platform.
TrustedDevice device(Hwid hwid, std::int64_t time, std::string id = "1") {
    return {std::move(hwid), time, std::move(id), "name", "Linux"};
}

// The parser returns nullopt for malformed text and an empty vector for a valid empty list;
// callers need both outcomes. One bad entry rejects the whole list, as "one good, one bad" shows.
TEST(TrustedDevicesJson, ReadForms) {
    // The bytes 0x61 and 0x62 are 97 and 98, the letters "ab", so the object, array and string
    // forms in the table all describe this one device.
    const TrustedDevice ab{{0x61, 0x62}, 5, "i", "n", "p"};
    struct Case {
        std::string_view what;
        std::string text;
        std::optional<std::vector<TrustedDevice>> expected;
    };
    const std::vector<Case> cases = {
        {"empty", "[]", std::vector<TrustedDevice>{}},
        {"white space around", " \n[ ]\t", std::vector<TrustedDevice>{}},
        {"object", R"([{"hwid":[97,98],"time":5,"id":"i","name":"n","platform":"p"}])", std::vector{ab}},
        {"members in any order, others skipped",
         R"([{"platform":"p","x":[{"y":null}],"name":"n","id":"i","time":5,"hwid":[97,98],"x":1}])", std::vector{ab}},
        {"five-element array", R"([[[97,98],5,"i","n","p"]])", std::vector{ab}},
        {"hwid as a string", R"([{"hwid":"ab","time":5,"id":"i","name":"n","platform":"p"}])", std::vector{ab}},
        {"negative and largest time",
         R"([["",-9223372036854775808,"","",""],["",9223372036854775807,"","",""]])",
         std::vector<TrustedDevice>{{{}, std::numeric_limits<std::int64_t>::min(), "", "", ""},
                                    {{}, std::numeric_limits<std::int64_t>::max(), "", "", ""}}},
        {"four-element array", R"([[[97,98],5,"i","n"]])", std::nullopt},
        {"six-element array", R"([[[97,98],5,"i","n","p","q"]])", std::nullopt},
        {"missing platform", R"([{"hwid":[97,98],"time":5,"id":"i","name":"n"}])", std::nullopt},
        {"repeated id", R"([{"hwid":[],"time":5,"id":"i","id":"i","name":"n","platform":"p"}])", std::nullopt},
        {"time with a fraction", R"([["",5.0,"","",""]])", std::nullopt},
        {"time beyond 64 bits", R"([["",9223372036854775808,"","",""]])", std::nullopt},
        {"byte above 255", R"([[[256],5,"","",""]])", std::nullopt},
        {"hwid null", R"([[null,5,"","",""]])", std::nullopt},
        {"id a number", R"([[[],5,7,"",""]])", std::nullopt},
        {"one good, one bad", R"([[[],5,"","",""],[[],5,"",""]])", std::nullopt},
        {"trailing characters", R"([] x)", std::nullopt},
        {"not an array", R"({"hwid":[]})", std::nullopt},
        {"plain text", "hello", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_trusted_devices(c.text), c.expected) << c.what;
}

TEST(TrustedDevicesJson, WrittenForm) {
    EXPECT_EQ(trusted_devices_json({}), "[]");
    const std::vector<TrustedDevice> list = {{{0, 9, 255}, -5, "a\"b\\", "\t\x01/", "\xc3\xa9"}, {{}, 7, "", "", ""}};
    EXPECT_EQ(trusted_devices_json(list),
              R"([{"hwid":[0,9,255],"time":-5,"id":"a\"b\\","name":"\t\u0001/","platform":"é"},)"
              R"({"hwid":[],"time":7,"id":"","name":"","platform":""}])");
    EXPECT_EQ(parse_trusted_devices(trusted_devices_json(list)), list);
    // A string hwid is written back as its bytes.
    EXPECT_EQ(trusted_devices_json(*parse_trusted_devices(R"([["ab",1,"","",""]])")),
              R"([{"hwid":[97,98],"time":1,"id":"","name":"","platform":""}])");
}

TEST(TrustedDevicesExpiry, BoundaryAndOverflow) {
    // An entry whose age equals the lifetime is still valid; one millisecond more, on the next
    // line, expires it.
    EXPECT_FALSE(is_expired(device({}, kNow - kTrustedDeviceLifetimeMs), kNow));
    EXPECT_TRUE(is_expired(device({}, kNow - kTrustedDeviceLifetimeMs - 1), kNow));
    // A time in the future gives a negative age and does not count as expired.
    EXPECT_FALSE(is_expired(device({}, std::numeric_limits<std::int64_t>::max()), kNow));
    // Here now minus time would be about 1.7e12 + 9.2e18, more than a signed 64-bit integer can
    // hold. The check must still answer expired instead of wrapping round to a negative age.
    EXPECT_TRUE(is_expired(device({}, std::numeric_limits<std::int64_t>::min()), kNow));
    EXPECT_FALSE(is_expired(device({}, -kTrustedDeviceLifetimeMs), 0));

    platform::testing::FakeClock before_epoch;
    before_epoch.set_system(platform::SystemTime(std::chrono::milliseconds(-1000)));
    // A system clock set one second before the epoch reads as 0, not as -1000.
    EXPECT_EQ(unix_millis(before_epoch), 0);
}

// Sets the clock to kNow before a test body runs, so entry times written relative to kNow have a
// known age.
class TrustedDevices : public ConfigHome {
protected:
    TrustedDevices() { clock.set_system(platform::SystemTime(std::chrono::milliseconds(kNow))); }

    // The list as Config2 keeps it, opened.
    static std::string stored_text() { return ps::decrypt_str_or_original(get_config2().trusted_devices).text; }
    // Goes through set_config2, which makes the cache reload when this field changes. Tests that
    // must leave the cache alone call CONFIG2->set instead.
    static void put_field(const std::string& value) {
        auto c = get_config2();
        c.trusted_devices = value;
        set_config2(c);
    }
    static void put_sealed(const std::string& json) { put_field(ps::encrypt_str_or_original(json, kTrustedDevicesMaxJson)); }

    platform::testing::FakeClock clock;
};

TEST_F(TrustedDevices, StoreDropsExpiredEntriesSealsAndCaches) {
    // The first entry is one millisecond too old and is dropped. The second sits exactly on the
    // limit and the third lies in the future, so both stay, in their original order.
    set_trusted_devices({device({1}, kNow - kTrustedDeviceLifetimeMs - 1, "old"),
                         device({2}, kNow - kTrustedDeviceLifetimeMs, "edge"),
                         device({3}, std::numeric_limits<std::int64_t>::max(), "far")},
                        clock);
    EXPECT_TRUE(ps::looks_sealed(get_config2().trusted_devices));
    EXPECT_EQ(parse_trusted_devices(stored_text()),
              (std::vector{device({2}, kNow - kTrustedDeviceLifetimeMs, "edge"),
                           device({3}, std::numeric_limits<std::int64_t>::max(), "far")}));
    // The copy on disk and the one in memory must be the same sealed string, not two sealings of
    // one list.
    EXPECT_EQ(Config2::load().trusted_devices, get_config2().trusted_devices);
    EXPECT_EQ(get_trusted_devices(clock).size(), 2u);
}

TEST_F(TrustedDevices, OneEntryJustPastNinetyDaysIsStoredEmpty) {
    set_trusted_devices({device({1}, kNow - kTrustedDeviceLifetimeMs - 1)}, clock);
    // A list that loses its last entry is stored as a sealed "[]", not as an empty field.
    EXPECT_EQ(stored_text(), "[]");
    EXPECT_TRUE(get_trusted_devices(clock).empty());
}

TEST_F(TrustedDevices, ReadingAListWithAnExpiredEntryStoresItAgainAtOnce) {
    // An entry with time 0 is kNow milliseconds old and therefore expired, while the other is 10
    // ms old.
    put_sealed(trusted_devices_json(std::vector{device({1}, kNow - 10, "kept"), device({2}, 0, "expired")}));
    // Created after the seeding store, so the write it reports can come only from the read below,
    // which drops the expired entry and saves the shorter list.
    WriteProbe probe(path("2"));
    EXPECT_EQ(get_trusted_devices(clock), std::vector{device({1}, kNow - 10, "kept")});
    EXPECT_TRUE(probe.written());
    EXPECT_EQ(stored_text(), trusted_devices_json(std::vector{device({1}, kNow - 10, "kept")}));
}

TEST_F(TrustedDevices, ReadingAnUnexpiredListWritesNothingAndCaches) {
    const auto list = std::vector{device({1}, kNow, "a"), device({2}, kNow, "b")};
    put_sealed(trusted_devices_json(list));
    WriteProbe probe(path("2"));
    EXPECT_EQ(get_trusted_devices(clock), list);
    EXPECT_FALSE(probe.written());
    // The JSON getter gives the list in the same form as the writer.
    EXPECT_EQ(get_trusted_devices_json(clock), trusted_devices_json(list));
    // Once loaded the cache answers; a later clock does not expire entries on read.
    clock.set_system(platform::SystemTime(std::chrono::milliseconds(kNow + 2 * kTrustedDeviceLifetimeMs)));
    EXPECT_EQ(get_trusted_devices(clock), list);
}

TEST_F(TrustedDevices, UnopenableFieldReadsEmptyAndIsTriedAgain) {
    const auto list = std::vector{device({1}, kNow)};
    // Three fields that do not open: an empty one, readable JSON that was never sealed, and a
    // sealed text made of foreign bytes. The second would parse, but it is refused because it is
    // not sealed.
    for (const std::string& field : {std::string(), trusted_devices_json(list),
                                     "00" + ps::base64_encode(std::vector<std::uint8_t>(60, 7))}) {
        put_field(field);
        EXPECT_TRUE(get_trusted_devices(clock).empty()) << field;
    }
    // Not cached as loaded: once the field opens, the next read sees the list.
    auto c = get_config2();
    c.trusted_devices = ps::encrypt_str_or_original(trusted_devices_json(list), kTrustedDevicesMaxJson);
    // Setting the record directly passes by set_config2, whose own cache reload would hide what is
    // tested here: that the failed reads left the cache unloaded.
    CONFIG2->set(c);
    EXPECT_EQ(get_trusted_devices(clock), list);
}

TEST_F(TrustedDevices, UnreadableListIsEmptyAndCachedAsLoaded) {
    // This text opens but does not parse, as the entry has only a hwid. Unlike a field that cannot
    // be opened, it counts as loaded, as an empty list, and the file is not rewritten.
    put_sealed("[{\"hwid\":[]}]");
    WriteProbe probe(path("2"));
    EXPECT_TRUE(get_trusted_devices(clock).empty());
    EXPECT_FALSE(probe.written());
    // Loaded: a change of the field behind the cache's back is not seen.
    auto c = get_config2();
    c.trusted_devices = ps::encrypt_str_or_original(trusted_devices_json(std::vector{device({1}, kNow)}), kTrustedDevicesMaxJson);
    CONFIG2->set(c);
    EXPECT_TRUE(get_trusted_devices(clock).empty());
}

TEST_F(TrustedDevices, RemovalKeepsOrderAndAlwaysStores) {
    set_trusted_devices({device({1}, kNow, "a"), device({2, 2}, kNow, "b"), device({3}, kNow, "c"),
                         device({2, 2}, kNow, "d")},
                        clock);
    // Two entries share the hwid {2, 2} and both must go. The id {9} matches nothing and is
    // ignored.
    const std::vector<Hwid> ids = {{2, 2}, {9}};
    remove_trusted_devices(ids, clock);
    EXPECT_EQ(get_trusted_devices(clock), (std::vector{device({1}, kNow, "a"), device({3}, kNow, "c")}));

    WriteProbe probe(path("2"));
    // Neither id matches: {7, 7} is unknown, and {1, 0} is longer than the stored {1}, so the
    // comparison covers the whole hwid. The file is written all the same.
    const std::vector<Hwid> none = {{7, 7}, {1, 0}};
    remove_trusted_devices(none, clock);
    EXPECT_TRUE(probe.written());
    EXPECT_EQ(parse_trusted_devices(stored_text())->size(), 2u);
}

TEST_F(TrustedDevices, RemovalAppliesExpiry) {
    set_trusted_devices({device({1}, kNow, "a"), device({2}, kNow, "b")}, clock);
    clock.set_system(platform::SystemTime(std::chrono::milliseconds(kNow + kTrustedDeviceLifetimeMs + 1)));
    // An empty id list removes nothing by itself, but the removal still applies expiry to the
    // cached entries, now one millisecond past the lifetime. A plain read from the loaded cache
    // would have kept them.
    remove_trusted_devices({}, clock);
    EXPECT_EQ(stored_text(), "[]");
}

TEST_F(TrustedDevices, TooLargeListChangesNothing) {
    set_trusted_devices({device({1}, kNow, "small")}, clock);
    const auto before = get_config2().trusted_devices;
    LogCapture logs;
    // The id alone fills the limit, so the JSON around it pushes the text over. Field and cache
    // must both keep the earlier list, or memory and disk would disagree.
    const std::string big(kTrustedDevicesMaxJson, 'x');
    auto large = device({1}, kNow, big);
    set_trusted_devices({large}, clock);
    const auto size = trusted_devices_json(std::vector{large}).size();
    EXPECT_EQ(logs.count(Level::Error, kLogTarget, fmt::format("Trusted devices too large: {}", size)), 1u);
    EXPECT_EQ(get_config2().trusted_devices, before);
    EXPECT_EQ(get_trusted_devices(clock), std::vector{device({1}, kNow, "small")});

    // Exactly at the limit is stored.
    auto fitting = device({}, kNow, "");
    fitting.name.clear();
    // The size is taken while the name is still empty, so it measures the frame: 71 bytes here
    // with a 13-digit time. Each 'y' adds one byte, since it needs no escaping, which brings the
    // text exactly to the limit.
    fitting.name.assign(kTrustedDevicesMaxJson - trusted_devices_json(std::vector{fitting}).size(), 'y');
    ASSERT_EQ(trusted_devices_json(std::vector{fitting}).size(), kTrustedDevicesMaxJson);
    set_trusted_devices({fitting}, clock);
    EXPECT_EQ(get_trusted_devices(clock), std::vector{fitting});
    EXPECT_EQ(parse_trusted_devices(stored_text()), std::vector{fitting});
}

TEST_F(TrustedDevices, WholeRecordReplaceMakesTheCacheReload) {
    set_trusted_devices({device({1}, kNow, "old")}, clock);
    ASSERT_EQ(get_trusted_devices(clock).size(), 1u);
    // Replaces the field through set_config2 while the cache still holds "old"; the next read must
    // notice and open the new text.
    put_sealed(trusted_devices_json(std::vector{device({2}, kNow, "new"), device({3}, kNow, "newer")}));
    EXPECT_EQ(get_trusted_devices(clock), (std::vector{device({2}, kNow, "new"), device({3}, kNow, "newer")}));
    // A removal works on the new list, not on the one cached before.
    const std::vector<Hwid> ids = {{2}};
    remove_trusted_devices(ids, clock);
    EXPECT_EQ(parse_trusted_devices(stored_text()), std::vector{device({3}, kNow, "newer")});

    // A replace that keeps the field keeps the cache.
    auto c = get_config2();
    c.serial = 9;
    set_config2(c);
    EXPECT_EQ(get_trusted_devices(clock), std::vector{device({3}, kNow, "newer")});
}

TEST_F(TrustedDevices, NewPermanentPasswordClearsTheListAndTheCache) {
    set_trusted_devices({device({1}, kNow)}, clock);
    ASSERT_EQ(get_trusted_devices(clock).size(), 1u);
    // Devices trusted under the former password must not stay trusted, so setting a new one stores
    // an empty list and resets the cache as well.
    ASSERT_TRUE(set_permanent_password("correct horse"));
    EXPECT_EQ(stored_text(), "[]");
    EXPECT_TRUE(get_trusted_devices(clock).empty());
}

}  // namespace
}  // namespace zelq_common::config
