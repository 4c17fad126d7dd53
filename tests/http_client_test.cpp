// The HTTP client layer: the probe's TLS ladder on a scripted transport, then real curl
// against real loopback servers and proxies.

#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/testing/certificates.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/peers.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/log_safe_url.hpp"
#include "src/zelqs_http/curl_transport.hpp"
#include "src/zelqs_http/http_client.hpp"
#include "tests/http_test_support.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// test coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelqs_http::http_client {
namespace {

namespace config = zelq_common::config;
namespace tls = zelq_common::tls;
namespace runtime = zelq_common::runtime;
using testing::CannedResponse;
using testing::HttpServer;
using testing::ScriptedTransport;
using testing::respond;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;

constexpr std::string_view kTarget = "libquorvane::zelqs_http::http_client";

class HttpClientTest : public zelq_common::testing::ConfigHome {
protected:
    HttpClientTest() { tls::clear_tls_caches(); }
    ~HttpClientTest() override {
        tls::clear_tls_caches();
        config::set_socks(std::nullopt);
        platform::set_paths(paths_);
    }

    static std::size_t at(const LogCapture& logs, Level level) {
        std::size_t n = 0;
        for (const auto& r : logs.records()) n += r.level == level && r.target == kTarget ? 1 : 0;
        return n;
    }

    LogCapture logs;

private:
    platform::Paths paths_ = platform::paths();
};

Task<HttpResult<Response>> send_with(TlsType type, bool accept_invalid, Request request,
                                     Transport& transport = curl_transport()) {
    Client client = co_await build_http_client(type, accept_invalid, transport);
    co_return co_await client.send(std::move(request));
}

HttpResult<Response> get(std::string url, TlsType type = TlsType::Plain, bool accept_invalid = false) {
    return runtime::block_on(send_with(type, accept_invalid, Request{Method::Get, std::move(url), {}, {}}));
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- the probe's ladder ----

struct Success {
    TlsType type;
    bool accept_invalid;
    std::uint16_t status = 200;
};

TEST_F(HttpClientTest, TheProbeLadderTriesRecordsAndReturns) {
    using T = TlsType;
    struct Case {
        const char* name;
        T type;
        bool from_cache;
        Decision attempt;
        Decision initial;
        std::vector<Success> working;
        std::vector<std::string> attempts;
        std::string returned;
        std::optional<std::pair<T, bool>> recorded;
        std::size_t warnings;
        std::size_t errors;
    } cases[] = {
        {"nothing cached, insecure fallback allowed", T::PortableTls, false, std::nullopt, std::nullopt, {},
         {"PortableTls", "PortableTls+invalid", "NativeTls", "NativeTls+invalid"}, "NativeTls+invalid", std::nullopt,
         3, 1},
        {"nothing cached, insecure fallback not allowed", T::PortableTls, false, false, false, {},
         {"PortableTls", "NativeTls"}, "NativeTls", std::nullopt, 1, 1},
        {"the platform TLS works after the portable one", T::PortableTls, false, false, false,
         {{T::NativeTls, false}}, {"PortableTls", "NativeTls"}, "NativeTls", std::pair(T::NativeTls, false), 1, 0},
        {"accepting invalid certificates works", T::PortableTls, false, std::nullopt, std::nullopt,
         {{T::PortableTls, true}}, {"PortableTls", "PortableTls+invalid"}, "PortableTls+invalid",
         std::pair(T::PortableTls, true), 1, 0},
        {"an undecided success is recorded as no", T::PortableTls, false, std::nullopt, std::nullopt,
         {{T::PortableTls, false}}, {"PortableTls"}, "PortableTls", std::pair(T::PortableTls, false), 0, 0},
        {"a 404 answer is a success", T::PortableTls, false, false, false, {{T::PortableTls, false, 404}},
         {"PortableTls"}, "PortableTls", std::pair(T::PortableTls, false), 0, 0},
        {"cached platform TLS with an undecided flag", T::NativeTls, true, std::nullopt, std::nullopt, {},
         {"NativeTls", "NativeTls+invalid"}, "NativeTls+invalid", std::nullopt, 1, 1},
        {"cached portable TLS with an undecided flag", T::PortableTls, true, std::nullopt, std::nullopt, {},
         {"PortableTls", "PortableTls+invalid"}, "PortableTls+invalid", std::nullopt, 1, 1},
        {"both cached: no request", T::NativeTls, true, false, false, {}, {}, "NativeTls", std::nullopt, 0, 0},
        {"plain fails at once", T::Plain, false, false, false, {}, {"Plain"}, "Plain", std::nullopt, 0, 1},
    };
    const std::string url = "https://updates.example/file";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls::clear_tls_caches();
        logs.clear();
        ScriptedTransport transport;
        for (const auto& w : c.working) transport.script(w.type, w.accept_invalid, testing::response_of(w.status));
        BlockingClient client =
            probe_http_client_for_url(url, url, c.type, c.from_cache, c.attempt, c.initial, transport);
        EXPECT_EQ(transport.attempts(), c.attempts);
        EXPECT_EQ(testing::choice_name(client.config()), c.returned);
        for (const auto& call : transport.calls()) {
            EXPECT_EQ(call.request.method, Method::Head);
            EXPECT_EQ(call.request.url, url);
        }
        if (c.recorded) {
            EXPECT_EQ(tls::get_cached_tls_type(url), c.recorded->first);
            EXPECT_EQ(tls::get_cached_insecure_fallback(url, true), c.recorded->second);
            EXPECT_EQ(logs.count(Level::Info, kTarget,
                                 "Successfully connected to server https://updates.example/file with " +
                                     std::string(tls::to_string(c.recorded->first))),
                      1u);
        } else {
            EXPECT_FALSE(tls::get_cached_tls_type(url));
        }
        EXPECT_EQ(at(logs, Level::Warn), c.warnings);
        EXPECT_EQ(at(logs, Level::Error), c.errors);
    }
}

TEST_F(HttpClientTest, TheProbeLogsItsStepsWithTheCacheUrlMasked) {
    const std::string url = "https://updates.example/file";
    const std::string cache_url = "https://user:pw@proxy.example:8443/x?token=abc#frag";
    ScriptedTransport transport;
    probe_http_client_for_url(url, cache_url, TlsType::PortableTls, false, false, false, transport);
    const std::string detail =
        R"(HttpError { kind: Request, url: "https://updates.example/file", cause: "connection refused" })";
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                              "Failed to connect to server https://proxy.example:8443/x with portable TLS: " + detail +
                                  ", trying platform TLS"));
    EXPECT_TRUE(logs.contains(Level::Error, kTarget,
                              "Failed to connect to server https://proxy.example:8443/x with NativeTls, err: " +
                                  detail + "."));
    EXPECT_EQ(logs.count_containing("pw"), 0u);
    EXPECT_EQ(logs.count_containing("token"), 0u);

    // A failure that is no failure to send stops the ladder with a warning.
    logs.clear();
    ScriptedTransport malformed;
    malformed.fail_all(HttpError(HttpError::Kind::Builder, url, "URL using bad/illegal format"));
    auto client = probe_http_client_for_url(url, url, TlsType::PortableTls, false, std::nullopt, std::nullopt, malformed);
    EXPECT_EQ(malformed.attempts(), std::vector<std::string>{"PortableTls"});
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                              "Failed to connect to server https://updates.example/file with PortableTls, err: "
                              "invalid request for url (https://updates.example/file)."));
    EXPECT_EQ(at(logs, Level::Error), 0u);
}

