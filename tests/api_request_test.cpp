// API requests: the route rules against a real loopback HTTP server and the fake rendezvous
// server, and the tunnel's own steps and failures.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/peers.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/api_request.hpp"
#include "tests/http_test_support.hpp"
#include "tests/rendezvous_fake_server.hpp"

namespace common {
namespace {

namespace config = zelq_common::config;
namespace rendezvous = zelq_common::rendezvous;
namespace runtime = zelq_common::runtime;
using testing::Bytes;
using testing::FakeServer;
using testing::First;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;
using zelqs_http::testing::HttpServer;
using zelqs_http::testing::ReceivedRequest;
using zelqs_http::testing::respond;

// Log target that warnings() and the Debug count match exactly, so what other targets write to the
// same capture does not affect those checks.
constexpr std::string_view kTarget = "libquorvane::common";

// What the fake rendezvous server was asked through the tunnel, and what it answers.
struct Tunnel {
    // Guards the fields below: the answer callback holds it while it records and replies, and the
    // tests take it to read the requests or change the reply. It is not recursive, so code that
    // already holds it must not call tunnelled() or answer_from_tunnel().
    std::mutex lock;
    std::vector<rendezvous::ProxiedHttpRequest> requests;
    rendezvous::ProxiedHttpResponse response;
    bool answer_with_other_payload = false;
};

// The callback shares ownership of the tunnel, so several servers can record into one Tunnel and
// it lives as long as the last script that uses it.
testing::Answer answer_from(std::shared_ptr<Tunnel> tunnel) {
    return [tunnel](std::span<const std::uint8_t> message) -> std::optional<Bytes> {
        auto envelope = rendezvous::RendezvousEnvelope::parse_from_bytes(message);
        // Anything but a proxied request gets no reply and is not recorded, so the length of
        // requests is the number of proxied requests that arrived.
        if (!envelope || !envelope->proxied_http_request()) return std::nullopt;
        std::lock_guard guard(tunnel->lock);
        tunnel->requests.push_back(*envelope->proxied_http_request());
        rendezvous::RendezvousEnvelope reply;
        // The request is already recorded here. The substitute is a well-formed envelope holding
        // another member, so the client gets through decoding and has to reject the kind of
        // payload.
        if (tunnel->answer_with_other_payload) {
            rendezvous::ServerListUpdate update;
            update.set_serial(4);
            reply.set_server_list_update(std::move(update));
        } else {
            reply.set_proxied_http_response(tunnel->response);
        }
        auto bytes = reply.write_to_bytes();
        return bytes ? std::optional<Bytes>(std::move(*bytes)) : std::nullopt;
    };
}

// Fixture that puts the fake rendezvous server in force for every test and undoes the process-wide
// settings afterwards. Tests may change the built-in API server, the locked settings and the three
// options listed in the destructor; a test that sets another option has to clear it too, or extend
// that list.
class ApiRequestTest : public zelq_common::testing::ConfigHome {
protected:
    ApiRequestTest() {
        // Cleared here and again in the destructor, so that TLS state cached during one test
        // cannot steer the connections of the next.
        zelq_common::tls::clear_tls_caches();
        config::set_option("custom-rendezvous-server", rendezvous_server.server->address());
        // The client checks the server's signed offer against this key. With a key from another
        // server the exchange fails, as the last row of the failure test shows.
        config::set_option("key", rendezvous_server.keys.key_text());
    }
    ~ApiRequestTest() override {
        // The options are emptied, while the API server and the locked settings get back the
        // values saved at construction.
        for (const char* key : {"custom-rendezvous-server", "key", "allow-websocket"}) config::set_option(key, "");
        built_in_api_server().set(saved_api_);
        config::LOCKED_SETTINGS->set(saved_locked_);
        zelq_common::tls::clear_tls_caches();
    }

