/*
 * Checks the cache that remembers, per host, which TLS type was used and whether the insecure
 * fallback was needed. A URL is reduced to its host and port, upsert_tls_cache records under that
 * key, and the two getters read it back, so https and wss URLs share entries. Plain http and ws
 * URLs bypass the records in both directions. The flag getter tells three answers apart: true,
 * false, and no value when nothing is recorded. The records outlive a single test, so the fixtures
 * clear them before and after.
 */
#include "libs/zelq_common/src/tls.hpp"

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::tls {
namespace {

// Clearing on both sides keeps records from leaking in from earlier tests or out to later ones.
class TlsCache : public ::testing::Test {
protected:
    void SetUp() override { clear_tls_caches(); }
    void TearDown() override { clear_tls_caches(); }
};

TEST_F(TlsCache, HostKeyIsThePieceBetweenSchemeAndPath) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"wss://host:21116/ws/id", "host:21116"},
        {"wss://user@host:21116/ws/id", "host:21116"},
        {"wss://user:pw@host:21116/ws/id", "host:21116"},
        {"host/path", "host"},
        {"host:21116", "host:21116"},
        {"wss://host?x", "host"},
        {"wss://", ""},
        {"https://h:443/a", "h:443"},
        // User information is cut only inside the authority.
        {"https://h/p@q/r", "h"},
        {"https://api.example.com/x?mail=a@evil.example", "api.example.com"},
        {"https://api.example.com?mail=a@evil.example", "api.example.com"},
        {"https://u:p@w@api.example.com:8443/x@y?z@w", "api.example.com:8443"},
    };
    for (const auto& [url, key] : cases) EXPECT_EQ(cache_key_of_url(url), key) << url;

    // The same rule seen through the cache: the record belongs to the host before the path, and
    // the host named in the query gets none.
    upsert_tls_cache("https://api.example.com/x?mail=a@evil.example", TlsType::NativeTls, false);
    EXPECT_EQ(get_cached_tls_type("https://api.example.com/"), TlsType::NativeTls);
    EXPECT_EQ(get_cached_tls_type("https://evil.example/"), std::nullopt);
}

TEST_F(TlsCache, PlainUrlsAreNeverLookedUpNorRecorded) {
    upsert_tls_cache("wss://h/x", TlsType::NativeTls, true);
    // The wss record for h exists, but a plain URL answers Plain without consulting it.
    EXPECT_EQ(get_cached_tls_type("ws://h/x"), TlsType::Plain);
    EXPECT_EQ(get_cached_tls_type("http://h"), TlsType::Plain);
    // A plain URL gives a definite false even with the fallback allowed, not the empty answer of
    // an unknown host.
    EXPECT_EQ(get_cached_insecure_fallback("ws://h/x", true), false);
    EXPECT_EQ(get_cached_tls_type("wss://other/x"), std::nullopt);

    // Both would be stored under p if they were recorded, so asking with wss shows that they were
    // dropped.
    upsert_tls_cache("http://p/", TlsType::PortableTls, true);
    upsert_tls_cache("ws://p/", TlsType::PortableTls, true);
    EXPECT_EQ(get_cached_tls_type("wss://p/"), std::nullopt);
    EXPECT_EQ(get_cached_insecure_fallback("wss://p/", true), std::nullopt);
    // Only the lower-case prefixes are plain.
    EXPECT_FALSE(is_plain_url("HTTP://h"));
    EXPECT_FALSE(is_plain_url("wss://h"));
}

TEST_F(TlsCache, InsecureFlagOnlyWhileTheUserAllowsIt) {
    upsert_tls_cache("https://h:443/a", TlsType::NativeTls, true);
    // When the user does not allow the fallback, the answer is false whatever is recorded, and
    // also for an unknown host.
    EXPECT_EQ(get_cached_insecure_fallback("wss://h:443/b", false), false);
    EXPECT_EQ(get_cached_insecure_fallback("wss://h:443/b", true), true);
    // Only with permission does a missing record show as no value, which lets a caller tell "not
    // tried yet" from "not needed".
    EXPECT_EQ(get_cached_insecure_fallback("wss://nothing/b", true), std::nullopt);
    EXPECT_EQ(get_cached_insecure_fallback("https://nothing/b", false), false);
}

