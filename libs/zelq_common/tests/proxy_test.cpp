#include "libs/zelq_common/src/proxy.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/testing/certificates.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/echo_peers.hpp"
#include "libs/zelq_common/testing/fake_resolver.hpp"
#include "libs/zelq_common/testing/fake_tls_connector.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "libs/zelq_common/testing/peers.hpp"
#include "libs/zelq_common/testing/scripted_proxies.hpp"

namespace zelq_common::proxy {
namespace {

namespace asio = boost::asio;
using runtime::Task;
using testing::FakeTlsConnector;
using testing::LoopbackServer;
using testing::ScriptedConnectProxy;
using Outcome = FakeTlsConnector::Outcome;

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

ProxyResult<Proxy> build(std::string_view url) { return runtime::block_on(Proxy::from_url(url, 2000)); }

// Opens a tunnel and sends one framed message through it; the result is the echo.
Result<std::string> round_trip(const ProxySettings& settings, const std::string& target, bool insecure_allowed = false,
                               tls::Connector& connector = tls::default_connector(), std::uint64_t timeout_ms = 3000) {
    return runtime::block_on([&]() -> Task<Result<std::string>> {
        auto tunnel = co_await connect_through(settings, target, std::nullopt, timeout_ms, insecure_allowed, connector);
        if (!tunnel) co_return fail(tunnel.error());
        tcp::FramedStream stream(std::move(tunnel->stream), tunnel->local_address);
        const std::string ping = "ping through the proxy";
        if (auto sent = co_await stream.send_bytes({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()});
            !sent)
            co_return fail(sent.error());
        auto back = co_await stream.next();
        if (!back) co_return fail(back.error());
        if (!*back) co_return fail(ErrorKind::Other, "tunnel ended");
        co_return std::string((*back)->view());
    }());
}

// ---- building a proxy from its URL ----

TEST(ProxyFromUrl, KindsHostsAndErrors) {
    testing::ScopedResolver names({{"socks.test", {"127.0.0.7"}}, {"proxy.test", {"127.0.0.8"}}});
    struct Case {
        std::string_view url;
        std::string expected;  // kind and host, or the error's display text
    } cases[] = {
        {"127.0.0.1:1080", "socks5 127.0.0.1:1080"},
        {"socks5://127.0.0.1", "socks5 127.0.0.1:1080"},
        {"socks5://[::1]:9050", "socks5 [::1]:9050"},
        {"SOCKS5://socks.test:1081", "socks5 127.0.0.7:1081"},
        {"http://proxy.test", "http proxy.test"},
        {"http://proxy.test:80", "http proxy.test"},
        {"http://Proxy.Test:3128", "http proxy.test:3128"},
        {"https://proxy.test:8443", "https proxy.test:8443"},
        {"https://proxy.test:443", "https proxy.test"},
        {"http://[::1]:3128", "http [::1]:3128"},
        // host:port without a scheme parses as a URL with the host as its scheme: no retry.
        {"proxy.test:8080", "The url is error: proxy.test:8080"},
        {"socks4://proxy.test", "The url is error: socks4"},
        {"ftp://proxy.test", "The url is error: ftp"},
        {"socks5://unknown.test", "IO Error: failed to lookup address information: Name or service not known"},
        // Not a URL, and not one with "socks5://" in front either.
        {"127.0.0.1:99999", "The url parse error: invalid port number"},
        // A password in a URL that is no proxy URL never reaches the error text.
        {"alice:s3cret@proxy.test:8080", "The url is error: alice:***@proxy.test:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto proxy = build(c.url);
        if (!proxy) {
            EXPECT_EQ(proxy.error().fmt(), c.expected);
            continue;
        }
        std::string got;
        if (std::holds_alternative<Socks5>(proxy->kind)) got = "socks5 " + proxy->address_text();
        else if (const auto* h = std::get_if<Http>(&proxy->kind)) got = "http " + h->host;
        else got = "https " + std::get<Https>(proxy->kind).host;
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(proxy->timeout_ms, 2000u);
    }
}

TEST(ProxyFromUrl, CredentialsOnlyWithAPassword) {
    auto with = build("http://alice:pa%40ss@127.0.0.1:3128");
    ASSERT_TRUE(with);
    ASSERT_TRUE(with->auth());
    EXPECT_EQ(with->auth()->username, "alice");
    EXPECT_EQ(with->auth()->password.view(), "pa%40ss");  // as written, not decoded

    auto user_only = build("http://alice@127.0.0.1:3128");
    ASSERT_TRUE(user_only);
    EXPECT_FALSE(user_only->auth());

    user_only->set_auth("bob", "pw");
    ASSERT_TRUE(user_only->auth());
    EXPECT_EQ(user_only->auth()->username, "bob");
}

TEST(ProxyAddress, TextServerNameAndResolution) {
    testing::ScopedResolver names(std::map<std::string, std::vector<std::string>>{{"proxy.test", {"127.0.0.8"}}});
    struct Case {
        std::string_view url;
        std::string address_text;
        std::string server_name;
        std::string resolved;
    } cases[] = {
        {"http://proxy.test", "proxy.test:80", "proxy.test", "127.0.0.8:80"},
        {"http://proxy.test:80", "proxy.test:80", "proxy.test", "127.0.0.8:80"},
        {"https://proxy.test", "proxy.test:443", "proxy.test", "127.0.0.8:443"},
        {"https://proxy.test:8443", "proxy.test:8443", "proxy.test", "127.0.0.8:8443"},
        {"https://127.0.0.1:8443", "127.0.0.1:8443", "127.0.0.1", "127.0.0.1:8443"},
        // Bracketed IPv6 hosts: the address inside the brackets, the port after "]:".
        {"http://[::1]:3128", "[::1]:3128", "::1", "[::1]:3128"},
        {"https://[::1]", "[::1]:443", "::1", "[::1]:443"},
        {"socks5://127.0.0.1:1085", "127.0.0.1:1085", "127.0.0.1", "127.0.0.1:1085"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto proxy = build(c.url);
        ASSERT_TRUE(proxy) << proxy.error().fmt();
        EXPECT_EQ(proxy->address_text(), c.address_text);
        EXPECT_EQ(proxy->server_name(), c.server_name);
        auto resolved = runtime::block_on(proxy->resolve_address());
        ASSERT_TRUE(resolved) << resolved.error().fmt();
        const auto ip = resolved->address();
        EXPECT_EQ((ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + std::to_string(resolved->port()),
                  c.resolved);
    }

    Proxy unknown{Http{"nowhere.test:3128", std::nullopt}, 1000};
    auto failed = runtime::block_on(unknown.resolve_address());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ProxyError::Kind::IoError);
}

// ---- the CONNECT request and the target ----

TEST(ConnectRequest, AuthorityAndCredentials) {
    Proxy plain{Http{"p:3128", std::nullopt}, 1000};
    EXPECT_EQ(connect_request(plain, "rs.example", 21116).view(),
              "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n\r\n");

    const auto [host, port] = target_host_port(Endpoint(asio::ip::make_address("2001:db8::1"), 21116));
    EXPECT_EQ(connect_request(plain, host, port).view(),
              "CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n\r\n");
    EXPECT_EQ(target_host_port(Endpoint(asio::ip::make_address("192.0.2.7"), 80)).first, "192.0.2.7");

    Proxy authed{Http{"p:3128", std::nullopt}, 1000};
    authed.set_auth("Aladdin", "open sesame");
    EXPECT_EQ(connect_request(authed, "h", 1).view(),
              "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(ParseTarget, AddressesNamesAndErrors) {
    const std::string long_host(256, 'a');
    struct Case {
        std::string text;
        std::string expected;  // "ip <endpoint>", "name <host> <port>" or the error
    } cases[] = {
        {"192.0.2.7:21116", "ip 192.0.2.7:21116"},
        {"[2001:db8::1]:21116", "ip [2001:db8::1]:21116"},
        {"rs.example:21116", "name rs.example 21116"},
        {"rs.example:+80", "name rs.example 80"},
        {"rs.example", "invalid address format"},
        {"rs.example:65536", "invalid address format"},
        {"rs.example:x", "invalid address format"},
        {long_host + ":1", "overlong domain"},
        {std::string(255, 'b') + ":1", "name " + std::string(255, 'b') + " 1"},
    };
    for (const auto& c : cases) {
        auto target = parse_target(c.text);
        std::string got;
        if (!target) got = target.error().text();
        else if (const auto* e = std::get_if<Endpoint>(&*target))
            got = "ip " + (e->address().is_v6() ? "[" + e->address().to_string() + "]" : e->address().to_string()) +
                  ":" + std::to_string(e->port());
        else got = "name " + std::get<socks5::DomainTarget>(*target).host + " " +
                   std::to_string(std::get<socks5::DomainTarget>(*target).port);
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(ProxyError, DisplayAndDebugForms) {
    struct Case {
        ProxyError error;
        std::string display;
        std::string debug;
    } cases[] = {
        {ProxyError::io(Error::other("refused")), "IO Error: refused", "IoError(Error { kind: other, text: \"refused\" })"},
        {ProxyError::target_parse("x"), "Target parse error: x", "TargetParseError(\"x\")"},
        {ProxyError::http_parse(http_head::ParseError::TooManyHeaders), "HTTP parse error: too many headers",
         "HttpParseError(TooManyHeaders)"},
        {ProxyError::header_too_long(4097), "The maximum response header length is exceeded: 4097",
         "MaximumResponseHeaderLengthExceeded(4097)"},
        {ProxyError::end_of_file(), "The end of file is reached", "EndOfFile"},
        {ProxyError::url_bad_scheme("ftp"), "The url is error: ftp", "UrlBadScheme(\"ftp\")"},
        {ProxyError::url_parse(url::ParseError::EmptyHost), "The url parse error: empty host", "UrlParseScheme(EmptyHost)"},
        {ProxyError::no_http_code(), "No HTTP code was found in the response", "NoHttpCode"},
        {ProxyError::http_code(407), "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
        {ProxyError::address_resolution("invalid dns name"), "The proxy address resolution failed: invalid dns name",
         "AddressResolutionFailed(\"invalid dns name\")"},
        {ProxyError::native_tls("handshake failed"), "Platform TLS error: handshake failed",
         "NativeTlsError(\"handshake failed\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.fmt(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.to_error().text(), c.display);
    }
}

// ---- the CONNECT exchange against a scripted proxy ----

std::string head_of_length(std::size_t total) {
    std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
    head += std::string(total - head.size() - 4, 'p');
    return head + "\r\n\r\n";
}

TEST(HttpConnect, RepliesOfAScriptedProxy) {
    std::string seventeen = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 17; ++i) seventeen += "X-" + std::to_string(i) + ": v\r\n";
    seventeen += "\r\n";
    std::string sixteen = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 16; ++i) sixteen += "X-" + std::to_string(i) + ": v\r\n";
    sixteen += "\r\n";
    using After = ScriptedConnectProxy::After;
    struct Case {
        std::string name;
        std::string reply;
        After after;
        std::string expected;  // the echo, or the error
    } cases[] = {
        {"http/1.0 200", "HTTP/1.0 200 Connection established\r\nProxy-Agent: test\r\n\r\n", After::Echo,
         "ping through the proxy"},
        {"200 without reason", "HTTP/1.1 200\r\n\r\n", After::Echo, "ping through the proxy"},
        {"sixteen headers", sixteen, After::Echo, "ping through the proxy"},
        {"a head of exactly 4096 bytes", head_of_length(4096), After::Echo, "ping through the proxy"},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", After::Echo,
         "The HTTP code is not equal 200: 407"},
        {"seventeen headers", seventeen, After::Echo, "HTTP parse error: too many headers"},
        {"one byte more than 4096", head_of_length(4097), After::Echo,
         "The maximum response header length is exceeded: 4097"},
        {"bare LF lines", "HTTP/1.1 200 OK\nX: y\n\n", After::Close, "The end of file is reached"},
        {"closed before the blank line", "HTTP/1.1 200 OK\r\nX: y\r\n", After::Close, "The end of file is reached"},
        {"no status code", "\r\n\r\n", After::Echo, "No HTTP code was found in the response"},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", After::Echo, "HTTP parse error: invalid HTTP version"},
        {"invalid UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", After::Echo, "IO Error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedConnectProxy proxy(c.reply, c.after);
        auto got = round_trip({"http://" + loopback(proxy.port()), "", ""}, "echo.test:21116");
        EXPECT_EQ(got ? *got : got.error().text(), c.expected);
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0], "CONNECT echo.test:21116 HTTP/1.1\r\nHost: echo.test:21116\r\n\r\n");
    }
}

TEST(HttpConnect, AnEndlessLineStopsAtTheLimit) {
    // One line that never ends, on a connection that stays open: reading stops at the
    // limit instead of waiting for the line to end.
    ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\nX-Endless: " + std::string(20000, 'x'),
                               ScriptedConnectProxy::After::StaySilent);
    auto got = round_trip({"http://" + loopback(proxy.port()), "", ""}, "echo.test:1");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("The maximum response header length is exceeded: "))
        << got.error().text();
}

TEST(HttpConnect, BytesBehindTheReplyHeadStartTheTunnel) {
    // The proxy's first tunnel bytes (a framed "hi") arrive in the same read as its reply.
    ScriptedConnectProxy proxy(std::string("HTTP/1.1 200 OK\r\n\r\n") + "\x08hi", ScriptedConnectProxy::After::Echo);
    auto first = runtime::block_on([&]() -> Task<Result<std::string>> {
        auto tunnel = co_await connect_through({"http://" + loopback(proxy.port()), "", ""}, "echo.test:1",
                                               std::nullopt, 3000, false);
        if (!tunnel) co_return fail(tunnel.error());
        tcp::FramedStream stream(std::move(tunnel->stream), tunnel->local_address);
        auto message = co_await stream.next();
        if (!message || !*message) co_return fail(ErrorKind::Other, "no message");
        co_return std::string((*message)->view());
    }());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, "hi");
}

TEST(HttpConnect, SettingsCredentialsReplaceTheUrlsOnlyWhenComplete) {
    ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo);
    const std::string url = "http://u:p@" + loopback(proxy.port());
    ASSERT_TRUE(round_trip({url, "x", ""}, "h:1"));
    ASSERT_TRUE(round_trip({url, "x", "y"}, "h:1"));
    ASSERT_TRUE(round_trip({"http://u@" + loopback(proxy.port()), "", ""}, "h:1"));
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);  // u:p
    EXPECT_NE(requests[1].find("Proxy-Authorization: Basic eDp5\r\n"), std::string::npos);  // x:y
    EXPECT_EQ(requests[2].find("Proxy-Authorization"), std::string::npos);
}

