/*
 * Checks how the permanent password is hashed, sealed, validated and stored, and how it works
 * together with the salt, the preset password and the trusted devices. A stored hash has two
 * layers: an inner "00" text with the Base64 of the hash, sealed and wrapped again as "01" plus
 * Base64. The helpers build such storages, damaged ones and ones that cannot be opened here, and
 * the tests feed them to the storage functions directly or through the shared record. Since hash
 * and salt belong together, many cases turn on whether one may exist or change without the other.
 */
#include "libs/zelq_common/src/config/permanent_password.hpp"

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::config {
namespace {

namespace pp = permanent_password;
namespace ps = password_security;
using log::Level;
using zelq_common::testing::ConfigHome;
using zelq_common::testing::LogCapture;
using zelq_common::testing::WriteProbe;

// A view and not a copy: the text has to outlive the span, which holds when both are used in one
// expression.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "01" + Base64 of the sealed inner text.
std::string hash_storage_of(std::string_view inner) { return "01" + ps::base64_encode(*ps::symmetric_crypt(bytes_of(inner), true)); }
// For a 32-byte hash this is 46 characters: the 2 of the prefix and 44 of Base64.
std::string inner_of(const pp::Hash& h) { return "00" + ps::base64_encode(h); }
// A storage sealed under another machine's key.
std::string foreign_storage() { return "01" + ps::base64_encode(std::vector<std::uint8_t>(87, 1)); }

class PermanentPassword : public ConfigHome {};

TEST_F(PermanentPassword, HashIsSha256OfPasswordThenSalt) {
    const auto h = pp::hash("pass", "salt");
    // A fixed digest pins the order of the two parts. Hashing the salt first would still agree
    // with itself but no longer match hashes already stored.
    EXPECT_EQ(ps::base64_encode(h), "yLJQW3aSar3HM1I8qp9DkUL2aqcpOnuqrArtQaGR7vY=");  // sha256sum of "passsalt"
}

TEST_F(PermanentPassword, StorageForms) {
    const auto h = pp::hash("pw", "s");
    const auto current = hash_storage_of(inner_of(h));
    // Opens correctly, but holds 31 bytes where a hash has 32.
    const auto not_a_hash = hash_storage_of("00" + ps::base64_encode(std::vector<std::uint8_t>(31, 2)));
    const auto sealed_plain = ps::encrypt_str_or_original("plain pw", 128);
    const auto sealed_elsewhere = "00" + ps::base64_encode(std::vector<std::uint8_t>(40, 3));
    struct Case {
        std::string_view name;
        std::string storage;
        bool has_salt;
        bool is_hash;
        bool valid;
        std::string_view log;  // empty: none
    };
    // Being a hash and being valid are separate answers. A good hash without a salt is not valid,
    // while an "01" storage that cannot be opened here is accepted although no hash can be read
    // from it. "00" alone does not make a text sealed: "00abc" passes as a plain password, but a
    // "00" storage of 40 foreign bytes is rejected.
    const std::vector<Case> cases = {
        {"empty", "", true, false, false, ""},
        {"hash with salt", current, true, true, true, ""},
        {"hash without salt", current, false, true, false, ""},
        {"opens but no hash", not_a_hash, true, false, false,
         "Permanent password storage looks current but cannot be decoded as a hash"},
        {"hash storage of another machine", foreign_storage(), true, false, true, ""},
        {"sealed plain", sealed_plain, false, false, true, ""},
        {"sealed elsewhere", sealed_elsewhere, true, false, false,
         "Permanent password storage looks encrypted but cannot be decrypted"},
        {"plain", "hunter2", false, false, true, ""},
        {"plain starting 00", "00abc", false, false, true, ""},
        {"single byte", "0", false, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pp::hash_from_storage(c.storage).has_value(), c.is_hash);
        // Starts after the hash_from_storage() call, so the log checked below comes from
        // is_valid_storage() alone.
        LogCapture logs;
        EXPECT_EQ(pp::is_valid_storage(c.storage, c.has_salt), c.valid);
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains(Level::Error, pp::kLogTarget, c.log));
        }
    }
    EXPECT_EQ(pp::hash_from_storage(current), h);
    // The 2 characters of the prefix and 116 of Base64, which is what 87 bytes take.
    // foreign_storage() uses the same size.
    EXPECT_EQ(current.size(), 118u);
}