// ---- building clients: TLS choice and proxy settings ----

TEST_F(HttpClientTest, ClientsCarryTheTlsChoiceAndTheConfiguredProxy) {
    struct Case {
        const char* name;
        std::optional<config::Socks5Server> socks;
        std::string route;  // empty: no proxy
        std::optional<std::string> username;
        std::string password;
    } cases[] = {
        {"no proxy", std::nullopt, "", std::nullopt, ""},
        {"socks5 with credentials", config::Socks5Server{"socks5://127.0.0.1:1080", "alice", "s3cret"},
         "socks5://127.0.0.1:1080", "alice", "s3cret"},
        {"a text without scheme is socks5", config::Socks5Server{"127.0.0.1:1085", "", ""}, "socks5://127.0.0.1:1085",
         std::nullopt, ""},
        {"http proxy, default port", config::Socks5Server{"http://proxy.example", "", ""}, "http://proxy.example:80",
         std::nullopt, ""},
        {"https proxy", config::Socks5Server{"https://proxy.example:8443", "u", "p"}, "https://proxy.example:8443", "u",
         "p"},
        {"a user name without password is no credential", config::Socks5Server{"http://proxy.example:3128", "u", ""},
         "http://proxy.example:3128", std::nullopt, ""},
        {"credentials of the URL", config::Socks5Server{"http://bob:pw@proxy.example:3128", "", ""},
         "http://proxy.example:3128", "bob", "pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::set_socks(c.socks);
        ScriptedTransport transport;
        const Client client = runtime::block_on(build_http_client(TlsType::NativeTls, true, transport));
        const ClientConfig& built = client.config();
        EXPECT_EQ(testing::choice_name(built), "NativeTls+invalid");
        EXPECT_EQ(built.limits.connect_timeout, kAsyncLimits.connect_timeout);
        EXPECT_EQ(built.limits.total_timeout, std::chrono::milliseconds(0));
        if (c.route.empty()) {
            EXPECT_FALSE(built.proxy);
            continue;
        }
        ASSERT_TRUE(built.proxy);
        EXPECT_EQ(built.proxy->url, c.route);
        EXPECT_EQ(built.proxy->username, c.username);
        EXPECT_EQ(built.proxy->password.view(), c.password);
    }
    config::set_socks(std::nullopt);

    ScriptedTransport transport;
    const BlockingClient blocking = build_http_client_sync(TlsType::Plain, true, transport);
    EXPECT_EQ(testing::choice_name(blocking.config()), "Plain") << "plain never accepts invalid certificates";
    EXPECT_EQ(blocking.config().limits.total_timeout, std::chrono::milliseconds(30'000));
    EXPECT_EQ(at(logs, Level::Info), 0u);
}

TEST_F(HttpClientTest, WithoutAnyRootTheDefaultClientVerifiesAgainstTheSystemStore) {
    auto paths = platform::paths();
    paths.web_root_store = home.join("no-web-roots");
    paths.system_trust_store = home.join("no-system-roots.crt");
    platform::set_paths(paths);
    ScriptedTransport transport;
    const Client client = runtime::block_on(build_http_client(TlsType::PortableTls, false, transport));
    EXPECT_EQ(testing::choice_name(client.config()), "default");
    EXPECT_TRUE(logs.contains(Level::Info, kTarget,
                              "Failed to create a client: no root certificates to verify servers against"));

    // With a proxy configured nothing goes out around it.
    config::set_socks(config::Socks5Server{"http://127.0.0.1:3128", "", ""});
    const Client proxied = runtime::block_on(build_http_client(TlsType::PortableTls, false, transport));
    EXPECT_EQ(proxied.config().broken,
              "Failed to create a proxied client: no root certificates to verify servers against");
}

// ---- real curl against real loopback servers ----

TEST_F(HttpClientTest, PlainRequestsCarryTheirHeadersInOrder) {
    HttpServer server([](const testing::ReceivedRequest& request) {
        return respond(201, request.method + " " + request.target + " " + request.body, {{"X-Answer", "yes"}});
    });
    Request post{Method::Post, server.url("/api/thing?x=1"), {{"X-First", "1"}, {"Content-Type", "application/json"}},
                 Bytes{'{', '}'}};
    auto posted = runtime::block_on(send_with(TlsType::Plain, false, post));
    ASSERT_TRUE(posted) << posted.error().detailed();
    EXPECT_EQ(posted->head.status, 201);
    EXPECT_EQ(posted->head.reason, "Created");
    EXPECT_EQ(posted->head.header("x-answer"), "yes");
    EXPECT_EQ(posted->text(), "POST /api/thing?x=1 {}");

    auto got = get(server.url("/plain"));
    ASSERT_TRUE(got) << got.error().detailed();
    EXPECT_EQ(got->text(), "GET /plain ");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    const auto& first = seen[0];
    EXPECT_EQ(first.count("Content-Type"), 1u);
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.count("Expect"), 0u);
    EXPECT_EQ(first.header("Accept-Encoding"), std::string(curl_transport::accepted_encodings()));
    std::vector<std::string> mine;
    for (const auto& [name, value] : first.headers)
        if (name.starts_with("X-") || name == "Content-Type") mine.push_back(name);
    EXPECT_EQ(mine, (std::vector<std::string>{"X-First", "Content-Type"}));
}

TEST_F(HttpClientTest, CertificatesAreVerifiedUnlessTheDecisionAcceptsInvalidOnes) {
    zelq_common::testing::TrustedTestCertificates trusted;
    const auto& certs = trusted.files();
    HttpServer good([](const testing::ReceivedRequest&) { return respond(200, "good"); },
                    std::pair(certs.server_cert_file, certs.server_key_file));
    HttpServer self_signed([](const testing::ReceivedRequest&) { return respond(200, "self"); },
                           std::pair(certs.self_signed_cert_file, certs.self_signed_key_file));
    struct Case {
        TlsType type;
        bool accept_invalid;
        bool self_signed;
        bool works;
    } cases[] = {
        {TlsType::PortableTls, false, false, true}, {TlsType::NativeTls, false, false, true},
        {TlsType::Plain, false, false, true},       {TlsType::PortableTls, false, true, false},
        {TlsType::NativeTls, false, true, false},   {TlsType::Plain, false, true, false},
        {TlsType::PortableTls, true, true, true},   {TlsType::NativeTls, true, true, true},
        {TlsType::Plain, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(tls::to_string(c.type)) + (c.accept_invalid ? " accepting" : "") +
                     (c.self_signed ? " self-signed" : " issued"));
        auto got = get((c.self_signed ? self_signed : good).url("/"), c.type, c.accept_invalid);
        EXPECT_EQ(got.has_value(), c.works) << (got ? "" : got.error().detailed());
        if (got) {
            EXPECT_EQ(got->text(), c.self_signed ? "self" : "good");
        } else {
            EXPECT_TRUE(got.error().is_send_failure());
        }
    }
    // The portable TLS alone trusts the web root store.
    const std::string web_roots = trusted.dir().join("web-roots");
    std::filesystem::create_directory(web_roots);
    std::filesystem::copy_file(certs.ca_file, web_roots + "/test-ca.crt");
    auto paths = platform::paths();
    paths.web_root_store = web_roots;
    paths.system_trust_store = trusted.dir().join("none.crt");
    platform::set_paths(paths);
    EXPECT_TRUE(get(good.url("/"), TlsType::PortableTls));
    EXPECT_FALSE(get(good.url("/"), TlsType::NativeTls));
}

std::string gzip(std::string_view text) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string zstd(std::string_view text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
}

TEST_F(HttpClientTest, CompressedBodiesArriveDecompressed) {
    const std::string text(5000, 'q');
    HttpServer server([&](const testing::ReceivedRequest& request) {
        if (request.target == "/gzip") return respond(200, gzip(text), {{"Content-Encoding", "gzip"}});
        if (request.target == "/zstd") return respond(200, zstd(text), {{"Content-Encoding", "zstd"}});
        return respond(200, "not compressed at all", {{"Content-Encoding", "zstd"}});
    });
    for (const std::string path : {"/gzip", "/zstd"}) {
        SCOPED_TRACE(path);
        auto got = get(server.url(path));
        ASSERT_TRUE(got) << got.error().detailed();
        EXPECT_EQ(text_of(got->body), text);
    }
    auto broken = get(server.url("/broken"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), HttpError::Kind::Decode);
}

TEST_F(HttpClientTest, AProbeAnsweredWith404OrARedirectIsRecordedAndGoesNoFurther) {
    zelq_common::testing::TrustedTestCertificates trusted;
    HttpServer elsewhere([](const testing::ReceivedRequest&) { return respond(200); });
    HttpServer server(
        [&](const testing::ReceivedRequest& request) {
            if (request.target == "/moved") return respond(302, "", {{"Location", elsewhere.url("/file.dmg")}});
            return respond(404);
        },
        std::pair(trusted.files().server_cert_file, trusted.files().server_key_file));
    for (const std::string path : {"/download/file.dmg", "/moved"}) {
        SCOPED_TRACE(path);
        tls::clear_tls_caches();
        const std::size_t before = server.requests().size();
        const std::string url = server.url(path);
        auto client = probe_http_client_for_url(url, url, TlsType::PortableTls, false, false, false);
        ASSERT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(server.requests().back().method, "HEAD");
        EXPECT_EQ(tls::get_cached_tls_type(url), TlsType::PortableTls);
        EXPECT_EQ(tls::get_cached_insecure_fallback(url, true), false);
    }
    EXPECT_EQ(elsewhere.connections(), 0u) << "the probe's HEAD followed the redirect";
    const std::string url = server.url("/download/file.dmg");
    auto got = probe_http_client_for_url(url, url, TlsType::PortableTls, true, false, false)
                   .send(Request{Method::Get, url, {}, {}});
    ASSERT_TRUE(got) << got.error().detailed();
    EXPECT_EQ(got->head.status, 404);
}

TEST_F(HttpClientTest, ASilentServerFailsOnTheConnectOrTheLowSpeedLimit) {
    zelq_common::testing::LoopbackServer no_handshake(zelq_common::testing::stay_silent);
    HttpServer no_answer([](const testing::ReceivedRequest&) {
        CannedResponse response;
        response.action = CannedResponse::Action::Silent;
        return response;
    });
    struct Case {
        const char* name;
        std::string url;
        Limits limits;
    } cases[] = {
        {"TLS handshake never answered", "https://" + no_handshake.address() + "/",
         {std::chrono::milliseconds(300), std::chrono::milliseconds(0), 0, std::chrono::seconds(0)}},
        {"request never answered", no_answer.url("/"),
         {std::chrono::milliseconds(300), std::chrono::milliseconds(0), 1, std::chrono::seconds(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = runtime::block_on([&]() -> Task<HttpResult<Response>> {
            Client client = co_await build_http_client(TlsType::PortableTls, false);
            client.set_limits(c.limits);
            Request request{Method::Get, c.url, {}, {}};
            co_return co_await client.send(std::move(request));
        }());
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is_timeout()) << got.error().detailed();
        EXPECT_TRUE(got.error().is_send_failure());
        EXPECT_EQ(got.error().to_error().kind(), zelq_common::ErrorKind::TimedOut);
    }
}

// One GET whose answer (or error) lands in `answer`; the arguments live in the frame.
Task<void> fetch_into(std::string url, std::string& answer, std::size_t& finished) {
    Request request{Method::Get, std::move(url), {}, {}};
    auto got = co_await send_with(TlsType::Plain, false, std::move(request));
    answer = got ? got->text() : got.error().detailed();
    ++finished;
}

TEST_F(HttpClientTest, ManyRequestsShareOneThreadAndACancelledOneEnds) {
    HttpServer server([](const testing::ReceivedRequest& request) { return respond(200, request.target); });
    HttpServer silent([](const testing::ReceivedRequest&) {
        CannedResponse response;
        response.action = CannedResponse::Action::Silent;
        return response;
    });
    runtime::Runtime rt;
    std::vector<std::string> answers(8);
    std::size_t finished = 0;
    for (std::size_t i = 0; i < answers.size(); ++i)
        rt.spawn(fetch_into(server.url("/" + std::to_string(i)), answers[i], finished));
    auto cancelled = rt.block_on(zelq_common::timeout(
        200, send_with(TlsType::Plain, false, Request{Method::Get, silent.url("/"), {}, {}})));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), zelq_common::kDeadlineElapsed);
    while (finished < answers.size()) rt.block_on(zelq_common::sleep(0.01f));
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "/" + std::to_string(i));

    // A runtime dropped with a request in flight takes it down cleanly.
    std::string late;
    rt.spawn(fetch_into(silent.url("/late"), late, finished));
    rt.block_on(zelq_common::sleep(0.05f));
}

TEST_F(HttpClientTest, RequestsGoThroughRealProxiesWithAndWithoutCredentials) {
    zelq_common::testing::TrustedTestCertificates trusted;
    const auto& certs = trusted.files();
    auto via = [](const testing::ReceivedRequest& request) { return respond(200, "via " + request.target); };
    HttpServer plain_target(via);
    HttpServer secure_target(via, std::pair(certs.server_cert_file, certs.server_key_file));
    zelq_common::testing::MicrosocksPeer socks_open;
    zelq_common::testing::MicrosocksPeer socks_guarded(std::pair<std::string, std::string>{"alice", "s3cret"});
    zelq_common::testing::TinyproxyPeer http_open;
    zelq_common::testing::TinyproxyPeer http_guarded(std::pair<std::string, std::string>{"alice", "s3cret"});
    zelq_common::testing::StunnelPeer https_proxy(http_open.port(), certs.server_cert_file, certs.server_key_file);
    auto at_port = [](std::string scheme, std::uint16_t port) { return scheme + "://127.0.0.1:" + std::to_string(port); };
    struct Case {
        const char* name;
        config::Socks5Server socks;
        bool secure_target;
        bool works;
    } cases[] = {
        {"socks5", {at_port("socks5", socks_open.port()), "", ""}, false, true},
        {"socks5 to an https target", {at_port("socks5", socks_open.port()), "", ""}, true, true},
        {"socks5 with credentials", {at_port("socks5", socks_guarded.port()), "alice", "s3cret"}, false, true},
        {"socks5 with wrong credentials", {at_port("socks5", socks_guarded.port()), "alice", "nope"}, false, false},
        {"http proxy", {at_port("http", http_open.port()), "", ""}, false, true},
        {"http proxy tunnelling to an https target", {at_port("http", http_open.port()), "", ""}, true, true},
        {"http proxy with credentials", {at_port("http", http_guarded.port()), "alice", "s3cret"}, true, true},
        {"http proxy without the credentials it asks for", {at_port("http", http_guarded.port()), "", ""}, false, false},
        {"https proxy", {at_port("https", https_proxy.port()), "", ""}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::set_socks(c.socks);
        HttpServer& target = c.secure_target ? secure_target : plain_target;
        const std::size_t before = target.requests().size();
        auto got = get(target.url("/through"), TlsType::PortableTls);
        if (c.works) {
            ASSERT_TRUE(got) << got.error().detailed();
            EXPECT_EQ(got->text(), "via /through");
            EXPECT_EQ(target.requests().size(), before + 1);
        } else if (got) {
            // A proxy that refuses answers itself: the target never sees the request.
            EXPECT_EQ(got->head.status, 407);
            EXPECT_EQ(target.requests().size(), before);
        } else {
            EXPECT_TRUE(got.error().is_send_failure()) << got.error().detailed();
        }
    }
    EXPECT_EQ(logs.count_containing("s3cret"), 0u);
}

TEST_F(HttpClientTest, ABrokenProxySettingFailsClosed) {
    HttpServer target([](const testing::ReceivedRequest&) { return respond(200, "direct"); });
    struct Case {
        std::string proxy;
        std::string logged;
    } cases[] = {
        {"ftp://127.0.0.1:21", "Failed to configure proxy: "},
        {"socks5://no-such-host.invalid:1080", "Failed to configure proxy: "},
        {"http://[::1", "Failed to configure proxy: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        logs.clear();
        config::set_socks(config::Socks5Server{c.proxy, "alice", "s3cret"});
        auto got = get(target.url("/"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), HttpError::Kind::Setup);
        EXPECT_TRUE(got.error().message().starts_with(c.logged)) << got.error().message();
        EXPECT_EQ(logs.count_containing(c.logged), 1u);
        auto blocking = build_http_client_sync(TlsType::PortableTls, false).send(Request{Method::Get, target.url("/"), {}, {}});
        EXPECT_FALSE(blocking);
    }
    EXPECT_EQ(target.connections(), 0u) << "no byte went around the configured proxy";
    EXPECT_EQ(logs.count_containing("s3cret"), 0u);
}

// What the update download needs: streaming, redirect rules, a short body.
class FileSink final : public BodySink {
public:
    zelq_common::Result<void> head(const ResponseHead& h) override {
        heads.push_back(h.status);
        if (h.status == 500) return zelq_common::fail(zelq_common::Error::other("no file for a 500"));
        return {};
    }
    zelq_common::Result<void> write(std::span<const std::uint8_t> piece) override {
        if (heads.empty()) return zelq_common::fail(zelq_common::Error::other("body before head"));
        written.append(piece.begin(), piece.end());
        return {};
    }
    std::vector<std::uint16_t> heads;
    std::string written;
};

TEST_F(HttpClientTest, TheBlockingClientStreamsFollowsRedirectsAndCatchesShortBodies) {
    HttpServer plain([](const testing::ReceivedRequest&) { return respond(200, "plain"); });
    zelq_common::testing::TrustedTestCertificates trusted;
    const std::string plain_url = plain.url("/file");
    std::uint16_t https_port = 0;
    HttpServer secure(
        [&](const testing::ReceivedRequest& request) {
            const std::string self = "https://127.0.0.1:" + std::to_string(https_port);
            if (request.target == "/to-plain") return respond(302, "", {{"Location", plain_url}});
            if (request.target == "/to-file") return respond(301, "moved", {{"Location", self + "/file"}});
            if (request.target == "/loop") return respond(302, "", {{"Location", self + "/loop"}});
            if (request.target == "/fail") return respond(500, "server error");
            if (request.target == "/short") {
                CannedResponse response = respond(200, "only part");
                response.content_length = 1000;
                return response;
            }
            return respond(200, std::string(20000, 'd'));
        },
        std::pair(trusted.files().server_cert_file, trusted.files().server_key_file));
    https_port = secure.port();

    BlockingClient client = build_http_client_sync(TlsType::PortableTls, false);
    client.set_limits(kAsyncLimits);
    client.set_redirects({10, true, {}});
    auto fetch = [&](std::string path, FileSink& sink) {
        return client.send_streaming(Request{Method::Get, secure.url(path), {}, {}}, sink);
    };

    FileSink file;
    auto streamed = fetch("/to-file", file);
    ASSERT_TRUE(streamed) << streamed.error().detailed();
    EXPECT_EQ(streamed->status, 200);
    EXPECT_EQ(file.heads, std::vector<std::uint16_t>{200});
    EXPECT_EQ(file.written, std::string(20000, 'd'));

    struct Failure {
        std::string path;
        HttpError::Kind kind;
    } failures[] = {
        {"/to-plain", HttpError::Kind::Redirect},
        {"/loop", HttpError::Kind::Redirect},
        {"/short", HttpError::Kind::Body},
        {"/fail", HttpError::Kind::Body},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.path);
        FileSink sink;
        auto got = fetch(f.path, sink);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), f.kind) << got.error().detailed();
        EXPECT_FALSE(got.error().is_send_failure());
    }
    FileSink refused;
    auto refusal = fetch("/fail", refused);
    ASSERT_FALSE(refusal);
    ASSERT_TRUE(refusal.error().caller_error());
    EXPECT_EQ(refusal.error().caller_error()->text(), "no file for a 500");
    EXPECT_TRUE(plain.requests().empty()) << "the redirect to http was never followed";
}