TEST(ConnectThrough, ABadTargetFailsBeforeAnyConnection) {
    ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo);
    auto no_port = round_trip({"http://" + loopback(proxy.port()), "", ""}, "rs.example");
    ASSERT_FALSE(no_port);
    EXPECT_EQ(no_port.error().text(), "invalid address format");
    auto long_host = round_trip({"http://" + loopback(proxy.port()), "", ""}, std::string(256, 'a') + ":1");
    ASSERT_FALSE(long_host);
    EXPECT_EQ(long_host.error().text(), "overlong domain");
    EXPECT_EQ(proxy.wait_accepted(0), 0u);
}

TEST(ConnectThrough, ABracketedIpv6ProxyHostConnects) {
    ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo, /*ipv6=*/true);
    auto got = round_trip({"http://[::1]:" + std::to_string(proxy.port()), "", ""}, "echo.test:1");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "ping through the proxy");
}

TEST(ConnectThrough, LogsItsStepsAtTraceLevel) {
    ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo);
    testing::LogCapture logs;
    ASSERT_TRUE(round_trip({"http://" + loopback(proxy.port()), "", ""}, "echo.test:1"));
    const std::string_view target = "zelq_common::proxy";
    EXPECT_TRUE(logs.contains(log::Level::Trace, target, "Connect to proxy server"));
    EXPECT_TRUE(logs.contains(log::Level::Trace, target, "Resolving socket address"));
    EXPECT_TRUE(logs.contains(log::Level::Trace, target,
                              "Connect to remote http proxy server: " + loopback(proxy.port())));
}