TEST_F(PermanentPassword, Validation) {
    const auto current = hash_storage_of(inner_of(pp::hash("pw", "s")));
    const auto not_a_hash = hash_storage_of("plain inner");
    struct Case {
        std::string_view name;
        std::string password, salt;
        std::optional<std::string> error;  // none: success
        std::string after;
    };
    // Validation also rewrites: a sealed plain password is replaced by its opened text, while hash
    // storages stay sealed as they are. For rows with an error the last column is not compared.
    const std::vector<Case> cases = {
        {"empty", "", "", std::nullopt, ""},
        {"sealed plain opens", ps::encrypt_str_or_original("opened", 128), "", std::nullopt, "opened"},
        {"00 plain", "00abc", "", std::nullopt, "00abc"},
        {"00 sealed elsewhere", "00" + ps::base64_encode(std::vector<std::uint8_t>(40, 3)), "",
         "Invalid permanent password encrypted hash storage", ""},
        {"hash without salt", current, "", "Permanent password hash storage requires a non-empty salt", ""},
        {"hash with salt", current, "s", std::nullopt, current},
        {"opens to no hash", not_a_hash, "s", "Invalid permanent password encrypted hash storage", ""},
        {"01 of another machine", foreign_storage(), "s", std::nullopt, foreign_storage()},
        {"plain", "pw", "", std::nullopt, "pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.password = c.password;
        config.salt = c.salt;
        auto result = validate_permanent_password_storage(config);
        if (c.error) {
            // Has to end the test if there is no error, because the next line reads it.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), *c.error);
        } else {
            EXPECT_TRUE(result);
            EXPECT_EQ(config.password, c.after);
        }
    }
}

// Setting a password resets the trusted devices to a sealed empty list, even if the password is
// the same as before.
TEST_F(PermanentPassword, SettingAPasswordStoresAFreshHashAndClearsTrustedDevices) {
    auto c2 = get_config2();
    c2.trusted_devices = "something";
    set_config2(c2);
    ASSERT_TRUE(set_permanent_password("correct horse"));
    const auto [storage, salt] = get_permanent_password_storage();
    EXPECT_EQ(storage.size(), 118u);
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_EQ(pp::hash_from_storage(storage), pp::hash("correct horse", salt));
    EXPECT_EQ(ps::decrypt_str_or_original(get_config2().trusted_devices).text, "[]");
    EXPECT_EQ(string_at(document(""), "password"), storage);  // written as it is

    // Puts a new value in place, so the second call has something to clear.
    set_config2([] { auto c = get_config2(); c.trusted_devices = "again"; return c; }());
    ASSERT_TRUE(set_permanent_password("correct horse"));
    // The same password and salt give a different storage, because sealing does not repeat its
    // output. Compare the opened hashes, not the storages.
    EXPECT_NE(get_permanent_password_storage().first, storage);
    EXPECT_EQ(get_permanent_password_storage().second, salt);
    EXPECT_EQ(ps::decrypt_str_or_original(get_config2().trusted_devices).text, "[]");
    EXPECT_TRUE(has_permanent_password());
    EXPECT_FALSE(uses_preset_password());
}

TEST_F(PermanentPassword, EmptyPasswordWhenNoneIsStoredChangesNothing) {
    set_config2([] { auto c = get_config2(); c.trusted_devices = "kept"; return c; }());
    // Loads the record before the probe is placed, so that nothing done on first access counts as
    // a write.
    get_config();
    WriteProbe probe(path(""));
    // Succeeds without doing anything, so the trusted devices are kept as well.
    EXPECT_TRUE(set_permanent_password(""));
    EXPECT_FALSE(probe.written());
    EXPECT_EQ(get_config2().trusted_devices, "kept");
}

TEST_F(PermanentPassword, ChangingDisabledRefuses) {
    LOCKED_SETTINGS->insert("disable-change-permanent-password", "Y");
    // The refusal is reported to the caller, and no password is stored.
    EXPECT_FALSE(set_permanent_password("x"));
    EXPECT_EQ(get_permanent_password_storage().first, "");
}

TEST_F(PermanentPassword, PlainPresetInUseUntilAPasswordIsStored) {
    PRESET_PASSWORD_SETTINGS->insert("password", "preset-pw");
    EXPECT_TRUE(has_preset_password());
    EXPECT_TRUE(uses_preset_password());
    EXPECT_TRUE(has_permanent_password());
    get_config();
    WriteProbe probe(path(""));
    // With nothing stored, a password equal to the preset already applies, so the call succeeds
    // without a write.
    EXPECT_TRUE(set_permanent_password("preset-pw"));
    EXPECT_FALSE(probe.written());
    EXPECT_EQ(get_permanent_password_storage().first, "");

    // Once a password is stored, the preset no longer gets this shortcut and its text is hashed
    // like any other. From then on it does not count as the preset in use.
    ASSERT_TRUE(set_permanent_password("other"));
    ASSERT_TRUE(set_permanent_password("preset-pw"));  // now stored like any other password
    const auto [storage, salt] = get_permanent_password_storage();
    EXPECT_EQ(pp::hash_from_storage(storage), pp::hash("preset-pw", salt));
    EXPECT_FALSE(uses_preset_password());
}

TEST_F(PermanentPassword, HashedPreset) {
    struct Case {
        std::string_view name;
        std::string preset;
        bool exists;
    };
    // With a preset salt in place, the preset has to be the unsealed inner form: "00" and the
    // Base64 of 32 bytes. A text that does not decode that way counts as no preset at all.
    const std::vector<Case> cases = {
        {"valid", inner_of(pp::hash("hp", "preset-salt")), true},
        {"31 bytes", "00" + ps::base64_encode(std::vector<std::uint8_t>(31, 1)), false},
        {"no prefix", ps::base64_encode(pp::hash("hp", "preset-salt")), false},
    };
    PRESET_PASSWORD_SETTINGS->insert("salt", "preset-salt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PRESET_PASSWORD_SETTINGS->insert("password", c.preset);
        EXPECT_EQ(has_preset_password(), c.exists);
    }
    // The loop ended on an unusable preset, so the valid one is put back.
    PRESET_PASSWORD_SETTINGS->insert("password", inner_of(pp::hash("hp", "preset-salt")));
    get_config();
    WriteProbe probe(path(""));
    EXPECT_TRUE(set_permanent_password("hp"));  // equals the preset: nothing stored
    EXPECT_FALSE(probe.written());
    EXPECT_TRUE(set_permanent_password("not hp"));
    EXPECT_TRUE(probe.written());
}

TEST_F(PermanentPassword, SaltRules) {
    const auto salt = get_salt();
    EXPECT_EQ(salt.size(), 32u);
    // The generated salt avoids characters that are easily mistaken for one another.
    EXPECT_EQ(salt.find_first_of("01lo"), std::string::npos);
    EXPECT_EQ(get_salt(), salt);
    // The first read creates the salt and also saves it; a salt kept in memory alone would be lost
    // with the process, and so would its tie to a hash.
    EXPECT_EQ(Config::load().salt, salt);

    WriteProbe probe(path(""));
    set_salt(salt);
    EXPECT_FALSE(probe.written());

    ASSERT_TRUE(set_permanent_password("pw"));
    LogCapture logs;
    // The stored hash was made with the present salt. Under another one the right password would
    // no longer match.
    set_salt("another-salt");
    EXPECT_TRUE(logs.contains(Level::Error, kLogTarget, "Refusing to set salt because permanent password is hashed"));
    EXPECT_EQ(get_salt(), salt);

    // A plain password does not depend on the salt.
    auto c = get_config();
    c.password = "plain";
    set_config(c);
    set_salt("another-salt");
    EXPECT_EQ(get_salt(), "another-salt");
}

TEST_F(PermanentPassword, SaltMissingUnderAHashIsSetWithAWarning) {
    auto c = get_config();
    // Hashed with an empty salt, so a salt generated later does not belong to this hash.
    // get_salt() still creates and saves one, but warns about it.
    c.password = hash_storage_of(inner_of(pp::hash("pw", "")));
    set_config(c);
    LogCapture logs;
    const auto salt = get_salt();
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget, "Salt is empty but permanent password is hashed and salt is empty"));
    EXPECT_EQ(Config::load().salt, salt);
}

