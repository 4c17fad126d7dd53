/*
 * Drives the two stored config records through their getters and setters and then inspects the
 * TOML left on disk. A test usually seeds a file with put_file, lets a getter load it, and reads
 * the result back with document and string_at. Sealed values are opened before they are compared
 * with plain text, while comparisons of the sealed strings themselves show whether a store kept
 * the old text or sealed again. LogCapture and WriteProbe cover what the return values cannot
 * show: messages and file writes. The last test runs in child processes, so its second reader can
 * know the values from disk alone.
 */
#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::config {
namespace {

using log::Level;
using zelq_common::testing::ConfigHome;
using zelq_common::testing::LogCapture;
using zelq_common::testing::run_in_child;
using zelq_common::testing::WriteProbe;

class ConfigRecord : public ConfigHome {};

// Nothing is seeded, so the first get_config has to generate the id and store it. The number
// depends on the network interfaces: with a lone all-zero address,
// NoIdCanBeGeneratedLeavesTheFileUnwritten gets no id at all.
TEST_F(ConfigRecord, NewDeviceGetsAnIdStoredOnlySealed) {
    LogCapture logs;
    EXPECT_EQ(get_config().id, "59000294");
    EXPECT_EQ(logs.count(Level::Warn, kLogTarget, "ID is invalid, generating new one"), 1u);
    const auto doc = document("");
    // The plain key must be absent, because the id goes to disk under enc_id in sealed form.
    EXPECT_EQ(doc.find("id"), nullptr);
    const auto enc_id = string_at(doc, "enc_id");
    EXPECT_TRUE(password_security::looks_sealed(enc_id));
    EXPECT_EQ(password_security::decrypt_str_or_original(enc_id).text, "59000294");
}

// A valid plain id is taken over rather than regenerated, and loading alone is enough to move it
// from id to enc_id; no setter is called.
TEST_F(ConfigRecord, PlainIdIsKeptAndRewrittenSealed) {
    put_file("", "id = \"123456789\"\n");
    EXPECT_EQ(get_config().id, "123456789");
    const auto doc = document("");
    EXPECT_EQ(doc.find("id"), nullptr);
    EXPECT_EQ(password_security::decrypt_str_or_original(string_at(doc, "enc_id")).text, "123456789");
}

TEST_F(ConfigRecord, IdSealedOnAnotherMachineIsReplaced) {
    // Sealed text that cannot open here: another machine's box.
    const std::string foreign = "00" + password_security::base64_encode(std::vector<std::uint8_t>(60, 7));
    // The file carries both forms. The plain 777 must not serve as a fallback when enc_id fails to
    // open: the result is the generated id.
    put_file("", fmt::format("id = \"777\"\nenc_id = \"{}\"\n", foreign));
    LogCapture logs;
    EXPECT_EQ(get_config().id, "59000294");
    EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget, "ID is invalid, generating new one"));
}

TEST_F(ConfigRecord, NoIdCanBeGeneratedLeavesTheFileUnwritten) {
    // For the life of this object the one interface has an all-zero address, which cannot yield an
    // id.
    platform::testing::FakeNetworkInterfaces none(std::vector<platform::NetworkInterface>{{"lo", {0, 0, 0, 0, 0, 0}}});
    LogCapture logs;
    EXPECT_EQ(get_config().id, "");
    // A single get_config call logs the error three times. The count is taken before get_id below,
    // so anything that call logs does not matter here.
    EXPECT_EQ(logs.count(Level::Error, kLogTarget, "Failed to generate new id"), 3u);
    EXPECT_FALSE(file("").has_value());
    EXPECT_EQ(get_id(), "");
}