// ---- SOCKS5 ----

TEST(Socks5, GreetingAndRequestBytes) {
    struct Case {
        std::string name;
        bool server_wants_password;
        ProxySettings settings_credentials;  // proxy filled in below
        std::string target;
        std::vector<std::uint8_t> greeting;
        std::vector<std::uint8_t> authentication;
        std::vector<std::uint8_t> request;
    } cases[] = {
        {"no credentials, a name",
         false,
         {"", "", ""},
         "echo.test:21116",
         {5, 1, 0},
         {},
         {5, 1, 0, 3, 9, 'e', 'c', 'h', 'o', '.', 't', 'e', 's', 't', 0x52, 0x7C}},
        {"credentials, an IPv4 address",
         true,
         {"", "al", "pw"},
         "192.0.2.7:80",
         {5, 2, 0, 2},
         {1, 2, 'a', 'l', 2, 'p', 'w'},
         {5, 1, 0, 1, 192, 0, 2, 7, 0, 80}},
        {"an IPv6 address",
         false,
         {"", "", ""},
         "[2001:db8::1]:443",
         {5, 1, 0},
         {},
         {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingSocks5Server server(c.server_wants_password);
        const std::string url = "socks5://" + loopback(server.port());
        auto got = round_trip({url, c.settings_credentials.username, c.settings_credentials.password}, c.target);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, "ping through the proxy");
        const auto exchanges = server.exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        EXPECT_EQ(exchanges[0].greeting, c.greeting);
        EXPECT_EQ(exchanges[0].authentication, c.authentication);
        EXPECT_EQ(exchanges[0].request, c.request);
    }
}

TEST(Socks5, CredentialLengthsAreChecked) {
    testing::RecordingSocks5Server server(true);
    const std::string url = "socks5://" + loopback(server.port());
    auto long_user = round_trip({url, std::string(256, 'u'), "pw"}, "h:1");
    ASSERT_FALSE(long_user);
    EXPECT_EQ(long_user.error().text(), "username length should between 1 to 255");
    auto long_password = round_trip({url, "u", std::string(256, 'p')}, "h:1");
    ASSERT_FALSE(long_password);
    EXPECT_EQ(long_password.error().text(), "password length should between 1 to 255");
}

TEST(Socks5, ThroughMicrosocks) {
    LoopbackServer echo(testing::framed_echo());
    testing::MicrosocksPeer open_proxy;
    auto direct = round_trip({"socks5://" + loopback(open_proxy.port()), "", ""}, loopback(echo.port()));
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(*direct, "ping through the proxy");

    testing::MicrosocksPeer guarded(std::pair<std::string, std::string>{"alice", "s3cret"});
    const std::string url = "socks5://" + loopback(guarded.port());
    auto authed = round_trip({url, "alice", "s3cret"}, loopback(echo.port()));
    ASSERT_TRUE(authed) << authed.error().text();
    auto from_url = round_trip({"socks5://alice:s3cret@" + loopback(guarded.port()), "", ""}, loopback(echo.port()));
    ASSERT_TRUE(from_url) << from_url.error().text();
    auto wrong = round_trip({url, "alice", "wrong"}, loopback(echo.port()));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "password authentication failed");
    auto none = round_trip({url, "", ""}, loopback(echo.port()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no acceptable auth methods");
}

// ---- HTTP and HTTPS proxies: real tinyproxy, stunnel in front of it ----

TEST(HttpProxy, ThroughTinyproxy) {
    LoopbackServer echo(testing::framed_echo());
    testing::TinyproxyPeer tinyproxy;
    auto got = round_trip({"http://" + loopback(tinyproxy.port()), "", ""}, loopback(echo.port()));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "ping through the proxy");

    testing::TinyproxyPeer guarded(std::pair<std::string, std::string>{"alice", "s3cret"});
    EXPECT_TRUE(round_trip({"http://" + loopback(guarded.port()), "alice", "s3cret"}, loopback(echo.port())));
    auto refused = round_trip({"http://" + loopback(guarded.port()), "", ""}, loopback(echo.port()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "The HTTP code is not equal 200: 407");
}

class HttpsProxy : public ::testing::Test {
protected:
    void SetUp() override { tls::clear_tls_caches(); }
    void TearDown() override { tls::clear_tls_caches(); }

    testing::TrustedTestCertificates trusted_;
    const testing::TestCertificates& certs_ = trusted_.files();
    LoopbackServer echo_{testing::framed_echo()};
    testing::TinyproxyPeer tinyproxy_;
};

TEST_F(HttpsProxy, ATrustedCertificateVerifiesAtTheFirstAttempt) {
    testing::StunnelPeer stunnel(tinyproxy_.port(), certs_.server_cert_file, certs_.server_key_file);
    testing::LogCapture logs;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        tls::clear_tls_caches();
        const std::string url = "https://" + host + ":" + std::to_string(stunnel.port());
        auto got = round_trip({url, "", ""}, loopback(echo_.port()));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, "ping through the proxy");
        const std::string cache_url = "https://" + host + ":" + std::to_string(stunnel.port());
        EXPECT_EQ(tls::get_cached_tls_type(cache_url), tls::TlsType::PortableTls);
        EXPECT_EQ(tls::get_cached_insecure_fallback(cache_url, true), false);
    }
    EXPECT_EQ(logs.count_containing("HTTPS proxy"), 0u);
}

