// One POST with its TLS fallbacks: the ladder and the header rules on a scripted transport,
// the whole entry against a real loopback server.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/peers.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/http_post.hpp"
#include "tests/http_test_support.hpp"

namespace common {
namespace {

namespace config = zelq_common::config;
namespace http = zelqs_http::http_client;
namespace runtime = zelq_common::runtime;
namespace tls = zelq_common::tls;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;
using zelqs_http::testing::ScriptedTransport;

// The log target under which the tests expect the fallback warnings; records under another target
// are left out of the counts.
constexpr std::string_view kTarget = "libquorvane::common";

// The TLS caches, the fallback option and the proxy setting outlive a single test, so the fixture
// resets them around each one. A test may therefore set them freely and need not undo its changes.
class HttpPostTest : public zelq_common::testing::ConfigHome {
protected:
    HttpPostTest() { tls::clear_tls_caches(); }
    ~HttpPostTest() override {
        config::set_option("allow-insecure-tls-fallback", "");
        tls::clear_tls_caches();
        config::set_socks(std::nullopt);
    }

    // Counts the warnings captured since the last logs.clear(). Next to a check on exact texts,
    // this total shows that no further warning with another text slipped in.
    std::size_t warnings() const {
        std::size_t n = 0;
        for (const auto& r : logs.records()) n += r.level == Level::Warn && r.target == kTarget ? 1 : 0;
        return n;
    }

