/*
 * Covers how a machine gets its identity: a numeric id derived from a hardware address or the host
 * name, a signing key pair, and a machine identifier read with retries. Platform sources are
 * replaced by scoped fakes, and results are checked through the returned values, the log and the
 * stored file. A key pair is returned before it is on disk, since a background thread stores it,
 * so tests that look at the file wait first. The retry tests need process-wide state that nothing
 * has touched yet.
 */
#include <gtest/gtest.h>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/platform/testing/fake_host_name.hpp"
#include "libs/platform/testing/fake_users.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/own_process.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::config {
namespace {

using log::Level;
using platform::NetworkInterface;
using zelq_common::testing::ConfigHome;
using zelq_common::testing::LogCapture;
using namespace std::chrono_literals;

// The base fixture provides one network interface whose derived id is 59000294, the value expected
// below wherever no other source applies.
class Identity : public ConfigHome {};

// The id is made of the last four address bytes, big-endian, cut to 29 bits. For the example they
// are 0x638445E6, and masking with 0x1FFFFFFF leaves 0x038445E6. All-zero addresses and those
// shorter than six bytes are passed over.
TEST_F(Identity, IdFromTheFirstUsableHardwareAddress) {
    struct Case {
        std::string_view name;
        std::vector<NetworkInterface> interfaces;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {"example", {{"en0", {0x00, 0x1b, 0x63, 0x84, 0x45, 0xe6}}}, std::to_string(0x038445E6)},
        {"largest", {{"en0", {0x02, 0x00, 0xff, 0xff, 0xff, 0xff}}}, std::to_string(0x1FFFFFFF)},
        {"skips zero and short addresses",
         {{"lo", {0, 0, 0, 0, 0, 0}}, {"ib0", {1, 2, 3, 4}}, {"en1", {0xaa, 0xbb, 0x01, 0x02, 0x03, 0x04}}},
         std::to_string(0x01020304)},
        {"none usable", {{"lo", {0, 0, 0, 0, 0, 0}}}, std::nullopt},
        {"no interfaces", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This fake stands in for the one from the fixture while the row runs.
        platform::testing::FakeNetworkInterfaces fake(c.interfaces);
        LogCapture logs;
        EXPECT_EQ(auto_id(), c.id);
        if (c.id) {
            EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, "Generated id " + *c.id));
        }
    }
    // A failed enumeration gives no id, the same as an empty list.
    platform::testing::FakeNetworkInterfaces failing(std::unexpected(std::string("no getifaddrs")));
    EXPECT_EQ(auto_id(), std::nullopt);
}

TEST_F(Identity, HostNameAsIdOnlyWithExactlyY) {
    platform::testing::FakeHostName host(std::string("My Mac"));
    struct Case {
        std::optional<std::string> flag;
        std::string id;
    };
    for (const auto& c : {Case{"Y", "My-Mac"}, Case{"y", "59000294"}, Case{"Yes", "59000294"}, Case{std::nullopt, "59000294"}}) {
        LOCKED_SETTINGS->write([&](StringMap& m) {
            // The old value is erased first because emplace leaves an existing key untouched;
            // without this, the "Y" of the first row would stay for the others.
            m.erase("allow-hostname-as-id");
            if (c.flag) m.emplace("allow-hostname-as-id", *c.flag);
        });
        EXPECT_EQ(generate_id(), c.id) << c.flag.value_or("<absent>");
    }
}

TEST_F(Identity, UnreadableHostNameFallsBackToTheHardwareAddress) {
    LOCKED_SETTINGS->insert("allow-hostname-as-id", "Y");
    struct Case {
        std::expected<std::string, std::string> host;
        std::string error;
    };
    // The two rows fail at different points: one read returns an error, the other succeeds with
    // bytes that are not UTF-8. Both end in a warning and the hardware id.
    for (const auto& c : {Case{std::unexpected(std::string("EPERM")), "EPERM"},
                          Case{std::string("bad\xff"), "host name is not valid UTF-8"}}) {
        platform::testing::FakeHostName host(c.host);
        LogCapture logs;
        EXPECT_EQ(generate_id(), "59000294");
        EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget,
                                  "Failed to get hostname, \"" + c.error + "\", fallback to auto id"));
    }
}

TEST_F(Identity, SetIdStoresTheSealedCopy) {
    EXPECT_EQ(get_id(), "59000294");
    set_id("42");
    EXPECT_EQ(get_id(), "42");
    auto c = get_config();
    EXPECT_EQ(c.id, "42");
    // The configuration in memory shows the id, but the stored document must not contain it under
    // its plain key.
    EXPECT_EQ(string_at(document(""), "id"), "<absent>");
}

TEST_F(Identity, KeyPairIsCreatedOnceAndReachesTheFile) {
    LogCapture logs;
    const auto first = get_key_pair();
    EXPECT_TRUE(first.is_valid());
    EXPECT_EQ(get_key_pair(), first);
    EXPECT_EQ(logs.count_containing("Generated new keypair for id: "), 1u);
    // The wait gives up after about two seconds without failing the test, so the comparisons that
    // follow are what detects a pair that was never stored.
    wait_for_stored_key_pair();
    EXPECT_EQ(get_config().key_pair, first);
    EXPECT_EQ(Config::load().key_pair, first);
    // The pair signs: its halves belong together.
    std::array<std::uint8_t, 64> signature{};
    const std::string message = "m";
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), first.secret_key.data());
    // Ed25519 verification returns 0 when the signature matches. It needs the public half that
    // belongs to the signing secret, so two unrelated keys of valid lengths would fail here.
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), first.public_key.data()),
              0);
}