TEST_F(HttpsProxy, ASelfSignedProxyIsAcceptedOnlyWhenAllowed) {
    testing::StunnelPeer stunnel(tinyproxy_.port(), certs_.self_signed_cert_file, certs_.self_signed_key_file);
    const std::string url = "https://127.0.0.1:" + std::to_string(stunnel.port());
    {
        testing::LogCapture logs;
        auto refused = round_trip({url, "", ""}, loopback(echo_.port()), /*insecure_allowed=*/false);
        ASSERT_FALSE(refused);
        // The ladder ends with the platform attempt, which failed verification too.
        EXPECT_TRUE(refused.error().text().starts_with("Platform TLS error: ")) << refused.error().text();
        EXPECT_EQ(logs.count_containing("falling back to the platform TLS"), 1u);
        EXPECT_EQ(tls::get_cached_tls_type(url), std::nullopt);
    }
    {
        testing::LogCapture logs;
        auto accepted = round_trip({url, "", ""}, loopback(echo_.port()), /*insecure_allowed=*/true);
        ASSERT_TRUE(accepted) << accepted.error().text();
        EXPECT_EQ(logs.count_containing("retrying accepting invalid certificates"), 1u);
        EXPECT_EQ(tls::get_cached_tls_type(url), tls::TlsType::PortableTls);
        EXPECT_EQ(tls::get_cached_insecure_fallback(url, true), true);
    }
    {
        // Remembered: one portable attempt that accepts the certificate, no warning.
        testing::LogCapture logs;
        auto again = round_trip({url, "", ""}, loopback(echo_.port()), /*insecure_allowed=*/true);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(logs.count_containing("HTTPS proxy"), 0u);
    }
}