    // First::Offer opens with the key exchange, which a request needs before it may be sent;
    // another opening lets a test reach the unsecured and silent cases.
    static testing::Script tunnel_script(std::shared_ptr<Tunnel> tunnel, First first = First::Offer) {
        testing::Script script;
        script.first = first;
        script.answer = answer_from(std::move(tunnel));
        return script;
    }

    // Replaces status, body and error together, so nothing remains from an earlier reply. Call it
    // before the request, because the callback copies the response when it answers. The body is
    // taken byte for byte and may hold invalid UTF-8.
    void answer_from_tunnel(std::string body, std::string error = {}, std::int32_t status = 200) {
        std::lock_guard guard(tunnel->lock);
        tunnel->response.set_status(status);
        tunnel->response.set_body(Bytes(body.begin(), body.end()));
        tunnel->response.set_error(std::move(error));
    }
    // The count grows over the whole test and is not reset between table rows, so callers compare
    // it with a value taken beforehand.
    std::size_t tunnelled() const {
        std::lock_guard guard(tunnel->lock);
        return tunnel->requests.size();
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : logs.records())
            if (r.level == Level::Warn && r.target == kTarget) out.push_back(r.message);
        return out;
    }

    // Must stay declared before rendezvous_server, whose initializer passes this pointer to the
    // script; members are initialized in declaration order.
    std::shared_ptr<Tunnel> tunnel = std::make_shared<Tunnel>();
    FakeServer rendezvous_server{tunnel_script(tunnel)};
    LogCapture logs;

private:
    // Default member initializers run before the constructor's body and before the test, so both
    // saved values predate any change made there.
    std::string saved_api_ = built_in_api_server().get();
    config::StringMap saved_locked_ = config::LOCKED_SETTINGS->get();
};

// Blocks until the request, including a fallback, has finished, so the tunnel count and the logs
// can be read straight after it returns.
Result<std::string> post(std::string url, std::string extra = {}, TunnelLimits limits = {}) {
    return runtime::block_on(post_api_request(std::move(url), R"({"a":1})", std::move(extra), limits));
}

// Each row sets up the whole configuration, posts once, then checks the body, how many requests
// went through the tunnel and the warnings. For the 500 row: the API server answers "api broken",
// one request goes through the tunnel, the result is "from the tunnel" and one warning names the
// fallback.
TEST_F(ApiRequestTest, TheRouteRulesDecideBetweenDirectAndTunnel) {
    HttpServer api([](const ReceivedRequest& request) {
        if (request.target == "/api/missing") return respond(404, "missing");
        if (request.target == "/api/broken") return respond(500, "api broken");
        return respond(503, "api unavailable");
    });
    HttpServer elsewhere([](const ReceivedRequest&) { return respond(500, "elsewhere broken"); });
    // Gives a connection failure rather than an HTTP status, which is the other way into the
    // fallback.
    zelq_common::testing::RefusingPort closed;
    const std::string api_url = api.url("");
    const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.port());
    // Host matching ignores the port, so a second server under the API server's host would still
    // count as the API server. The name localhost makes this one a different host although both
    // are on loopback.
    const std::string other_url = "http://localhost:" + std::to_string(elsewhere.port());