    LogCapture logs;
};

// Posts the two-byte body "{}" and blocks until the task is done, so a transport on the caller's
// stack outlives the request that uses it.
Result<std::pair<std::uint16_t, std::string>> post(std::string url, http::Transport& transport,
                                                   std::optional<std::string> header = std::nullopt) {
    return runtime::block_on(http_post(std::move(url), {'{', '}'}, std::move(header), transport));
}

// The exact text of the failure that ScriptedTransport gives for a choice with no scripted
// outcome. Its cause has to stay equal to the default cause of send_failure, or the ladder's
// expected errors and warnings no longer match.
std::string detail(std::string_view url) {
    return "HttpError { kind: Request, url: \"" + std::string(url) + "\", cause: \"connection refused\" }";
}

// Each warning belongs to a step from one attempt to the next, so a run has one warning fewer than
// attempts. With nothing cached and the insecure fallback allowed, four attempts give three
// warnings; the fourth failure has no next step and is returned to the caller instead. With the
// fallback not allowed, both "+invalid" steps drop out, leaving two attempts and one warning.
TEST_F(HttpPostTest, TheLadderFollowsWhatIsCached) {
    using T = TlsType;
    const std::string url = "https://api.example/api/x";
    // In each pair the first value is the TLS type and the second says whether invalid
    // certificates are accepted. `cached` is put in the cache beforehand, `working` is the one
    // choice that answers, and `recorded` is what the cache must hold afterwards.
    struct Case {
        const char* name;
        bool fallback_allowed;
        std::optional<std::pair<T, bool>> cached;
        std::optional<std::pair<T, bool>> working;
        std::vector<std::string> attempts;
        std::optional<std::pair<T, bool>> recorded;
        std::vector<std::string> warned;
    } cases[] = {
        {"nothing cached, insecure fallback allowed", true, std::nullopt, std::nullopt,
         {"PortableTls", "PortableTls+invalid", "NativeTls", "NativeTls+invalid"}, std::nullopt,
         {"HTTP request failed: " + detail(url) + ", try again, danger accept invalid cert",
          "HTTP request failed: " + detail(url) + ", try again with platform TLS",
          "HTTP request failed: " + detail(url) + ", try again, danger accept invalid cert"}},
        {"nothing cached, insecure fallback not allowed", false, std::nullopt, std::nullopt,
         {"PortableTls", "NativeTls"}, std::nullopt,
         {"HTTP request failed: " + detail(url) + ", try again with platform TLS"}},
        {"the platform TLS works and is recorded", false, std::nullopt, std::pair(T::NativeTls, false),
         {"PortableTls", "NativeTls"}, std::pair(T::NativeTls, false),
         {"HTTP request failed: " + detail(url) + ", try again with platform TLS"}},
        {"accepting invalid certificates works and is recorded", true, std::nullopt, std::pair(T::PortableTls, true),
         {"PortableTls", "PortableTls+invalid"}, std::pair(T::PortableTls, true),
         {"HTTP request failed: " + detail(url) + ", try again, danger accept invalid cert"}},
        {"both cached: one attempt, no warning", true, std::pair(T::NativeTls, false), std::nullopt, {"NativeTls"},
         std::pair(T::NativeTls, false), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a choice recorded by one case would decide the first attempt of the next,
        // since the cases share one URL.
        tls::clear_tls_caches();
        logs.clear();
        config::set_option("allow-insecure-tls-fallback", c.fallback_allowed ? "Y" : "N");
        if (c.cached) tls::upsert_tls_cache(url, c.cached->first, c.cached->second);
        ScriptedTransport transport;
        // Choices without a script fail with "connection refused", so the ladder climbs until it
        // reaches the working one. When none is scripted, it runs to its end.
        if (c.working) transport.script(c.working->first, c.working->second, zelqs_http::testing::response_of(200, "ok"));
        auto got = post(url, transport);
        EXPECT_EQ(transport.attempts(), c.attempts);
        EXPECT_EQ(got.has_value(), c.working.has_value());
        if (!got) {
            EXPECT_EQ(got.error().text(), detail(url)) << "the last failure's detailed description";
        }
        // The last case fails although its choice was cached, and the entry must survive that. In
        // the first two cases nothing worked, so no type may be left in the cache.
        if (c.recorded) {
            EXPECT_EQ(tls::get_cached_tls_type(url), c.recorded->first);
            EXPECT_EQ(tls::get_cached_insecure_fallback(url, true), c.recorded->second);
        } else {
            EXPECT_FALSE(tls::get_cached_tls_type(url));
        }
        std::vector<std::string> warned;
        for (const auto& r : logs.records())
            if (r.level == Level::Warn && r.target == kTarget) warned.push_back(r.message);
        EXPECT_EQ(warned, c.warned);
    }
}

// A given type keeps the ladder on that type: PortableTls is not tried at all. Since the flag is
// still open, the strict attempt comes first and the one accepting invalid certificates follows.
TEST_F(HttpPostTest, ACachedTypeWithAnUndecidedFlagTriesItTwice) {
    const std::string url = "https://api.example/api/x";
    ScriptedTransport transport;
    auto got = runtime::block_on(http_request_with_tls_fallback({}, url, "", url, std::nullopt, std::nullopt,
                                                                TlsType::NativeTls, transport));
    ASSERT_FALSE(got);
    EXPECT_EQ(transport.attempts(), (std::vector<std::string>{"NativeTls", "NativeTls+invalid"}));

    // A failure that is no failure to send is returned at once.
    ScriptedTransport malformed;
    // All choices fail with the same Builder error here. The single attempt thus shows that the
    // kind of error ends the ladder, not the choice that was tried.
    malformed.fail_all(http::HttpError(http::HttpError::Kind::Builder, url, "bad"));
    auto refused = runtime::block_on(
        http_request_with_tls_fallback({}, url, "", url, std::nullopt, std::nullopt, std::nullopt, malformed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(malformed.attempts(), std::vector<std::string>{"PortableTls"});
    EXPECT_EQ(refused.error().text(), R"(HttpError { kind: Builder, url: "https://api.example/api/x", cause: "bad" })");
}

// The target is plain HTTP, yet TLS is spoken with the proxy, so the TLS choice belongs to the
// proxy's URL. Keyed by the target, the entry would describe a host with which no handshake took
// place.
TEST_F(HttpPostTest, APlainUrlThroughAnHttpsProxyIsCachedUnderTheProxy) {
    config::set_socks(config::Socks5Server{"https://proxy.example:8443", "", ""});
    ScriptedTransport transport;
    transport.script(TlsType::PortableTls, false, zelqs_http::testing::response_of(200, "ok"));
    auto got = post("http://api.example/api/x", transport);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(tls::get_cached_tls_type("https://proxy.example:8443"), TlsType::PortableTls);
    EXPECT_EQ(transport.calls().front().config.proxy->url, "https://proxy.example:8443");

    // Without the HTTPS proxy a plain URL is plain: one attempt, nothing recorded.
    config::set_socks(std::nullopt);
    // No answer is scripted, so this send fails and its result is dropped. What counts is the list
    // of attempts: one named "Plain", with no second TLS type after it.
    ScriptedTransport direct;
    (void)post("http://api.example/api/x", direct);
    EXPECT_EQ(direct.attempts(), std::vector<std::string>{"Plain"});
}

TEST_F(HttpPostTest, TheExtraHeaderIsSplitAtEverySeparator) {
    using Lines = std::vector<http::Header>;
    const http::Header json{"Content-Type", "application/json"};
    // The separator is a colon followed by a space, and a header is kept when the split gives
    // exactly two parts. "A: b: c" gives three and "X-Colon:tight" one, so both are dropped
    // without an error; "X-Empty: " gives two, the second empty, and is kept. The extra line goes
    // before the JSON content type and does not replace it, even under the same name.
    struct Case {
        std::optional<std::string> extra;
        Lines lines;
    } cases[] = {
        {std::nullopt, {json}},
        {"", {json}},
        {"Authorization: Bearer t", {{"Authorization", "Bearer t"}, json}},
        {"X-Empty: ", {{"X-Empty", ""}, json}},
        {"A: b: c", {json}},
        {"NoSeparator", {json}},
        {"X-Colon:tight", {json}},
        {"Content-Type: text/plain", {{"Content-Type", "text/plain"}, json}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.value_or("<none>"));
        ScriptedTransport transport;
        // The first choice of the ladder succeeds, which leaves exactly one recorded request to
        // inspect.
        transport.script(TlsType::PortableTls, false, zelqs_http::testing::response_of(200));
        (void)post("https://api.example/api/x", transport, c.extra);
        ASSERT_EQ(transport.calls().size(), 1u);
        EXPECT_EQ(transport.calls()[0].request.headers, c.lines);
        EXPECT_EQ(transport.calls()[0].request.method, http::Method::Post);
    }
}

// One failing call warns invalid, platform, invalid. Two calls thus raise the invalid text four
// times and the platform text twice, but each text is logged once. After the interval the third
// call logs each again with the held-back ones added: 3 + 1 gives (x4), 1 + 1 gives (x2). Its own
// second invalid warning is held back in turn, so the total is again two.
TEST_F(HttpPostTest, HeartbeatWarningsAreRateLimitedWithTheirCount) {
    config::set_option("allow-insecure-tls-fallback", "Y");
    const std::string url = "https://api.example/api/heartbeat";
    auto fail_once = [&] {
        tls::clear_tls_caches();
        ScriptedTransport transport;
        (void)post(url, transport);
    };
    const std::string invalid = "HTTP request failed: " + detail(url) + ", try again, danger accept invalid cert";
    const std::string platform = "HTTP request failed: " + detail(url) + ", try again with platform TLS";
    fail_once();
    fail_once();
    EXPECT_EQ(logs.count(Level::Warn, kTarget, invalid), 1u);
    EXPECT_EQ(logs.count(Level::Warn, kTarget, platform), 1u);
    EXPECT_EQ(warnings(), 2u);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the counters' interval
    // Drops the two records of the first round, so the counts below belong to the third call
    // alone.
    logs.clear();
    fail_once();
    EXPECT_EQ(logs.count(Level::Warn, kTarget, invalid + " (x4)"), 1u);
    EXPECT_EQ(logs.count(Level::Warn, kTarget, platform + " (x2)"), 1u);
    EXPECT_EQ(warnings(), 2u);

    // A longer path before the ending is accepted, a longer last segment is not, and a bare path
    // without scheme and host does not count as a heartbeat URL.
    EXPECT_TRUE(is_heartbeat_url("https://h/x/api/heartbeat"));
    EXPECT_FALSE(is_heartbeat_url("https://h/api/heartbeats"));
    EXPECT_FALSE(is_heartbeat_url("/api/heartbeat"));
}

// A status of 500 is still an answer: the call succeeds and hands over status and text. An error
// is kept for requests that got no usable reply.
TEST_F(HttpPostTest, ThePostGivesStatusAndTextFromARealServer) {
    zelqs_http::testing::HttpServer server([](const zelqs_http::testing::ReceivedRequest& request) {
        // The byte E9 is é in Latin-1 and is not valid UTF-8 before a space. The client has to
        // follow the charset parameter and return the two bytes C3 A9. The handler echoes the
        // request body, which proves that "{}" arrived.
        return zelqs_http::testing::respond(500, "caf\xE9 " + request.body, {{"Content-Type", "text/plain; charset=latin1"}});
    });
    auto got = runtime::block_on(http_post(server.url("/api/x"), {'{', '}'}, "Content-Type: text/plain"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->first, 500);
    EXPECT_EQ(got->second, "caf\xC3\xA9 {}");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> types;
    // Gathers all values in order of arrival, because header() would return just the first and
    // hide the second Content-Type line.
    for (const auto& [name, value] : seen[0].headers)
        if (name == "Content-Type") types.push_back(value);
    EXPECT_EQ(types, (std::vector<std::string>{"text/plain", "application/json"}));

    zelq_common::testing::RefusingPort closed;
    auto refused =
        runtime::block_on(http_post("http://127.0.0.1:" + std::to_string(closed.port()) + "/api/x", {}, std::nullopt));
    ASSERT_FALSE(refused);
    // Compares the beginning only: the port is known at run time and the cause comes from the real
    // connection attempt.
    EXPECT_TRUE(refused.error().text().starts_with("HttpError { kind: Request, url: \"http://127.0.0.1:"));
    EXPECT_EQ(warnings(), 0u) << "a plain URL has no TLS to fall back from";
}

TEST_F(HttpPostTest, AnExtraHeaderWithAnEmptyValueReachesARealServer) {
    zelqs_http::testing::HttpServer server(
        [](const zelqs_http::testing::ReceivedRequest&) { return zelqs_http::testing::respond(200, "ok"); });
    auto got = runtime::block_on(http_post(server.url("/api/x"), {'{', '}'}, "X-Empty: "));
    ASSERT_TRUE(got) << got.error().text();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].count("X-Empty"), 1u);
    // An empty string differs from the nullopt that header() gives for a missing line, so this
    // fails if the header is lost on the way.
    EXPECT_EQ(seen[0].header("X-Empty"), "");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(HttpPostTest, AnApiReplyIsHeldUpTo16MiB) {
    // 16 << 20 is 16,777,216 bytes. The limit is inclusive: a body of that size is returned whole,
    // and one byte more turns the whole reply into an error of kind Body.
    constexpr std::size_t kLimit = std::size_t{16} << 20;
    zelqs_http::testing::HttpServer server([&](const zelqs_http::testing::ReceivedRequest& request) {
        return zelqs_http::testing::respond(200, std::string(request.target == "/api/fits" ? kLimit : kLimit + 1, 'r'));
    });
    auto fits = runtime::block_on(http_post(server.url("/api/fits"), {'{', '}'}, std::nullopt));
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(fits->second.size(), kLimit);
    auto over = runtime::block_on(http_post(server.url("/api/over"), {'{', '}'}, std::nullopt));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(),
              "HttpError { kind: Body, url: \"" + server.url("/api/over") + "\", cause: \"response body too large\" }");
}

}  // namespace
}  // namespace common
