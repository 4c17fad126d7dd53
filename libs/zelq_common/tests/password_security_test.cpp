/*
 * Tests how secrets are sealed into storable text and opened again, and how temporary passwords
 * are generated and kept. Sealed text is "00" followed by base64 of a version byte, a nonce and a
 * secretbox; text without that shape passes through as plain. Key material is the machine
 * identifier, or the public key while the identifier cannot be read, and opening has to work
 * across a change from one to the other. The two tests that exercise this fallback rely on
 * once-per-process state, so they go through ran_in_own_process instead of the ConfigHome fixture.
 */
#include "libs/zelq_common/src/password_security.hpp"

#include <set>

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/own_process.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::password_security {
namespace {

using log::Level;
using zelq_common::testing::ConfigHome;
using zelq_common::testing::LogCapture;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The sealed bytes of `plain` under 32 bytes of key material, in the current or older form.
std::vector<std::uint8_t> seal_with(std::string_view material, std::string_view plain, bool older_form) {
    // Material shorter than 32 bytes leaves the tail of the key zero, and longer material is cut,
    // so a 36-character identifier contributes its first 32 characters.
    std::array<std::uint8_t, 32> key{};
    std::copy_n(material.begin(), std::min<std::size_t>(32, material.size()), key.begin());
    // The older form keeps this zero nonce and stores neither nonce nor version byte, so one key
    // and text give the same box each time. The current form draws a random nonce and must carry
    // it in the output.
    std::array<std::uint8_t, 24> nonce{};
    if (!older_form) randombytes_buf(nonce.data(), nonce.size());
    // The box is 16 bytes longer than the text because secretbox puts its authentication tag in
    // front of the ciphertext.
    std::vector<std::uint8_t> box(plain.size() + 16);
    crypto_secretbox_easy(box.data(), bytes_of(plain).data(), plain.size(), nonce.data(), key.data());
    if (older_form) return box;
    std::vector<std::uint8_t> out{0x01};
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), box.begin(), box.end());
    return out;
}

class SealedText : public ConfigHome {};

TEST_F(SealedText, SealedFormAndLength) {
    const auto sealed = encrypt_str_or_original("a", 128);
    // One character seals to 1 version byte + 24 nonce bytes + 16 tag bytes + 1 = 42 bytes; base64
    // turns 42 into 56 characters, and the "00" prefix makes 58.
    EXPECT_EQ(sealed.size(), 58u);
    ASSERT_TRUE(sealed.starts_with("00"));
    const auto bytes = base64_decode(sealed.substr(2));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 42u);
    EXPECT_EQ((*bytes)[0], 0x01);
    EXPECT_EQ(decrypt_str_or_original(sealed).text, "a");
}

TEST_F(SealedText, TextLevelForms) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string opened;
        bool decrypted, should_store;
    };
    // A box is at least its 16-byte tag, so 15 decoded bytes cannot be sealed text and count as
    // plain, while 16 bytes look sealed even though they do not open.
    const std::string fifteen = "00" + base64_encode(std::vector<std::uint8_t>(15, 1));
    const std::string sixteen = "00" + base64_encode(std::vector<std::uint8_t>(16, 1));
    // should_store is true for non-empty plain text, which still has to be sealed. It is false for
    // the unopenable box, whose text comes back as it was. The last case has 26 base64 characters,
    // enough for 19 bytes, so it is the missing padding and not the length that makes it plain.
    const std::vector<Case> cases = {
        {"empty", "", "", false, false},
        {"plain", "00abc", "00abc", false, true},
        {"one char", "0", "0", false, true},
        {"prefix only", "00", "00", false, true},
        {"15 bytes", fifteen, fifteen, false, true},
        {"unopenable box", sixteen, sixteen, false, false},
        {"unpadded base64", "00QUJDREVGR0hJSktMTU5PUFFSUw", "00QUJDREVGR0hJSktMTU5PUFFSUw", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decrypt_str_or_original(c.text);
        EXPECT_EQ(d.text, c.opened);
        EXPECT_EQ(d.decrypted, c.decrypted);
        EXPECT_EQ(d.should_store, c.should_store);
    }
}