TEST_F(HttpClientTest, BodiesHeldInMemoryAreBoundedAndStreamedOnesAreNot) {
    const std::string over(1001, 'b');
    HttpServer server([&](const testing::ReceivedRequest& request) {
        if (request.target == "/exact") return respond(200, std::string(1000, 'b'));
        if (request.target == "/gzip") return respond(200, gzip(over), {{"Content-Encoding", "gzip"}});
        return respond(200, over);
    });
    const std::pair<std::string, bool> cases[] = {{"/exact", true}, {"/over", false}, {"/gzip", false}};
    for (const auto& [path, fits] : cases) {
        SCOPED_TRACE(path);
        const std::string url = server.url(path);
        auto in_task = runtime::block_on([&]() -> Task<HttpResult<Response>> {
            Client client = co_await build_http_client(TlsType::Plain, false);
            client.set_body_limit(1000);
            Request request{Method::Get, url, {}, {}};
            co_return co_await client.send(std::move(request));
        }());
        BlockingClient blocking = build_http_client_sync(TlsType::Plain, false);
        blocking.set_body_limit(1000);
        auto in_thread = blocking.send(Request{Method::Get, url, {}, {}});
        for (const auto* got : {&in_task, &in_thread}) {
            if (fits) {
                ASSERT_TRUE(*got) << got->error().detailed();
                EXPECT_EQ((*got)->body.size(), 1000u);
                continue;
            }
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error().detailed(),
                      "HttpError { kind: Body, url: \"" + url + "\", cause: \"response body too large\" }");
        }
    }

    BlockingClient streaming = build_http_client_sync(TlsType::Plain, false);
    streaming.set_body_limit(1000);
    FileSink file;
    auto streamed = streaming.send_streaming(Request{Method::Get, server.url("/over"), {}, {}}, file);
    ASSERT_TRUE(streamed) << streamed.error().detailed();
    EXPECT_EQ(file.written, over);
}