// ---- the HTTPS ladder, with scripted TLS attempts in front of a scripted proxy ----

using Attempt = FakeTlsConnector::Attempt;
constexpr auto kPortable = tls::TlsType::PortableTls;
constexpr auto kNative = tls::TlsType::NativeTls;

TEST(HttpsLadder, AttemptsConnectionsAndWhatIsRemembered) {
    using Remembered = testing::RememberedTls;
    struct Case {
        std::string name;
        Remembered before;
        bool option;  // "allow-insecure-tls-fallback" is "Y"
        std::vector<Outcome> script;
        std::vector<Attempt> attempts;  // server names left empty: filled in below
        bool succeeds;
        Remembered after;
    } cases[] = {
        {"nothing remembered, verify, portable works", {}, false, {Outcome::Pass},
         {{kPortable, false, ""}}, true, {kPortable, false}},
        {"nothing remembered, verify, platform works", {}, false, {Outcome::Fail, Outcome::Pass},
         {{kPortable, false, ""}, {kNative, false, ""}}, true, {kNative, false}},
        {"nothing remembered, verify, all fail", {}, false, {Outcome::Fail, Outcome::Fail},
         {{kPortable, false, ""}, {kNative, false, ""}}, false, {}},
        {"nothing remembered, undecided, accepting portable works", {}, true, {Outcome::Fail, Outcome::Pass},
         {{kPortable, false, ""}, {kPortable, true, ""}}, true, {kPortable, true}},
        {"nothing remembered, undecided, platform works", {}, true, {Outcome::Fail, Outcome::Fail, Outcome::Pass},
         {{kPortable, false, ""}, {kPortable, true, ""}, {kNative, false, ""}}, true, {kNative, false}},
        {"nothing remembered, undecided, all fail", {}, true, {Outcome::Fail, Outcome::Fail, Outcome::Fail},
         {{kPortable, false, ""}, {kPortable, true, ""}, {kNative, false, ""}}, false, {}},
        {"portable remembered verifying, fails", {kPortable, false}, true, {Outcome::Fail},
         {{kPortable, false, ""}}, false, {kPortable, false}},
        {"portable remembered accepting", {kPortable, true}, true, {Outcome::Pass},
         {{kPortable, true, ""}}, true, {kPortable, true}},
        {"portable remembered accepting, option now off", {kPortable, true}, false, {Outcome::Pass},
         {{kPortable, false, ""}}, true, {kPortable, false}},
        {"platform remembered accepting", {kNative, true}, true, {Outcome::Pass},
         {{kNative, true, ""}}, true, {kNative, true}},
        {"platform remembered, fails: no fallback", {kNative, false}, true, {Outcome::Fail},
         {{kNative, false, ""}}, false, {kNative, false}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls::clear_tls_caches();
        ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo);
        const std::string url = "https://" + loopback(proxy.port());
        c.before.store(url);
        FakeTlsConnector connector(c.script);
        testing::LogCapture logs;
        auto got = round_trip({url, "", ""}, "echo.test:1", c.option, connector);
        EXPECT_EQ(got.has_value(), c.succeeds) << (got ? *got : got.error().text());
        for (auto& a : c.attempts) a.server_name = "127.0.0.1";  // an IP server name
        EXPECT_EQ(connector.attempts(), c.attempts);
        // Each further attempt opened a connection of its own.
        EXPECT_EQ(proxy.wait_accepted(c.attempts.size()), c.attempts.size());
        EXPECT_EQ(Remembered::of(url), c.after);
        if (!c.succeeds && c.before.type == kPortable) {
            EXPECT_EQ(logs.count_containing("Failed to connect to the HTTPS proxy server: IoError("), 1u);
        }
    }
}