TEST_F(SealedText, SealingRules) {
    EXPECT_EQ(encrypt_str_or_original("", 128), "");
    // The limit counts characters, not bytes: 128 two-byte characters take 256 bytes and still
    // seal, while 129 single-byte ones give an empty result.
    const std::string c128(128, 'x'), c129(129, 'x');
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";  // 128 two-byte characters
    EXPECT_EQ(decrypt_str_or_original(encrypt_str_or_original(c128, 128)).text, c128);
    EXPECT_EQ(encrypt_str_or_original(c129, 128), "");
    EXPECT_EQ(decrypt_str_or_original(encrypt_str_or_original(wide, 128)).text, wide);

    // Input that already looks sealed is returned unchanged with an error in the log, even if it
    // could not be opened. One byte less and it is ordinary text, which gets sealed.
    const std::string sixteen = "00" + base64_encode(std::vector<std::uint8_t>(16, 1));
    const std::string fifteen = "00" + base64_encode(std::vector<std::uint8_t>(15, 1));
    LogCapture logs;
    EXPECT_EQ(encrypt_str_or_original(sixteen, 128), sixteen);
    EXPECT_TRUE(logs.contains(Level::Error, kLogTarget, "Duplicate encryption!"));
    EXPECT_TRUE(looks_sealed(encrypt_str_or_original(fifteen, 128)));
}

TEST_F(SealedText, FreshNonceButUnchangedSecretsKeepTheirText) {
    const auto a = encrypt_str_or_original("pin", 128);
    const auto b = encrypt_str_or_original("pin", 128);
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt_str_or_original(b).text, "pin");
    // A fresh nonce changes the sealed text on each call, so the stored text is reused when it
    // opens to the same secret; otherwise every save would look like a change.
    EXPECT_EQ(encrypt_unless_unchanged("pin", a), a);
    const auto changed = encrypt_unless_unchanged("nip", a);
    EXPECT_NE(changed, a);
    EXPECT_EQ(decrypt_str_or_original(changed).text, "nip");
    EXPECT_EQ(encrypt_unless_unchanged("", a), "");
}

TEST_F(SealedText, OlderFormAndFallbackFromABadCurrentBox) {
    const auto older = seal_with(zelq_common::testing::kTestMachineUid, "legacy", true);
    EXPECT_EQ(decrypt_str_or_original("00" + base64_encode(older)).text, "legacy");

    // An older-form box that happens to start with 0x01 and is long enough to look current.
    std::string plain(40, 'q');
    // The first byte of an older box belongs to the authentication tag, so about one text in 256
    // gives 0x01. The box is deterministic, which is why the text has to vary: i = 27 gives a
    // start of "bba". The break comes before the text is altered, so plain still matches box
    // afterwards.
    std::vector<std::uint8_t> box;
    for (int i = 0; i < 100000; ++i) {
        box = seal_with(zelq_common::testing::kTestMachineUid, plain, true);
        if (box[0] == 0x01) break;
        plain[0] = static_cast<char>('a' + i % 26);
        plain[1] = static_cast<char>('a' + (i / 26) % 26);
        plain[2] = static_cast<char>('a' + (i / 676) % 26);
    }
    ASSERT_EQ(box[0], 0x01);
    // The box has 40 + 16 = 56 bytes, more than the 41 of the smallest current form, so it is a
    // candidate for both forms and opens only as the older one.
    auto opened = symmetric_crypt(box, false);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
}

TEST_F(SealedText, InvalidUtf8IsReplaced) {
    // The literal is split because "\xffb" would be read as one longer hex escape. Sealing the raw
    // bytes with symmetric_crypt leaves the replacement by U+FFFD to the opening side.
    const std::string plain = "a\xff" "b";
    auto sealed = symmetric_crypt(bytes_of(plain), true);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(decrypt_str_or_original("00" + base64_encode(*sealed)).text, "a\xEF\xBF\xBD" "b");
}