TEST_F(TlsCache, SchemesShareAHostAndPortsAreDistinct) {
    upsert_tls_cache("https://h:443/a", TlsType::NativeTls, true);
    EXPECT_EQ(get_cached_tls_type("wss://h:443/b"), TlsType::NativeTls);
    // No default port is filled in: h and h:443 are different keys, even for wss.
    EXPECT_EQ(get_cached_tls_type("wss://h/b"), std::nullopt);

    // A later record replaces both the type and the flag, even when the flag goes from true to
    // false.
    upsert_tls_cache("wss://h:443/c", TlsType::PortableTls, false);
    EXPECT_EQ(get_cached_tls_type("https://h:443/"), TlsType::PortableTls);
    EXPECT_EQ(get_cached_insecure_fallback("https://h:443/", true), false);

    clear_tls_caches();
    EXPECT_EQ(get_cached_tls_type("https://h:443/"), std::nullopt);
    EXPECT_EQ(get_cached_insecure_fallback("https://h:443/", true), std::nullopt);
    // Emptying the cache does not affect the disallowed answer, since that one does not depend on
    // a record.
    EXPECT_EQ(get_cached_insecure_fallback("https://h:443/", false), false);
}

// The flag lookup that reads "allow-insecure-tls-fallback" from the settings itself.
class TlsCacheOption : public testing::ConfigHome {
protected:
    void SetUp() override { clear_tls_caches(); }
    void TearDown() override { clear_tls_caches(); }
};

TEST_F(TlsCacheOption, OnlyExactlyYLetsTheRecordedFlagThrough) {
    // One host recorded with the flag and one without; "nothing" has no record. Together with a
    // plain URL they cover the possible answers.
    upsert_tls_cache("https://h:443/a", TlsType::NativeTls, true);
    upsert_tls_cache("wss://k/a", TlsType::PortableTls, false);
    // The comparison is exact: lower case, longer words and an empty value all count as no.
    for (std::string_view value : {"", "N", "y", "YES"}) {
        config::set_option("allow-insecure-tls-fallback", std::string(value));
        EXPECT_FALSE(insecure_fallback_allowed()) << value;
        for (std::string_view url : {"wss://h:443/b", "wss://k/", "wss://nothing/", "ws://h:443/"})
            EXPECT_EQ(get_cached_insecure_fallback(url), false) << value << " " << url;
    }
    config::set_option("allow-insecure-tls-fallback", "Y");
    EXPECT_TRUE(insecure_fallback_allowed());
    EXPECT_EQ(get_cached_insecure_fallback("wss://h:443/b"), true);
    EXPECT_EQ(get_cached_insecure_fallback("wss://k/"), false);
    // With "Y" set the unknown host changes from false to no value, while the plain URL below
    // stays false.
    EXPECT_EQ(get_cached_insecure_fallback("wss://nothing/"), std::nullopt);
    EXPECT_EQ(get_cached_insecure_fallback("ws://h:443/"), false);

    clear_tls_caches();
    // The option is still "Y", so no value here means that the record is gone, not that the
    // fallback is disallowed.
    EXPECT_EQ(get_cached_insecure_fallback("wss://h:443/b"), std::nullopt);
    EXPECT_EQ(get_cached_tls_type("wss://h:443/b"), std::nullopt);
}

TEST(TlsType, PrintsVariantNames) {
    EXPECT_EQ(to_string(TlsType::Plain), "Plain");
    EXPECT_EQ(to_string(TlsType::NativeTls), "NativeTls");
    EXPECT_EQ(to_string(TlsType::PortableTls), "PortableTls");
}

}  // namespace
}  // namespace zelq_common::tls
