// The small option helpers the dispatcher and the API client share.

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/option_helpers.hpp"

namespace {

namespace config = zelq_common::config;

// Checks the helpers that decide whether a text names the public domain, whether the application
// name was changed, and what an option reads as once aliases, the server in force and the settings
// maps have had their say. Table rows run through one loop, with the input streamed into the
// failure message. The option tests store values through the config setters and read them back
// through option_with_defaults.
TEST(PublicHost, NamesTheDomainOrAHostUnderIt) {
    struct Case {
        const char* text;
        bool is_public;
    };
    // The match is on whole labels: the domain itself, or a name that ends in a dot plus the
    // domain, so "notquorvane.com" fails although its last characters agree. Scheme, user, port
    // and path do not count, and one trailing dot is accepted where two are not.
    const Case cases[] = {
        {"quorvane.com", true},
        {"rs.quorvane.com", true},
        {"rs.quorvane.com:21116", true},
        {"quorvane.com.", true},
        {"rs.quorvane.com.:21116", true},
        {"https://api.quorvane.com/v1/login", true},
        {"wss://rs.quorvane.com:21118/ws/id", true},
        // The http parse of a host:port text lowers its case.
        {"RS.Quorvane.COM:21116", true},
        {"user@rs.quorvane.com", true},
        {"notquorvane.com", false},
        {"quorvane.com.evil.test", false},
        {"quorvane.com..", false},
        {"quorvane.co", false},
        {"om", false},
        {"203.0.113.7:21116", false},
        {"[2001:db8::1]:21116", false},
        {"rs.example.test:21116", false},
        {"", false},
        {"http://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(common::is_product_public_host(c.text), c.is_public) << c.text;
}

TEST(AppName, OnlyTheExactStockNameIsNotCustom) {
    struct Case {
        const char* name;
        bool custom;
    };
    const Case cases[] = {{"Quorvane", false}, {"quorvane", true}, {"", true}, {"Quorvane ", true}, {"Acme", true}};
    for (const auto& c : cases) {
        config::APP_NAME->set(c.name);
        EXPECT_EQ(common::app_name_is_custom(), c.custom) << '"' << c.name << '"';
    }
    // APP_NAME outlives the test, so the last row's "Acme" must not stay behind for later tests.
    config::APP_NAME->set("Quorvane");
}

class OptionWithDefaults : public zelq_common::testing::ConfigHome {};

TEST_F(OptionWithDefaults, LanguageAliases) {
    struct Case {
        const char* stored;
        const char* read;
    };
    // Aliases match the exact stored text: "br" becomes "pt-br", but "BR" and "pt-PT" come back
    // unchanged.
    const Case cases[] = {{"pt", "pt-br"}, {"br", "pt-br"}, {"pt-br", "pt-br"}, {"pt-PT", "pt-PT"},
                          {"BR", "BR"},    {"de", "de"},       {"", ""}};
    for (const auto& c : cases) {
        config::set_local_option("lang", c.stored);
        EXPECT_EQ(common::option_with_defaults("lang"), c.read) << c.stored;
    }
    // Only the "lang" key has the aliases.
    config::set_local_option("theme", "br");
    EXPECT_EQ(common::option_with_defaults("theme"), "br");
}

TEST_F(OptionWithDefaults, PunchingOptionsFollowTheServerInForce) {
    for (const char* key : {"enable-webrtc", "enable-udp-punch", "enable-ipv6-punch"}) {
        config::set_local_option(key, "");
        config::set_option("custom-rendezvous-server", "rs.example.test");
        // With nothing stored, a server outside the public domain makes the option "N". After the
        // switch to a host under the domain the same read is empty, so the default is worked out
        // at each read.
        EXPECT_EQ(common::option_with_defaults(key), "N") << key;
        config::set_option("custom-rendezvous-server", "rs.quorvane.com:21116");
        EXPECT_EQ(common::option_with_defaults(key), "") << key;
        // A stored value is returned as it is, whatever the server.
        config::set_local_option(key, "Y");
        config::set_option("custom-rendezvous-server", "rs.example.test");
        EXPECT_EQ(common::option_with_defaults(key), "Y") << key;
    }
    // Other keys read plainly.
    EXPECT_EQ(common::option_with_defaults("enable-tcp-punch"), "");
}

TEST_F(OptionWithDefaults, LocalSettingsMapsComeFirst) {
    config::set_local_option("enable-webrtc", "");
    // This default is asked before the server rule: the server that gave "N" above now gives "D".
    config::DEFAULT_LOCAL_SETTINGS->insert("enable-webrtc", "D");
    config::set_option("custom-rendezvous-server", "rs.example.test");
    EXPECT_EQ(common::option_with_defaults("enable-webrtc"), "D");
    config::OVERRIDE_LOCAL_SETTINGS->insert("lang", "br");
    config::set_local_option("lang", "de");
    // The override beats the stored "de", and the alias step still runs on it, turning "br" into
    // "pt-br".
    EXPECT_EQ(common::option_with_defaults("lang"), "pt-br");
}

}  // namespace