TEST(HttpsLadder, RowsThatOnlyADirectCallReaches) {
    // The per-host memory always records a variant together with its flag, so a remembered
    // variant without a decision, or an accepting decision without a variant, comes only
    // from a direct call of the two operations.
    struct Case {
        std::string name;
        std::optional<tls::TlsType> remembered;
        std::optional<bool> decision;
        std::vector<Outcome> script;
        std::vector<Attempt> attempts;
        testing::RememberedTls after;
    } cases[] = {
        {"nothing remembered, accept: the platform attempt accepts too", std::nullopt, true,
         {Outcome::Fail, Outcome::Pass}, {{kPortable, true, "127.0.0.1"}, {kNative, true, "127.0.0.1"}}, {kNative, true}},
        {"portable remembered, undecided: verify, then accept", kPortable, std::nullopt,
         {Outcome::Fail, Outcome::Pass}, {{kPortable, false, "127.0.0.1"}, {kPortable, true, "127.0.0.1"}},
         {kPortable, true}},
        {"portable remembered, undecided: both fail, no platform attempt", kPortable, std::nullopt,
         {Outcome::Fail, Outcome::Fail}, {{kPortable, false, "127.0.0.1"}, {kPortable, true, "127.0.0.1"}}, {}},
        {"platform remembered, undecided: one verifying attempt", kNative, std::nullopt, {Outcome::Pass},
         {{kNative, false, "127.0.0.1"}}, {kNative, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls::clear_tls_caches();
        ScriptedConnectProxy server("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo);
        FakeTlsConnector connector(c.script);
        const Proxy proxy{Https{loopback(server.port()), std::nullopt}, 2000};
        const HttpsContext context{"https://" + proxy.address_text(), Endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   Endpoint(asio::ip::make_address("127.0.0.1"), server.port()), socks5::DomainTarget{"echo.test", 1}, &connector};
        auto got = runtime::block_on([&]() -> Task<Result<void>> {
            auto connection = co_await connect_with_timeout(context.local, context.proxy_address, proxy);
            if (!connection) co_return fail(connection.error());
            Result<byte_stream::ByteStream> stream = fail(ErrorKind::Other, "not run");
            if (c.remembered == kNative) {
                stream = co_await connect_https_native(proxy, context, std::move(*connection), c.decision);
            } else {
                stream = co_await connect_https_portable(proxy, context, std::move(*connection),
                                                         c.remembered.has_value(), c.decision);
            }
            if (!stream) co_return fail(stream.error());
            co_return Result<void>{};
        }());
        EXPECT_EQ(got.has_value(), c.after.type.has_value()) << (got ? "" : got.error().text());
        EXPECT_EQ(connector.attempts(), c.attempts);
        EXPECT_EQ(server.wait_accepted(c.attempts.size()), c.attempts.size());
        EXPECT_EQ(testing::RememberedTls::of(context.cache_url), c.after);
    }
}

TEST(HttpsLadder, ATimeOutEndsTheLadderAtOnce) {
    tls::clear_tls_caches();
    ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo);
    FakeTlsConnector connector({Outcome::Hang});
    auto got = round_trip({"https://" + loopback(proxy.port()), "", ""}, "echo.test:1", true, connector, 200);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "deadline has elapsed");
    EXPECT_EQ(connector.attempts().size(), 1u);
    EXPECT_EQ(proxy.wait_accepted(1), 1u);
    EXPECT_EQ(tls::get_cached_tls_type("https://" + loopback(proxy.port())), std::nullopt);
}

TEST(HttpsLadder, A407MovesTheLadderOnAndTheLastErrorEndsIt) {
    tls::clear_tls_caches();
    ScriptedConnectProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", ScriptedConnectProxy::After::Echo);
    FakeTlsConnector connector;
    auto got = round_trip({"https://" + loopback(proxy.port()), "", ""}, "echo.test:1", false, connector);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "The HTTP code is not equal 200: 407");
    EXPECT_EQ(connector.attempts().size(), 2u);
    EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(HttpsLadder, AnInvalidDnsNameFailsEveryPortableAttempt) {
    tls::clear_tls_caches();
    ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo);
    testing::ScopedResolver names({{"bad_-.test", {"127.0.0.1"}}, {"-bad.test", {"127.0.0.1"}}});
    FakeTlsConnector connector({Outcome::Fail});
    auto got = round_trip({"https://-bad.test:" + std::to_string(proxy.port()), "", ""}, "echo.test:1", true, connector);
    ASSERT_FALSE(got);
    // Two portable attempts that never reached a handshake, then the platform one.
    EXPECT_EQ(connector.attempts(), (std::vector<Attempt>{{kNative, false, "-bad.test"}}));
    EXPECT_EQ(proxy.wait_accepted(3), 3u);

    tls::clear_tls_caches();
    tls::upsert_tls_cache("https://-bad.test:" + std::to_string(proxy.port()), kPortable, false);
    auto remembered = round_trip({"https://-bad.test:" + std::to_string(proxy.port()), "", ""}, "echo.test:1", false,
                                 connector);
    ASSERT_FALSE(remembered);
    EXPECT_EQ(remembered.error().text(), "The proxy address resolution failed: invalid dns name");
}