// A redirect policy that judges its targets: the client follows them itself.
TEST_F(HttpClientTest, JudgedRedirectsAreFollowedHereAndARefusedTargetIsNeverReached) {
    auto echo = [](const testing::ReceivedRequest& request) {
        return respond(200, request.method + " " + request.body + " " + request.header("Authorization").value_or("-"));
    };
    HttpServer elsewhere(echo);
    std::string self;
    HttpServer server([&](const testing::ReceivedRequest& request) {
        if (request.target == "/chain") return respond(301, "a redirect's own body", {{"Location", "/found"}});
        if (request.target == "/found") return respond(302, "", {{"Location", self + "/echo"}});
        if (request.target == "/temporary") return respond(307, "", {{"Location", "/echo"}});
        if (request.target == "/away") return respond(307, "", {{"Location", elsewhere.url("/echo")}});
        if (request.target == "/loop") return respond(302, "", {{"Location", "/loop"}});
        if (request.target == "/ftp") return respond(302, "", {{"Location", "ftp://127.0.0.1/x"}});
        if (request.target == "/unusable") return respond(302, "", {{"Location", "http://["}});
        return echo(request);
    });
    self = server.url("");
    const std::string away = elsewhere.url("/echo");

    struct Case {
        const char* name;
        Method method;
        std::string path;
        bool refuse_elsewhere;
        bool https_only;
        std::string answer;  // the body, or the error's cause
        std::vector<std::string> judged;
    } cases[] = {
        {"a chain lands, a POST moved by 302 as a GET", Method::Post, "/chain", false, false, "GET  Bearer t",
         {self + "/found", self + "/echo"}},
        {"a 307 keeps the POST and its credentials", Method::Post, "/temporary", false, false, "POST {} Bearer t",
         {self + "/echo"}},
        {"credentials stay with their origin", Method::Post, "/away", false, false, "POST {} -", {away}},
        {"a refused target is never reached", Method::Get, "/away", true, false, "not there: " + away, {away}},
        {"https only", Method::Get, "/found", false, true, "redirect to a URL that is not https: " + self + "/echo",
         {self + "/echo"}},
        {"a loop ends at the maximum", Method::Get, "/loop", false, false, "Maximum (10) redirects followed",
         std::vector<std::string>(10, self + "/loop")},
        {"no other scheme", Method::Get, "/ftp", false, false,
         "redirect to a URL that is not http or https: ftp://127.0.0.1/x", {"ftp://127.0.0.1/x"}},
        {"a target that cannot be fetched", Method::Get, "/unusable", false, false,
         "URL using bad/illegal format or missing URL", {"http://["}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto judged = std::make_shared<std::vector<std::string>>();
        RedirectPolicy policy{10, c.https_only, [&c, judged, away](std::string_view target) -> zelq_common::Result<void> {
                                  judged->emplace_back(target);
                                  if (c.refuse_elsewhere && target == away)
                                      return zelq_common::fail(zelq_common::Error::other("not there: " + away));
                                  return {};
                              }};
        Request request{c.method, server.url(c.path), {{"Authorization", "Bearer t"}}, {}};
        if (c.method == Method::Post) request.body = Bytes{'{', '}'};
        auto got = runtime::block_on([&]() -> Task<HttpResult<Response>> {
            Client client = co_await build_http_client(TlsType::Plain, false);
            client.set_redirects(policy);
            co_return co_await client.send(request);
        }());
        EXPECT_EQ(*judged, c.judged);
        if (got) {
            EXPECT_EQ(got->text(), c.answer);
            continue;
        }
        EXPECT_EQ(got.error().kind(), HttpError::Kind::Redirect);
        EXPECT_EQ(got.error().cause(), c.answer);
        EXPECT_EQ(got.error().caller_error().has_value(), c.refuse_elsewhere);
    }
    EXPECT_EQ(elsewhere.connections(), 1u) << "only the allowed redirect reached the other server";

    // Streamed, the sink sees the answer alone: no redirect's head or body.
    BlockingClient blocking = build_http_client_sync(TlsType::Plain, false);
    blocking.set_redirects({10, false, [](std::string_view) { return zelq_common::Result<void>{}; }});
    FileSink file;
    auto streamed = blocking.send_streaming(Request{Method::Get, server.url("/chain"), {}, {}}, file);
    ASSERT_TRUE(streamed) << streamed.error().detailed();
    EXPECT_EQ(file.heads, std::vector<std::uint16_t>{200});
    EXPECT_EQ(file.written, "GET  -");
}

TEST_F(HttpClientTest, ConnectToMapsAHostNameToALoopbackServer) {
    HttpServer server([](const testing::ReceivedRequest& request) {
        return respond(200, request.header("Host").value_or("?"));
    });
    set_connect_to({"updates.quorvane.test:80:127.0.0.1:" + std::to_string(server.port())});
    auto got = get("http://updates.quorvane.test/version");
    set_connect_to({});
    ASSERT_TRUE(got) << got.error().detailed();
    EXPECT_EQ(got->text(), "updates.quorvane.test");
}

TEST(HttpResponse, TextFollowsTheCharsetAndReplacesWhatDoesNotDecode) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string text;
    } cases[] = {
        {"text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"application/json; charset=utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"text/plain; charset=\"ISO-8859-1\"", "caf\xE9", "caf\xC3\xA9"},
        {"text/plain;charset=windows-1252", "\x80", "\xE2\x82\xAC"},
        {"text/plain; charset=shift_jis", "\x82\xA0\xFF", "\xE3\x81\x82\xEF\xBF\xBD"},
        {"text/plain; charset=no-such-charset", "ok\xFF", "ok\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        Response response;
        response.head.headers.push_back({"Content-Type", c.content_type});
        response.body.assign(c.body.begin(), c.body.end());
        EXPECT_EQ(response.text(), c.text);
    }
}

TEST(LogSafeUrl, KeepsSchemeHostPortAndPathOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://user:pass@api.example.com:8443/api/x?token=1#frag", "https://api.example.com:8443/api/x"},
        {"http://example.com", "http://example.com/"},
        {"https://[2001:db8::1]:21114/api", "https://[2001:db8::1]:21114/api"},
        {"https://example.com:443/p", "https://example.com/p"},
        {"not a url", "<invalid-url>"},
        {"mailto:someone@example.com", "<invalid-url>"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(common::log_safe_url(url), shown) << url;
}

}  // namespace
}  // namespace zelqs_http::http_client