TEST(SealedTextKeys, PublicKeySealedTextOpensOnceTheIdentifierIsBack) {
    // The machine identifier's retries and the failure count are once per process.
    if (zelq_common::testing::ran_in_own_process()) return;
    platform::testing::TempDir home;
    auto p = platform::paths();
    p.home = home.path();
    platform::set_paths(p);
    const std::string uid = "A1B2C3D4-0000-1111-2222-333344445555";
    platform::testing::FakeNetworkInterfaces interfaces(zelq_common::testing::test_interfaces());
    platform::testing::FakeMachineUid reader({std::unexpected(std::string("no ioreg"))});
    platform::testing::FakeSleeper sleeper;
    // Goes through the start-up retries while the reader fails; the fake sleeper stands in for the
    // real waits.
    read_machine_uid_with_retries(sleeper);

    LogCapture logs;
    const auto pair = config::get_key_pair();
    const auto sealed = encrypt_str_or_original("secret", 128);
    EXPECT_TRUE(logs.contains(Level::Error, "zelq_common", "Failed to get machine uid: no ioreg"));
    const auto material = std::string_view(reinterpret_cast<const char*>(pair.public_key.data()), 32);
    EXPECT_EQ(std::string(get_uuid().view()), material);
    // The cached public key equals the key material: one attempt only, and it opens.
    EXPECT_EQ(decrypt_str_or_original(sealed).text, "secret");

    // Polls until the config returns a public key, but gives up after 2000 rounds of 1 ms so that
    // a missing key cannot hang the test.
    for (int i = 0; i < 2000 && config::get_config().key_pair.public_key.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reader.script({uid});
    // The fallback is not permanent: once the reader succeeds, the identifier replaces the public
    // key as key material, and text sealed earlier must still open.
    EXPECT_EQ(std::string(get_uuid().view()), uid);
    EXPECT_EQ(decrypt_str_or_original(sealed).text, "secret");  // through the second key
}

TEST(SealedTextKeys, FailureLogIsLimitedToThirtyLines) {
    // The machine identifier's retries and the failure count are once per process.
    if (zelq_common::testing::ran_in_own_process()) return;
    platform::testing::TempDir home;
    auto p = platform::paths();
    p.home = home.path();
    platform::set_paths(p);
    platform::testing::FakeNetworkInterfaces interfaces(zelq_common::testing::test_interfaces());
    platform::testing::FakeMachineUid reader({std::unexpected(std::string("gone"))});
    platform::testing::FakeSleeper sleeper;
    read_machine_uid_with_retries(sleeper);
    // Capturing starts after the retries, so the 30 lines counted below come from the 40 direct
    // calls alone.
    LogCapture logs;
    for (int i = 0; i < 40; ++i) get_uuid();
    EXPECT_EQ(logs.count(Level::Error, "zelq_common", "Failed to get machine uid: gone"), 30u);
    // Keeps the temporary home and the fakes alive until the config has its public key, or the
    // rounds run out.
    for (int i = 0; i < 2000 && config::get_config().key_pair.public_key.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class TemporaryPassword : public ConfigHome {};

TEST_F(TemporaryPassword, LengthAndAlphabetFollowTheOptions) {
    struct Case {
        std::string length;
        std::size_t expected;
    };
    // The option is matched as exact text, not parsed as a number: "08" and " 8" fall back to 6,
    // and "12" is not clamped to 10.
    for (const auto& c : {Case{"8", 8}, Case{"10", 10}, Case{"6", 6}, Case{"", 6}, Case{"08", 6}, Case{" 8", 6},
                          Case{"12", 6}}) {
        config::set_option("temporary-password-length", c.length);
        EXPECT_EQ(generate_temporary_password().size(), c.expected) << "'" << c.length << "'";
    }
    config::set_option("temporary-password-length", "10");
    config::set_option("allow-numeric-one-time-password", "Y");
    for (int i = 0; i < 50; ++i)
        for (char ch : generate_temporary_password()) EXPECT_TRUE(ch >= '0' && ch <= '9');
    // Only an exact "Y" restricts passwords to digits; a lower-case "y" or an empty value leaves
    // the general alphabet in use.
    for (std::string flag : {"y", ""}) {
        config::set_option("allow-numeric-one-time-password", flag);
        for (int i = 0; i < 50; ++i)
            for (char ch : generate_temporary_password()) EXPECT_EQ(config::kSaltAlphabet.find(ch) != std::string::npos, true);
    }
}

TEST_F(TemporaryPassword, KeptUntilUpdated) {
    const auto first = temporary_password();
    EXPECT_EQ(temporary_password(), first);
    std::set<std::string> seen{first};
    for (int i = 0; i < 5; ++i) {
        update_temporary_password();
        seen.insert(temporary_password());
    }
    // Two random passwords may coincide, so five updates are only required to produce some second
    // value, not six different ones.
    EXPECT_GT(seen.size(), 1u);
    EXPECT_EQ(temporary_password(), temporary_password());
}

}  // namespace
}  // namespace zelq_common::password_security