// The file gets an empty password and an empty salt, while the record in memory is not corrected.
// The two therefore differ after this store.
TEST_F(PermanentPassword, StoreClearsAnInvalidStorage) {
    auto c = get_config();
    c.password = hash_storage_of("no hash inside");
    c.salt = "s";
    LogCapture logs;
    set_config(c);
    EXPECT_TRUE(logs.contains(Level::Error, kLogTarget,
                              "Clearing invalid permanent password storage before storing config: "
                              "Invalid permanent password encrypted hash storage"));
    const auto doc = document("");
    EXPECT_EQ(string_at(doc, "password"), "");
    EXPECT_EQ(string_at(doc, "salt"), "");
    EXPECT_EQ(get_config().password, c.password);  // memory keeps what was set
}

// A hash storage that cannot be opened right now (here: sealed under another key) is written
// back unchanged, never sealed again as if it were a plain password.
TEST_F(PermanentPassword, UnopenableHashStorageIsWrittenBackUnchanged) {
    auto c = get_config();
    c.password = foreign_storage();
    c.salt = "s";
    set_config(c);
    // foreign_storage() is built from fixed bytes and gives the same text on each call, so this
    // compares the file with exactly what was set.
    EXPECT_EQ(string_at(document(""), "password"), foreign_storage());
}

}  // namespace
}  // namespace zelq_common::config

namespace zelq_common::config {
namespace {

TEST_F(PermanentPassword, ConcurrentFirstSaltReadsAllGetTheStoredSalt) {
    // Loads the record first, so the threads compete only for creating the salt.
    get_config();
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so the results need no lock. The index is captured by value because the loop goes
    // on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = get_salt(); });
    for (auto& t : threads) t.join();
    // Had two threads each created a salt, one would have returned a text that the other then
    // replaced. The results must agree with each other and with the file.
    for (const auto& salt : seen) EXPECT_EQ(salt, seen[0]);
    EXPECT_EQ(Config::load().salt, seen[0]);
}

}  // namespace
}  // namespace zelq_common::config
