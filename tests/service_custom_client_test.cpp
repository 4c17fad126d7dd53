// The signed custom client configuration: verification and routing into the settings maps.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/platform/testing/fake_processes.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "src/common/custom_client.hpp"
#include "tests/service_signing.hpp"

namespace {

namespace config = zelq_common::config;
using service_testing::TestSigningKey;
using zelq_common::log::Level;

// The log target under which the expected messages are counted.
constexpr std::string_view kTarget = "libquorvane::common";

// Returns a copy, so a map can be compared as a whole with its expected contents.
config::StringMap contents(const config::SettingsMap& map) { return map.get(); }

// Each test signs a document with its own key and hands over the matching public key, so apply()
// gets past verification and what is seen afterwards is the effect of the content. The settings
// maps are shared by the process, which is why the constructor resets them.
class CustomClientTest : public ::testing::Test {
protected:
    // The settings maps and the name as a process starts, whatever an earlier test applied.
    CustomClientTest() { config::detail::start_afresh(); }

    void apply(std::string_view document) { common::decode_custom_client_config(key.sign(document), key.public_key()); }

    TestSigningKey key;
    zelq_common::testing::LogCapture logs;
};

TEST_F(CustomClientTest, NameAndTopLevelValues) {
    // "count" and "list" are not strings; they are skipped without a log line, and the strings
    // beside them still arrive.
    apply(R"({"app-name": "Acme Desk", "password": "p4ss", "salt": "s4lt", "count": 5, "list": ["x"]})");
    EXPECT_EQ(config::APP_NAME->get(), "Acme Desk");
    EXPECT_EQ(contents(*config::PRESET_PASSWORD_SETTINGS), (config::StringMap{{"password", "p4ss"}, {"salt", "s4lt"}}));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(CustomClientTest, RoutesSettingsByTheKeyTables) {
    struct Case {
        const char* document;
        // The expected contents of the four maps after this one document. `preset` is compared
        // with LOCKED_SETTINGS.
        config::StringMap display, local, option, preset;
    };
    // A key found in a table goes to that table's map alone. A key in no table goes to all four,
    // under the given spelling and the one with dashes and underscores swapped: "allow-hide-cm"
    // also appears as "allow_hide_cm".
    const Case cases[] = {
        // The dash form of a display key finds its canonical spelling.
        {R"({"default-settings": {"view-only": "Y"}})", {{"view_only", "Y"}}, {}, {}, {}},
        // The canonical spelling itself is in no table and goes everywhere in both forms.
        {R"({"default-settings": {"view_only": "Y"}})",
         {{"view_only", "Y"}, {"view-only", "Y"}},
         {{"view_only", "Y"}, {"view-only", "Y"}},
         {{"view_only", "Y"}, {"view-only", "Y"}},
         {{"view_only", "Y"}, {"view-only", "Y"}}},
        // In both the display and the local table: the display table wins.
        {R"({"default-settings": {"touch-mode": "Y"}})", {{"touch-mode", "Y"}}, {}, {}, {}},
        {R"({"default-settings": {"lang": "fr", "hideAbTagsPanel": "Y"}})", {}, {{"lang", "fr"}, {"hideAbTagsPanel", "Y"}}, {}, {}},
        {R"({"default-settings": {"enable-lan-discovery": "Y"}})", {}, {}, {{"enable-lan-discovery", "Y"}}, {}},
        {R"({"default-settings": {"allow-hide-cm": "Y"}})",
         {{"allow-hide-cm", "Y"}, {"allow_hide_cm", "Y"}},
         {{"allow-hide-cm", "Y"}, {"allow_hide_cm", "Y"}},
         {{"allow-hide-cm", "Y"}, {"allow_hide_cm", "Y"}},
         {{"allow-hide-cm", "Y"}, {"allow_hide_cm", "Y"}}},
        {R"({"default-settings": {"register-device": "N", "hide-tray": "Y"}})", {}, {}, {}, {{"register-device", "N"}, {"hide-tray", "Y"}}},
        // Non-string members and a non-object map change nothing; a repeated key keeps its last value.
        {R"({"default-settings": {"allow-auto-update": true, "theme": null, "lang": "de", "lang": "it"}})", {}, {{"lang", "it"}}, {}, {}},
        {R"({"default-settings": ["theme", "dark"]})", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Applying a document adds to the maps, and the fixture resets them only once per test, so
        // they are emptied before each case.
        for (auto* map : {&*config::DEFAULT_DISPLAY_SETTINGS, &*config::DEFAULT_LOCAL_SETTINGS, &*config::DEFAULT_SETTINGS,
                          &*config::LOCKED_SETTINGS})
            map->set({});
        apply(c.document);
        EXPECT_EQ(contents(*config::DEFAULT_DISPLAY_SETTINGS), c.display) << c.document;
        EXPECT_EQ(contents(*config::DEFAULT_LOCAL_SETTINGS), c.local) << c.document;
        EXPECT_EQ(contents(*config::DEFAULT_SETTINGS), c.option) << c.document;
        EXPECT_EQ(contents(*config::LOCKED_SETTINGS), c.preset) << c.document;
        // Default settings must not leak into the overrides. This map is not emptied between
        // cases, so a stray entry would stay visible.
        EXPECT_TRUE(contents(*config::OVERRIDE_SETTINGS).empty()) << c.document;
    }
}

TEST_F(CustomClientTest, OverrideFamilyAndItsOrder) {
    // "register-device" belongs to a table whose defaults and overrides share one map, so the
    // later write wins. The defaults stand last in this text, and still the override's "N"
    // remains.
    apply(R"({"override-settings": {"register-device": "N", "allow-websocket": "Y", "view-style": "adaptive"},
              "default-settings": {"register-device": "Y", "allow-websocket": "N"}})");
    EXPECT_EQ(contents(*config::OVERRIDE_SETTINGS), (config::StringMap{{"allow-websocket", "Y"}}));
    EXPECT_EQ(contents(*config::DEFAULT_SETTINGS), (config::StringMap{{"allow-websocket", "N"}}));
    EXPECT_EQ(contents(*config::OVERRIDE_DISPLAY_SETTINGS), (config::StringMap{{"view_style", "adaptive"}}));
    // Overrides come after the defaults, whatever the member order of the file.
    EXPECT_EQ(contents(*config::LOCKED_SETTINGS), (config::StringMap{{"register-device", "N"}}));
    // The default "N" and the override "Y" are kept in separate maps; the override wins when the
    // option is read.
    EXPECT_EQ(config::get_option("allow-websocket"), "Y");
}

TEST_F(CustomClientTest, RejectedFilesChangeNothing) {
    // A different key, so a document signed with it is well formed but does not verify against
    // `key`.
    TestSigningKey other(0x55);
    struct Case {
        std::string text;
        const char* message;
    };
    // The cases fail at successive stages: decoding, verification, parsing, and the check of the
    // name. "AAAA" is valid base64 for three bytes, so it passes the first stage and fails the
    // second, while one space after a good text already fails the first. The documents that also
    // carry a password show that a bad name rejects the whole file.
    const Case cases[] = {
        {other.sign(R"({"app-name": "Evil", "password": "x"})"), "Failed to dec custom client config"},
        {"not base64!", "Failed to decode custom client config"},
        {key.sign(R"({"app-name": "Evil"})") + " ", "Failed to decode custom client config"},
        {"AAAA", "Failed to dec custom client config"},
        {key.sign(R"(["app-name", "Evil"])"), "Failed to parse custom client config"},
        {key.sign(R"("Evil")"), "Failed to parse custom client config"},
        {key.sign(R"({"app-name": "Evil"} x)"), "Failed to parse custom client config"},
        {key.sign(R"({"app-name": "../Evil", "password": "x"})"), "Ignoring custom client config: app-name is not a plain name"},
        {key.sign(R"({"app-name": "a/b"})"), "Ignoring custom client config: app-name is not a plain name"},
        {key.sign(R"({"app-name": ".."})"), "Ignoring custom client config: app-name is not a plain name"},
        {key.sign(R"({"app-name": "a\u0000b"})"), "Ignoring custom client config: app-name is not a plain name"},
    };
    for (const auto& c : cases) {
        logs.clear();
        common::decode_custom_client_config(c.text, key.public_key());
        EXPECT_EQ(config::APP_NAME->get(), "Quorvane") << c.message;
        // The password must not be stored before the name has been checked, or a rejected file
        // would leave it behind.
        EXPECT_TRUE(contents(*config::PRESET_PASSWORD_SETTINGS).empty()) << c.message;
        EXPECT_EQ(logs.count(Level::Error, kTarget, c.message), 1u) << c.text;
        // Together with the count above, this proves that the one message is the only record.
        EXPECT_EQ(logs.records().size(), 1u) << c.text;
    }
}

TEST_F(CustomClientTest, BadBuiltInKey) {
    for (std::string_view bad_key : {"", "not a key", "AAAA"}) {
        logs.clear();
        // The document is correctly signed, so the built-in key is the sole reason for the
        // failure.
        common::decode_custom_client_config(key.sign(R"({"app-name": "Evil"})"), bad_key);
        EXPECT_EQ(logs.count(Level::Error, kTarget, "Failed to parse public key of custom client"), 1u) << bad_key;
        EXPECT_EQ(config::APP_NAME->get(), "Quorvane");
    }
}

TEST_F(CustomClientTest, NonStringNameIsIgnoredAndEmptyNameApplied) {
    // A name of the wrong type is skipped like other non-string values, and the rest of the
    // document is applied.
    apply(R"({"app-name": 7, "password": "x"})");
    EXPECT_EQ(config::APP_NAME->get(), "Quorvane");
    EXPECT_EQ(contents(*config::PRESET_PASSWORD_SETTINGS), (config::StringMap{{"password", "x"}}));
    // The empty string passes the check for a plain name and is set as it is.
    apply(R"({"app-name": ""})");
    EXPECT_EQ(config::APP_NAME->get(), "");
}

TEST(CustomClientFile, WithoutAFileOnlyLanDiscoveryIsOff) {
    config::detail::start_afresh();  // no settings an earlier test applied
    zelq_common::testing::LogCapture logs;
    // The setting for LAN discovery is made even when there is no file, and a missing file is not
    // logged as an error.
    common::apply_custom_client_file();
    EXPECT_EQ(config::DEFAULT_SETTINGS->get(), (config::StringMap{{"enable-lan-discovery", "N"}}));
    EXPECT_TRUE(logs.records().empty());
}

// custom.txt is looked for in ../Resources beside the executable; whatever keeps it from being
// used leaves the name alone, and only an unreadable file says so.
TEST(CustomClientFile, FileBesideTheExecutable) {
    TestSigningKey key;
    platform::testing::TempDir bundle;
    std::filesystem::create_directories(bundle.join("MacOS"));
    std::filesystem::create_directories(bundle.join("Resources"));
    const auto custom = bundle.join("Resources/custom.txt");
    // Binary mode puts the bytes in the file unchanged, which the case with invalid UTF-8 relies
    // on. An existing file is overwritten.
    auto write = [&](const std::string& text) { std::ofstream(custom, std::ios::binary) << text; };
    struct Case {
        const char* name;
        // Runs after the executable path has been set, so a case can still replace that path with
        // a failure.
        std::function<void(platform::testing::FakeProcesses&)> prepare;
        const char* app_name;
        const char* message;  // the one error line, or none
    };
    // The signed text stands between line breaks and is accepted, so white space around the file's
    // content is dropped before decoding; the decoder itself refuses it, as
    // RejectedFilesChangeNothing shows.
    const Case cases[] = {
        {"signed file",
         [&](auto&) { write("\n " + key.sign(R"({"app-name": "Acme"})") + "\n"); }, "Acme", nullptr},
        {"not UTF-8", [&](auto&) { write("\xff\xfe" + key.sign(R"({"app-name": "Acme"})")); }, "Quorvane",
         "Failed to read custom client config"},
        {"a directory",
         [&](auto&) {
             std::filesystem::remove(custom);
             std::filesystem::create_directory(custom);
         },
         "Quorvane", nullptr},
        {"no executable path", [&](auto& processes) { processes.fail_current_executable(ENOENT); }, "Quorvane",
         nullptr},
    };
    for (const auto& c : cases) {
        // The earlier case may have left a file or a directory here, and remove_all clears either.
        // The name is reset too, as the first case sets "Acme" and the later ones expect no
        // change.
        std::filesystem::remove_all(custom);
        config::APP_NAME->set("Quorvane");
        // New for each case, so the failure set by "no executable path" does not last.
        platform::testing::FakeProcesses processes;
        processes.set_current_executable(bundle.join("MacOS/service"));
        c.prepare(processes);
        zelq_common::testing::LogCapture logs;
        common::apply_custom_client_file(key.public_key());
        EXPECT_EQ(config::APP_NAME->get(), c.app_name) << c.name;
        // Holds in all cases: the setting does not depend on whether the file could be used.
        EXPECT_EQ(config::DEFAULT_SETTINGS->get().at("enable-lan-discovery"), "N") << c.name;
        if (c.message != nullptr) {
            EXPECT_EQ(logs.count(Level::Error, kTarget, c.message), 1u) << c.name;
            EXPECT_EQ(logs.records().size(), 1u) << c.name;
        } else {
            EXPECT_TRUE(logs.records().empty()) << c.name;
        }
    }
}

// Pins the number of keys in each table, so a key that is lost or added by accident shows up here.
// A new key in a table needs its count raised.
TEST(CustomClientKeys, EachTableHasItsFullSize) {
    auto lookups = common::custom_setting_key_lookups();
    EXPECT_EQ(lookups.display.size(), 29u);
    // "touch-mode" stands in both the display and the local table.
    EXPECT_EQ(lookups.local.size(), 49u);
    EXPECT_EQ(lookups.option.size(), 60u);
    EXPECT_EQ(lookups.preset.size(), 36u);
    // The display table maps the dash form to its canonical spelling, which is what turns
    // "view-only" into "view_only" in the routing test.
    EXPECT_EQ(lookups.display.at("view-only"), "view_only");
    EXPECT_EQ(common::custom_client_public_key().size(), 44u);
}

}  // namespace