TEST_F(ConfigRecord, StoringTheSameRecordKeepsSealedTexts) {
    Config c = get_config();
    c.enc_id = string_at(document(""), "enc_id");  // as a loaded record holds it
    c.password = "plain-secret";
    ASSERT_TRUE(set_config(c));
    const auto first = document("");
    EXPECT_TRUE(password_security::looks_sealed(string_at(first, "password")));
    EXPECT_EQ(get_config().password, "plain-secret");

    c.key_confirmed = true;  // another change forces a store with the same id and password
    ASSERT_TRUE(set_config(c));
    const auto second = document("");
    // Sealing the same plain text again gives a different string, as the ASSERT_NE in
    // StoreKeepsTheSealedTextsOfAFileChangedMeanwhile requires. Equal strings therefore mean the
    // stored text was reused, not sealed anew.
    EXPECT_EQ(string_at(second, "enc_id"), string_at(first, "enc_id"));
    EXPECT_EQ(string_at(second, "password"), string_at(first, "password"));
}

TEST_F(ConfigRecord, SetConfigWritesOnlyOnChangeAndInvalidatesAStaleKeyPair) {
    const KeyPair cached = get_key_pair();
    // The key pair reaches the file some time after get_key_pair returns. Waiting first makes the
    // record copied below hold the stored pair, and keeps a late write from setting off the probe.
    wait_for_stored_key_pair();
    Config c = get_config();
    WriteProbe probe(path(""));
    // An unchanged record returns false and leaves the file alone, so callers can tell a store
    // from a no-op.
    EXPECT_FALSE(set_config(c));
    EXPECT_FALSE(probe.written());

    // The same pair keeps the cache.
    c.key_confirmed = true;
    LogCapture logs;
    EXPECT_TRUE(set_config(c));
    EXPECT_TRUE(probe.written());
    EXPECT_FALSE(logs.contains(Level::Info, kLogTarget, "key pair cache invalidated"));

    // Another pair empties it; the next read comes from the stored file.
    KeyPair other{SecretBytes(std::string(64, 'k')), std::vector<std::uint8_t>(32, 9)};
    c.key_pair = other;
    EXPECT_TRUE(set_config(c));
    EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, "key pair cache invalidated"));
    // The cache was emptied, so this read must give the pair just stored and not the one from the
    // start of the test.
    EXPECT_EQ(get_key_pair(), other);
    EXPECT_NE(get_key_pair(), cached);
}

TEST_F(ConfigRecord, TraceOfALoadedRecordHidesSecrets) {
    // The secret half is 64 bytes of 0x5a, which is 90 in decimal. A trace that printed the key as
    // a list of numbers would contain "90, 90", the text searched for below.
    KeyPair pair{SecretBytes(std::string(64, '\x5a')), std::vector<std::uint8_t>(32, 1)};
    Config c;
    c.password = "hunter2-password";
    c.salt = "salty";
    c.key_pair = pair;
    c.store();
    // Capturing starts after the store, so the single record expected below belongs to the load.
    LogCapture logs;
    const auto loaded = Config::load();
    EXPECT_EQ(loaded.key_pair, pair);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Trace);
    EXPECT_NE(records[0].message.find("salt: \"salty\""), std::string::npos);
    EXPECT_EQ(records[0].message.find("90, 90"), std::string::npos);  // the secret key bytes
    // Searching for an empty string would succeed at position 0, so this check also fails if the
    // password was lost on the way through the file.
    EXPECT_EQ(records[0].message.find(loaded.password), std::string::npos);
}

TEST_F(ConfigRecord, KeyPairOutOfRangeFailsTheWholeFile) {
    // A byte ends at 255, so 256 is out of range. The salt beside it is well formed but is dropped
    // too, since one bad field makes load return the default record.
    put_file("", "salt = \"s\"\nkey_pair = [[256], []]\n");
    LogCapture logs;
    EXPECT_EQ(Config::load().salt, "");
    EXPECT_EQ(logs.count_containing("Bad TOML data"), 1u);
}

class Config2Record : public ConfigHome {};