    struct Case {
        const char* name;
        std::string built_in;
        bool raw_tcp;
        bool websocket;
        std::string url;
        std::string tunnel_body;
        std::string tunnel_error;
        std::optional<std::string> result;  // none: an error
        std::size_t tunnelled;
        // Compared only in rows with a result. The row where both routes fail leaves it empty and
        // has its own checks at the end of the loop.
        std::vector<std::string> warned;
    } cases[] = {
        {"the locked setting sends API requests through the tunnel only", api_url, true, false, api_url + "/api/x",
         "from the tunnel", "", "from the tunnel", 1, {}},
        {"with WebSocket the locked setting is ignored, and no fallback follows", api_url, true, true,
         api_url + "/api/x", "from the tunnel", "", "api unavailable", 0, {}},
        {"a 404 is a body, no fallback", api_url, false, false, api_url + "/api/missing", "from the tunnel", "",
         "missing", 0, {}},
        {"a 500 from the API server falls back to the tunnel", api_url, false, false, api_url + "/api/broken",
         "from the tunnel", "", "from the tunnel", 1,
         {"HTTP POST to " + api_url + "/api/broken failed or 5xx (result: Ok(500)), trying TCP proxy fallback"}},
        {"a 500 from another host is returned as it is", api_url, false, false, other_url + "/api/broken",
         "from the tunnel", "", "elsewhere broken", 0, {}},
        {"a proxied 500 without error is a success", api_url, false, false, api_url + "/api/broken", "proxied 500",
         "", "proxied 500", 1,
         {"HTTP POST to " + api_url + "/api/broken failed or 5xx (result: Ok(500)), trying TCP proxy fallback"}},
        {"both fail: the first result stands", closed_url, false, false, closed_url + "/api/x?token=1", "",
         "upstream down", std::nullopt, 1, {}},
        {"on the public domain neither tunnel nor fallback happens", "https://api.quorvane.com", true, false,
         api_url + "/api/broken", "from the tunnel", "", "api broken", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        const std::size_t before = tunnelled();
        built_in_api_server().set(c.built_in);
        // Every row overwrites all the settings it depends on, so rows can be added or reordered
        // without inheriting anything from the one before.
        config::LOCKED_SETTINGS->set(c.raw_tcp ? config::StringMap{{"use-raw-tcp-for-api", "Y"}} : config::StringMap{});
        config::set_option("allow-websocket", c.websocket ? "Y" : "");
        // The status follows from the body text: only "proxied 500" is sent with 500. The
        // "upstream down" row therefore has status 200 and fails through its error string alone.
        answer_from_tunnel(c.tunnel_body, c.tunnel_error, c.tunnel_body == "proxied 500" ? 500 : 200);
        auto got = post(c.url);
        // An assertion rather than an expectation, because the lines below dereference the result
        // or read its error according to this match.
        ASSERT_EQ(got.has_value(), c.result.has_value()) << (got ? *got : got.error().text());
        if (got) {
            EXPECT_EQ(*got, *c.result);
        }
        EXPECT_EQ(tunnelled() - before, c.tunnelled);
        if (c.result) {
            EXPECT_EQ(warnings(), c.warned);
            continue;
        }
        // Both failed: the HTTP error is the result, and each failure has its warning.
        EXPECT_TRUE(got.error().text().starts_with("HttpError { kind: Request")) << got.error().text();
        const auto warned = warnings();
        ASSERT_EQ(warned.size(), 2u);
        // The posted URL ended in /api/x?token=1, but the warning gives it without the query.
        EXPECT_TRUE(warned[0].starts_with("HTTP POST to " + closed_url + "/api/x failed or 5xx (result: Err(\"HttpError"))
            << warned[0];
        EXPECT_TRUE(warned[0].ends_with("\")), trying TCP proxy fallback")) << warned[0];
        EXPECT_EQ(warned[1], "TCP proxy fallback also failed: TCP proxy error: upstream down");
        // Covers every captured message, including the HTTP error text quoted inside the first
        // warning, so the query must not leak through there either.
        EXPECT_EQ(logs.count_containing("token"), 0u);
    }
}

TEST_F(ApiRequestTest, TheApiServerAndItsHosts) {
    struct Case {
        std::string built_in;
        std::string locked_https_port;
        std::string url;
        std::string api;
        bool on_api;
    } cases[] = {
        {"https://api.example.com", "", "https://API.Example.com:8443/other/path", "https://api.example.com", true},
        {"https://api.example.com", "", "http://api.example.com", "https://api.example.com", true},
        {"https://api.example.com", "", "https://example.com/api", "https://api.example.com", false},
        {"https://api.example.com", "", "not a url", "https://api.example.com", false},
        {"https://api.example.com:21114", "", "https://api.example.com/x", "https://api.example.com", true},
        {"https://api.example.com:21114", "Y", "https://api.example.com/x", "https://api.example.com:21114", true},
        {"http://api.example.com:21114", "", "http://api.example.com/x", "http://api.example.com:21114", true},
        {"https://admin.quorvane.com", "", "https://admin.quorvane.com/api", "https://admin.quorvane.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.built_in + " " + c.url);
        built_in_api_server().set(c.built_in);
        // An empty column means the setting is absent from the map, not present with an empty
        // value.
        config::LOCKED_SETTINGS->set(c.locked_https_port.empty()
                                         ? config::StringMap{}
                                         : config::StringMap{{"allow-https-21114", c.locked_https_port}});
        EXPECT_EQ(api_server_url(), c.api);
        EXPECT_EQ(is_api_server_url(c.url), c.on_api);
    }
    built_in_api_server().set("https://api.example.com");
    // With registration locked to "N" there is no API server at all, even though one is built in,
    // so no URL can match it.
    config::LOCKED_SETTINGS->set({{"register-device", "N"}});
    EXPECT_EQ(api_server_url(), "");
    EXPECT_FALSE(is_api_server_url("https://api.example.com/x"));
    EXPECT_EQ(locked_setting("register-device"), "N");
    EXPECT_EQ(locked_setting("absent"), "");
}

// The extra header is split at ": " and used only when that gives exactly a name and a value: "A:
// b: c" gives three parts and is dropped. A content type is recognized in any letter case,
// replaces the JSON default and keeps its own spelling.
TEST(TcpProxyHeaders, TheJsonTypeComesFirstUnlessTheExtraHeaderIsAContentType) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const std::pair<std::string, Pairs> cases[] = {
        {"", {{"Content-Type", "application/json"}}},
        {"Authorization: Bearer t", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}},
        {"content-TYPE: text/plain", {{"content-TYPE", "text/plain"}}},
        {"A: b: c", {{"Content-Type", "application/json"}}},
        {"no separator", {{"Content-Type", "application/json"}}},
    };
    for (const auto& [extra, expected] : cases) {
        Pairs got;
        for (const auto& h : tcp_proxy_headers(extra)) got.emplace_back(h.name(), h.value());
        EXPECT_EQ(got, expected) << extra;
    }
}