TEST(HttpsLadder, ABracketedIpv6HostIsVerifiedAsAnIpAddress) {
    tls::clear_tls_caches();
    ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo, /*ipv6=*/true);
    FakeTlsConnector connector;
    const std::string url = "https://[::1]:" + std::to_string(proxy.port());
    auto got = round_trip({url, "", ""}, "echo.test:1", false, connector);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(connector.attempts(), (std::vector<Attempt>{{kPortable, false, "::1"}}));
    EXPECT_EQ(tls::get_cached_tls_type(url), kPortable);
}

TEST(HttpsLadder, APlainRememberedVariantIsRefused) {
    tls::clear_tls_caches();
    ScriptedConnectProxy proxy("HTTP/1.1 200 OK\r\n\r\n", ScriptedConnectProxy::After::Echo);
    FakeTlsConnector connector;
    // No connection records Plain for an https URL; the state is forced to show the guard.
    tls::upsert_tls_cache("https://" + loopback(proxy.port()), tls::TlsType::Plain, false);
    auto got = round_trip({"https://" + loopback(proxy.port()), "", ""}, "echo.test:1", false, connector);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Unreachable, TlsType::Plain in HTTPS proxy");
    EXPECT_TRUE(connector.attempts().empty());
}

}  // namespace
}  // namespace zelq_common::proxy