TEST_F(Config2Record, PlainPinIsSealedAtFirstUse) {
    // The socks table has no username. It reads as an empty string and is written back as an
    // explicit empty key.
    put_file("2", "unlock_pin = \"1234\"\n[socks]\nproxy = \"socks5://h:1\"\npassword = \"pw\"\n");
    const auto c = get_config2();
    EXPECT_EQ(c.unlock_pin, "1234");
    ASSERT_TRUE(c.socks);
    EXPECT_EQ(*c.socks, (Socks5Server{"socks5://h:1", "", "pw"}));
    const auto doc = document("2");
    EXPECT_EQ(password_security::decrypt_str_or_original(string_at(doc, "unlock_pin")).text, "1234");
    const auto* socks = doc.find("socks")->get<record_fields::Table>();
    ASSERT_NE(socks, nullptr);
    EXPECT_EQ(string_at(*socks, "proxy"), "socks5://h:1");
    EXPECT_EQ(string_at(*socks, "username"), "");
    EXPECT_TRUE(password_security::looks_sealed(string_at(*socks, "password")));
}

TEST_F(Config2Record, SamePinTwiceKeepsTheSealedText) {
    set_unlock_pin("4321");
    const auto first = string_at(document("2"), "unlock_pin");
    // Changing an unrelated field rewrites the file while memory holds the plain pin. The sealed
    // text must survive that, or unrelated changes would alter it too.
    set_nat_type(2);
    EXPECT_EQ(string_at(document("2"), "unlock_pin"), first);
}

// A store keeps the sealed texts that the file holds now, also when another process wrote
// them since this one's last store.
TEST_F(Config2Record, StoreKeepsTheSealedTextsOfAFileChangedMeanwhile) {
    Config2 c = get_config2();
    c.unlock_pin = "4321";
    c.socks = Socks5Server{"socks5://h:1", "u", "pw"};
    set_config2(c);
    auto sealed_of = [](std::string_view plain) { return password_security::encrypt_str_or_original(plain, 128); };
    const auto other_pin = sealed_of("4321");
    const auto other_password = sealed_of("pw");
    // The test proves something only if the two sealings of "4321" differ; otherwise keeping
    // either text would look the same.
    ASSERT_NE(other_pin, string_at(document("2"), "unlock_pin"));
    put_file("2", fmt::format("unlock_pin = \"{}\"\n[socks]\nproxy = \"socks5://h:1\"\npassword = \"{}\"\n", other_pin,
                              other_password));
    // This store starts from the record in memory, whose plain pin and password match those now in
    // the file. The file's sealings must win over the ones this process wrote earlier.
    set_nat_type(2);
    const auto doc = document("2");
    EXPECT_EQ(string_at(doc, "unlock_pin"), other_pin);
    EXPECT_EQ(string_at(*doc.find("socks")->get<record_fields::Table>(), "password"), other_password);
    EXPECT_EQ(Config2::load().nat_type, 2);
}

TEST_F(Config2Record, SocksTableOnlyWhenPresent) {
    // Storing an option creates the file, but an unset socks stays out of it instead of becoming
    // an empty table.
    set_option("k", "v");
    EXPECT_EQ(document("2").find("socks"), nullptr);
    EXPECT_NE(document("2").find("options"), nullptr);
    EXPECT_FALSE(Config2::load().socks);
}

TEST_F(Config2Record, SetConfig2ComparesEveryField) {
    Config2 c = get_config2();
    WriteProbe probe(path("2"));
    EXPECT_FALSE(set_config2(c));
    EXPECT_FALSE(probe.written());
    // One new map entry is enough to make the record differ, so the comparison has to reach into
    // options as well as the plain values.
    c.options["allow-x"] = "Y";
    EXPECT_TRUE(set_config2(c));
    EXPECT_TRUE(probe.written());
    EXPECT_EQ(Config2::load().options.at("allow-x"), "Y");
}

TEST_F(Config2Record, WrongTypeFallsBackToTheDefaultRecord) {
    // nat_type is a string where a number is expected. The valid rendezvous_server is lost with
    // it, because the record is not loaded field by field.
    put_file("2", "rendezvous_server = \"a:1\"\nnat_type = \"1\"\n");
    LogCapture logs;
    EXPECT_EQ(get_config2().rendezvous_server, "");
    EXPECT_TRUE(logs.contains(Level::Error, kLogTarget,
                              fmt::format("Failed to load config '{}': Bad TOML data", path("2"))));
}