TEST_F(ApiRequestTest, TheTunnelSendsOneRequestOverASecuredConnection) {
    // 0xE9 starts a three-byte UTF-8 sequence, but a space follows, so the byte is invalid and
    // comes back as U+FFFD, the bytes EF BF BD.
    answer_from_tunnel("caf\xE9 ok");
    auto got = runtime::block_on(
        tcp_proxy_post("https://api.example.com/api/thing?x=1&y=2#frag", R"({"b":2})", "X-Key: v"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "caf\xEF\xBF\xBD ok") << "invalid UTF-8 is replaced";
    // Held until the test ends, so the reference into requests below stays valid and nothing after
    // this may take the lock again.
    std::lock_guard guard(tunnel->lock);
    ASSERT_EQ(tunnel->requests.size(), 1u);
    const auto& request = tunnel->requests[0];
    EXPECT_EQ(request.method(), "POST");
    // The tunnel carries path and query without scheme, host or fragment. The Debug line checked
    // below leaves out the query as well.
    EXPECT_EQ(request.path(), "/api/thing?x=1&y=2");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : request.headers()) headers.emplace_back(h.name(), h.value());
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                          {"X-Key", "v"}}));
    EXPECT_EQ(std::string(request.body().begin(), request.body().end()), R"({"b":2})");
    EXPECT_EQ(logs.count(Level::Debug, kTarget,
                         "Sending POST /api/thing via TCP proxy to " + rendezvous_server.server->address()),
              1u);
    EXPECT_EQ(logs.count_containing("Connection secured"), 0u);
}