TEST_F(Identity, StoredPairOfWrongLengthsCountsAsNone) {
    // The secret key comes first and the public key second, so {4, 5} is the planted public half.
    // Both have the wrong length, and a new pair has to replace them.
    put_file("", "key_pair = [[1, 2, 3], [4, 5]]\n");
    const auto pair = get_key_pair();
    EXPECT_TRUE(pair.is_valid());
    EXPECT_NE(pair.public_key, (std::vector<std::uint8_t>{4, 5}));
    wait_for_stored_key_pair();
    // The fixture's wait ends as soon as a public key is non-empty, which the planted one may
    // already satisfy. This loop goes on until the pair has valid lengths.
    for (int i = 0; i < 2000 && !get_config().key_pair.is_valid(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Config::load().key_pair, pair);
}

TEST_F(Identity, ReplacedPairIsReadFromTheFileNextTime) {
    const auto first = get_key_pair();
    // The background store has to finish first, or it could write the generated pair over the
    // replacement below.
    wait_for_stored_key_pair();
    // The halves have the right lengths, 64 and 32 bytes, but are not a working pair. That
    // suffices here, as nothing is signed.
    KeyPair other{SecretBytes(std::string(64, 'o')), std::vector<std::uint8_t>(32, 7)};
    auto c = get_config();
    c.key_pair = other;
    ASSERT_TRUE(set_config(c));
    EXPECT_EQ(get_key_pair(), other);
}

struct RetryCase {
    std::optional<std::string> user;  // none: no user database entry
    int tries;
};

class MachineUidRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(MachineUidRetries, TriesDependOnTheUser) {
    // The retries happen once in a process's life.
    if (zelq_common::testing::ran_in_own_process()) return;
    const auto& c = GetParam();
    std::map<uid_t, platform::UserEntry> entries;
    // The entry is filed under the effective user id. Without an entry the user counts as an
    // ordinary one and gets 8 tries.
    if (c.user) entries[::geteuid()] = {*c.user, "/h"};
    platform::testing::FakeUsers users(entries);
    platform::testing::FakeMachineUid reader({std::unexpected(std::string("ioreg failed"))});
    platform::testing::FakeSleeper sleeper;
    LogCapture logs;
    read_machine_uid_with_retries(sleeper);
    EXPECT_EQ(reader.reads(), c.tries);
    // A pause of 50 ms follows every failed try, the last included: 16 pauses for root and 8 for
    // others. The fake sleeper records them without waiting.
    EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::nanoseconds>(static_cast<std::size_t>(c.tries), 50ms));
    EXPECT_TRUE(logs.contains(Level::Error, "zelq_common", "Failed to get machine uid in macOS retry #0: ioreg failed"));
    EXPECT_TRUE(logs.contains(Level::Error, "zelq_common",
                              fmt::format("Failed to get machine uid in macOS retry #{}: ioreg failed", c.tries - 1)));
    // Once per process.
    read_machine_uid_with_retries(sleeper);
    EXPECT_EQ(reader.reads(), c.tries);
}

// The explicit length 6 keeps the two NUL bytes in the string, and such a padded name still counts
// as root. A name that is not valid UTF-8 is treated like any other user.
INSTANTIATE_TEST_SUITE_P(Users, MachineUidRetries,
                         ::testing::Values(RetryCase{"root", 16}, RetryCase{std::string("root\0\0", 6), 16},
                                           RetryCase{"alice", 8}, RetryCase{std::nullopt, 8},
                                           RetryCase{"r\xffot", 8}));

TEST(MachineUid, SuccessStopsTheRetriesAndIsKept) {
    // The retries happen once in a process's life.
    if (zelq_common::testing::ran_in_own_process()) return;
    platform::testing::FakeMachineUid reader(
        {std::unexpected(std::string("busy")), std::unexpected(std::string("busy")), std::string("UID-1")});
    platform::testing::FakeSleeper sleeper;
    read_machine_uid_with_retries(sleeper);
    EXPECT_EQ(reader.reads(), 3);
    // Two failures give two pauses; none follows the successful third read.
    EXPECT_EQ(sleeper.sleeps().size(), 2u);
    // A different answer is scripted so that reading again would show up as "UID-2" as well as in
    // the read count.
    reader.script({std::string("UID-2")});
    EXPECT_EQ(std::string(get_uuid().view()), "UID-1");
    EXPECT_EQ(reader.reads(), 3);
}

}  // namespace
}  // namespace zelq_common::config

namespace zelq_common::config {
namespace {

TEST_F(Identity, ConcurrentFirstKeyPairReadsShareOnePair) {
    std::vector<KeyPair> seen(8);
    std::vector<std::thread> threads;
    // The vector has its final size before the threads start and each thread writes its own
    // element, so the results need no lock. The index is captured by value because the loop
    // changes it.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = get_key_pair(); });
    for (auto& t : threads) t.join();
    for (const auto& pair : seen) EXPECT_EQ(pair, seen[0]);
    wait_for_stored_key_pair();
    // Comparing with the file shows that the pair handed to all the threads is also the one that
    // was stored.
    EXPECT_EQ(Config::load().key_pair, seen[0]);
}

}  // namespace
}  // namespace zelq_common::config