// A fresh process with an empty home creates both files on its first store and reads them
// back unchanged in the next start.
TEST(ConfigRestart, FirstStoreCreatesBothFilesAndTheNextStartReadsThemBack) {
    platform::testing::TempDir home;
    auto p = platform::paths();
    p.home = home.path();
    platform::set_paths(p);
    detail::start_afresh();  // the children start from this home, whatever earlier tests loaded
    const std::string dir = home.path() + "/Library/Preferences/com.tovelin.Quorvane/";

    // The lambda's return value is what run_in_child is compared on: 1 means the password was
    // refused, 2 that the key pair never arrived in the stored record.
    ASSERT_EQ(run_in_child([] {
                  set_option("allow-auto-update", "Y");
                  set_option("a.b", "dotted \"key\"");
                  set_socks(Socks5Server{"http://proxy:3128", "user", "secret"});
                  set_unlock_pin("2468");
                  set_serial(5);
                  set_key_confirmed(true);
                  if (!set_permanent_password("correct horse")) return 1;
                  const auto pair = get_key_pair();
                  // The pair is stored in the background, so the child polls up to 2000 times with
                  // 1 ms sleeps before it compares. Returning at once could end the process before
                  // the pair is written.
                  for (int i = 0; i < 2000 && get_config().key_pair.public_key.empty(); ++i)
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  return get_config().key_pair == pair ? 0 : 2;
              }),
              0);
    const auto main_text = zelq_common::testing::read_text(dir + "Quorvane.toml");
    const auto second_text = zelq_common::testing::read_text(dir + "Quorvane2.toml");
    ASSERT_TRUE(main_text && second_text);
    // Plain values first in declared order, then the tables.
    EXPECT_LT(main_text->find("enc_id = "), main_text->find("password = "));
    EXPECT_LT(main_text->find("salt = "), main_text->find("key_pair = [\n    ["));
    EXPECT_LT(main_text->find("key_confirmed = true"), main_text->find("[keys_confirmed]"));
    // The leading line break keeps this search from matching the tail of "enc_id = ".
    EXPECT_EQ(main_text->find("\nid = "), std::string::npos);
    // Position 0 means the file opens with exactly these lines in this order. The "00" is how a
    // sealed text begins.
    EXPECT_EQ(second_text->find("rendezvous_server = \"\"\nnat_type = 0\nserial = 5\nunlock_pin = \"00"), 0u);
    EXPECT_LT(second_text->find("trusted_devices = \"00"), second_text->find("[socks]\nproxy = \"http://proxy:3128\"\n"
                                                                             "username = \"user\"\npassword = \"00"));
    // The key a.b must be quoted, because TOML reads a bare dot as nesting. It precedes
    // allow-auto-update since '.' sorts before 'l'.
    EXPECT_LT(second_text->find("[socks]"), second_text->find("[options]\n\"a.b\" = \"dotted \\\"key\\\"\"\n"
                                                              "allow-auto-update = \"Y\"\n"));

    // A second process has none of the first one's memory, so these values can come only from the
    // two files.
    EXPECT_EQ(run_in_child([&] {
                  const auto c = get_config();
                  const auto c2 = get_config2();
                  const bool same = c2.options.at("a.b") == "dotted \"key\"" && c2.serial == 5 &&
                                    c2.unlock_pin == "2468" && c2.socks == Socks5Server{"http://proxy:3128", "user", "secret"} &&
                                    c.key_confirmed && c.key_pair.is_valid() && !c.id.empty() && has_permanent_password();
                  return same ? 0 : 3;
              }),
              0);
    // Reading them back stored nothing: both files are byte for byte as they were.
    EXPECT_EQ(zelq_common::testing::read_text(dir + "Quorvane.toml"), main_text);
    EXPECT_EQ(zelq_common::testing::read_text(dir + "Quorvane2.toml"), second_text);
}

}  // namespace
}  // namespace zelq_common::config