TEST_F(ApiRequestTest, TheTunnelRefusesAConnectionTheKeyExchangeDidNotSecure) {
    // Opens with a server list instead of a key offer, so the client is connected but has no
    // session key.
    FakeServer unsecured(tunnel_script(tunnel, First::ServerList));
    config::set_option("custom-rendezvous-server", unsecured.server->address());
    auto got = runtime::block_on(tcp_proxy_post("https://api.example.com/api/x", R"({"secret":1})", ""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "TCP proxy connection is not secured");
    // Shows that the client really connected; without this the empty frame list below would also
    // pass if no connection had been made.
    EXPECT_EQ(unsecured.server->wait_accepted(1), 1u);
    std::lock_guard guard(unsecured.observed->lock);
    EXPECT_TRUE(unsecured.observed->clear_frames.empty()) << "nothing of the request went out in the clear";
}

TEST_F(ApiRequestTest, TheTunnelsFailuresAndTimeLimits) {
    FakeServer silent({.first = First::Silent});
    testing::Script never_answers = tunnel_script(tunnel);
    // The default opening stays, so the key exchange completes and only the reply is missing.
    // Nothing is recorded in the tunnel.
    never_answers.answer = [](std::span<const std::uint8_t>) { return std::optional<Bytes>(); };
    FakeServer mute(std::move(never_answers));
    // The key exchange limit is shorter than the deadline, so the silent server should end the
    // call at about 200 ms and the mute one at 400 ms. Both give the same text, so the rows do not
    // prove which limit ended the call.
    const TunnelLimits quick{.deadline_ms = 400, .connect_ms = 2000, .key_exchange_ms = 200};
    struct Case {
        const char* name;
        std::string server;
        std::string key;
        bool other_payload;
        std::string error;
    } cases[] = {
        {"a silent server: the key exchange's limit", silent.server->address(), silent.keys.key_text(), false,
         "deadline has elapsed"},
        {"a secured server that never answers: the whole deadline", mute.server->address(), mute.keys.key_text(),
         false, "deadline has elapsed"},
        {"an answer that is no proxied response", rendezvous_server.server->address(),
         rendezvous_server.keys.key_text(), true, "Unexpected response from TCP proxy"},
        {"an offer signed by another key", rendezvous_server.server->address(), silent.keys.key_text(), false,
         "Signature mismatch in key exchange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::set_option("custom-rendezvous-server", c.server);
        // Set in every row along with the server, since the last row pairs the working server with
        // the silent server's key on purpose.
        config::set_option("key", c.key);
        {
            // Released before the request is posted; the callback needs the same lock and could
            // not answer while it was held here.
            std::lock_guard guard(tunnel->lock);
            tunnel->answer_with_other_payload = c.other_payload;
        }
        auto got = runtime::block_on(tcp_proxy_post("https://api.example.com/api/x", "{}", "", quick));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
    }

}

// A missing port becomes 21116, and an IPv6 literal that gets one is put in brackets: 2001:db8::1
// becomes [2001:db8::1]:21116. A port without a host counts as no server, just like an empty
// string.
TEST(TcpProxyTarget, TheServerInForceWithItsDefaultPort) {
    const std::pair<std::string, std::string> cases[] = {
        {"rs.example.com", "rs.example.com:21116"},
        {"rs.example.com:30000", "rs.example.com:30000"},
        {"2001:db8::1", "[2001:db8::1]:21116"},
        // Tried as they are: check_port leaves a literal without a group at both ends alone.
        {"::1", "::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"[::1]:30000", "[::1]:30000"},
        {"", "No rendezvous server configured for TCP proxy"},
        {":21116", "No rendezvous server configured for TCP proxy"},
    };
    for (const auto& [server, expected] : cases) {
        const auto target = tcp_proxy_target(server);
        // The expected column holds either the target or the error text, so a row does not say
        // which of the two it got except by its wording.
        EXPECT_EQ(target ? *target : target.error().text(), expected) << server;
    }
}

}  // namespace
}  // namespace common
