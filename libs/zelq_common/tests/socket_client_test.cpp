/*
 * Tests how a target's text is turned into a connection. The first half runs the pure helpers over
 * tables: splitting off a port, adding or moving one, and deriving a WebSocket URL from settings
 * passed in. The second half opens real streams to local servers with connect_tcp, which follows
 * the process-wide settings, and so checks the choice between plain TCP, proxies, WebSocket and
 * WebRTC. echo_through is the common path there: connect, set a key if given, exchange two
 * messages and report the transport. The fixture clears settings and TLS caches around each test.
 */
#include "libs/zelq_common/src/socket_client.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/testing/certificates.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/echo_peers.hpp"
#include "libs/zelq_common/testing/fake_resolver.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "libs/zelq_common/testing/peers.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"

namespace zelq_common::socket_client {
namespace {

using runtime::Task;
using testing::LoopbackServer;

// ---- the address helpers ----

TEST(SplitHostPort, Forms) {
    using Split = std::optional<std::pair<std::string, std::int32_t>>;
    // A split needs a host and a port from 1 up to the largest 32-bit signed value; anything else
    // gives no result. Brackets stay part of the host, and a leading plus sign is accepted.
    const std::pair<std::string_view, Split> cases[] = {
        {"rs.example:21116", Split{{"rs.example", 21116}}},
        {"192.0.2.7:5", Split{{"192.0.2.7", 5}}},
        {"[2001:db8::7]:21116", Split{{"[2001:db8::7]", 21116}}},
        {"rs.example:+80", Split{{"rs.example", 80}}},
        {"rs.example", std::nullopt},
        {"rs.example:0", std::nullopt},
        {"rs.example:-1", std::nullopt},
        {"rs.example:x", std::nullopt},
        {"rs.example:99999999999", std::nullopt},
        {"a:b:c", std::nullopt},
        {"2001:db8::7", std::nullopt},   // bare IPv6
        {"beef:8080", std::nullopt},     // reads as a bare IPv6 address
        {"[2001:db8::7]:0", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(split_host_port(text), expected) << text;
}

TEST(CheckPort, AddsTheDefaultWhereThereIsNone) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"rs.example", "rs.example:21116"},
        {"rs.example:5", "rs.example:5"},
        {"2001:db8::7", "[2001:db8::7]:21116"},
        {"[2001:db8::7]:5", "[2001:db8::7]:5"},
        {"::1", "::1"},  // not the IPv6 pattern, but it has a colon
        {"beef:8080", "[beef:8080]:21116"},
        {"192.0.2.7", "192.0.2.7:21116"},
    };
    for (const auto& [host, expected] : cases) {
        EXPECT_EQ(check_port(host), expected) << host;
        // The same expectations hold with the port spelled out, which pins 21116 as the default
        // argument.
        EXPECT_EQ(check_port(host, 21116), expected) << host;
    }
    EXPECT_EQ(check_port("rs.example", 443), "rs.example:443");
}

TEST(IncreasePort, MovesOnlyAPortThatIsThere) {
    // Only a text with a usable port changes, and the result is not clamped to valid ports: 1 plus
    // -2147483648 gives -2147483647.
    struct Case {
        std::string_view text;
        std::int32_t delta;
        std::string_view expected;
    } cases[] = {
        {"rs.example:21116", -1, "rs.example:21115"},
        {"[2001:db8::7]:21116", -1, "[2001:db8::7]:21115"},
        {"192.0.2.7:21116", 2, "192.0.2.7:21118"},
        {"rs.example", -1, "rs.example"},
        {"a:b:c", -1, "a:b:c"},
        {"2001:db8::7", 1, "2001:db8::7"},
        {"rs.example:0", 1, "rs.example:0"},
        // In 64 bits: no overflow at the edges of the port type.
        {"rs.example:2147483647", 1, "rs.example:2147483648"},
        {"rs.example:1", -2147483648, "rs.example:-2147483647"},
    };
    for (const auto& c : cases) EXPECT_EQ(increase_port(c.text, c.delta), c.expected) << c.text;
}

TEST(IncreasePort, MovesThePortOfEveryBracketedIPv6Address) {
    // These are the bracketed forms, including ones with a zone or an embedded IPv4 address. A
    // port that is missing, zero or not a number leaves the text as it was.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[::1]:21116", "[::1]:21115"},
        {"[2001:db8::]:21116", "[2001:db8::]:21115"},
        {"[::ffff:192.0.2.1]:21116", "[::ffff:192.0.2.1]:21115"},
        {"[fe80::1%eth0]:21116", "[fe80::1%eth0]:21115"},
        {"[2001:db8::1]:21116", "[2001:db8::1]:21115"},
        {"[fe80::a:b%7]:5", "[fe80::a:b%7]:4"},
        // No address, but the IPv6 pattern's form: moved, as it always was.
        {"[1:2:3:4:5:6:7:8:9]:21116", "[1:2:3:4:5:6:7:8:9]:21115"},
        // Not an address, or no port to move.
        {"[2001:db8::g]:21116", "[2001:db8::g]:21116"},
        {"[::1::2]:21116", "[::1::2]:21116"},
        {"[::1]:0", "[::1]:0"},
        {"[::1]:x", "[::1]:x"},
        {"[::1]", "[::1]"},
        {"::1", "::1"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(increase_port(text, -1), expected) << text;
    // The other helpers keep reading such texts by the IPv6 pattern.
    EXPECT_EQ(split_host_port("[::1]:21116"), std::nullopt);
    EXPECT_EQ(check_port("::1"), "::1");
}

TEST(ToWebsocketUrl, TheEdgeCases) {
    // The variants differ from this one in a single value each, so a changed URL can be traced to
    // that value.
    const WebSocketSettings https{true, "rs.example:21116", "https://api.example"};
    const WebSocketSettings http{true, "rs.example:21116", "http://api.example"};
    const WebSocketSettings no_api{true, "rs.example:21116", ""};
    const WebSocketSettings no_port{true, "rs.example", "https://api.example"};
    const WebSocketSettings off{false, "rs.example:21116", "https://api.example"};
    // Holds the same values as "off", since the flag is already decided here. How the setting's
    // spelling becomes the flag is tested in WebSocketOnlyWithExactlyY.
    const WebSocketSettings lower_y{false, "rs.example:21116", "https://api.example"};
    // An IP target keeps its address, moves its port up by 2 and uses ws, so 21116 becomes 21118.
    // A name loses its port for a path: 21116 and 21115 lead to /ws/id and 21117 to /ws/relay,
    // with wss only when the API server is https. Texts without a usable port and finished
    // WebSocket URLs come back unchanged.
    struct Case {
        std::string_view target;
        const WebSocketSettings* settings;
        std::string_view expected;
    } cases[] = {
        {"rs.example:21116", &https, "wss://rs.example/ws/id"},
        {"rs.example:21115", &https, "wss://rs.example/ws/id"},
        {"rs.example:21117", &https, "wss://rs.example/ws/relay"},
        {"192.0.2.7:21116", &https, "ws://192.0.2.7:21118"},
        {"192.0.2.7:21117", &https, "ws://192.0.2.7:21119"},
        {"[2001:db8::7]:21116", &https, "ws://[2001:db8::7]:21118"},
        {"2001:db8::7", &https, "2001:db8::7"},
        {"rs.example", &https, "rs.example"},
        {"rs.example:0", &https, "rs.example:0"},
        {"ws://x:1", &https, "ws://x:1"},
        {"wss://x:1", &https, "wss://x:1"},
        {"", &https, ""},
        {"rs.example:21116", &http, "ws://rs.example/ws/id"},
        {"rs.example:21116", &no_api, "ws://rs.example/ws/id"},
        // A rendezvous server without a port counts as 21116.
        {"other.example:21116", &no_port, "wss://other.example/ws/id"},
        // In 64 bits: the largest port moves on without wrapping.
        {"192.0.2.7:2147483647", &https, "ws://192.0.2.7:2147483649"},
        {"rs.example:21116", &off, "rs.example:21116"},
        {"192.0.2.7:21116", &lower_y, "192.0.2.7:21116"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_websocket_url(c.target, *c.settings), c.expected) << c.target;
}

TEST(Ipv6ViaWildcardDns, TakesTheFirstIpv6Answer) {
    // The name looked up is the IPv4 address in dotted form, a dot and the wildcard domain.
    const std::string v4_name = std::string("192.0.2.7.") + QV_WILDCARD_DNS_DOMAIN;
    const std::string none_name = std::string("192.0.2.8.") + QV_WILDCARD_DNS_DOMAIN;
    // The first name answers with one IPv4 and two IPv6 addresses, the second with IPv4 only.
    testing::ScopedResolver names({{v4_name, {"192.0.2.7", "2001:db8::7", "2001:db8::8"}}, {none_name, {"192.0.2.8"}}});
    const tcp::Endpoint at(boost::asio::ip::make_address("192.0.2.7"), 21116);
    auto found = runtime::block_on(ipv6_via_wildcard_dns(at));
    ASSERT_TRUE(found) << found.error().text();
    // The IPv4 answer is skipped, the first of the two IPv6 answers wins, and the port comes from
    // the endpoint passed in.
    EXPECT_EQ(*found, tcp::Endpoint(boost::asio::ip::make_address("2001:db8::7"), 21116));

    // A lookup that succeeds without any IPv6 address is still an error, and its text names the
    // domain.
    auto none = runtime::block_on(ipv6_via_wildcard_dns(tcp::Endpoint(boost::asio::ip::make_address("192.0.2.8"), 1)));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), std::string("Failed to get ipv6 from ") + QV_WILDCARD_DNS_DOMAIN);

    auto unknown = runtime::block_on(ipv6_via_wildcard_dns(tcp::Endpoint(boost::asio::ip::make_address("192.0.2.9"), 1)));
    ASSERT_FALSE(unknown);
    // Even for a failed lookup, the name asked for last must be the one built from the address.
    EXPECT_EQ(names.lookups().back(), std::string("192.0.2.9.") + QV_WILDCARD_DNS_DOMAIN);
}

// ---- connection set-up with the settings in force ----

class ConnectTcp : public testing::ConfigHome {
protected:
    // Runs before and after each test because the settings and the TLS caches outlive a single
    // test; leftovers would change the route taken by the next one.
    void SetUp() override { forget(); }
    void TearDown() override { forget(); }

    static void forget() {
        tls::clear_tls_caches();
        config::OVERRIDE_SETTINGS->write([](config::StringMap& m) { m.clear(); });
    }

    // Takes effect for connections opened afterwards and lasts until forget() clears the map.
    static void set(const std::string& key, const std::string& value) { config::OVERRIDE_SETTINGS->insert(key, value); }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // The span only points into the text and copies nothing, so the text has to live until the
    // send has finished.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Opens a stream the way the rendezvous code does, keys it when asked, and has one message
// echoed; the result says which transport carried it.
Result<std::string> echo_through(const std::string& target, std::optional<testing::ResponderKey> key) {
    // Capturing by reference works here because the lambda object and the arguments live until
    // block_on returns.
    return runtime::block_on([&]() -> Task<Result<std::string>> {
        auto stream = co_await connect_tcp(target, 3000);
        if (!stream) co_return fail(stream.error());
        // The key goes in after connecting and before the first message, so both messages travel
        // over the keyed stream.
        if (key) {
            if (auto keyed = stream->set_key(key->key, true, key->transcript); !keyed) co_return fail(keyed.error());
        }
        // Two messages, so that the stream has to work beyond its first exchange. Each is held in
        // the coroutine frame while it is sent and compared.
        for (const std::string message : {"first", "second"}) {
            if (auto sent = co_await stream->send_bytes(bytes_of(message)); !sent) co_return fail(sent.error());
            auto back = co_await stream->next_timeout(3000);
            if (!back) co_return fail(back.error());
            // A receive can succeed and yet bring no message; that counts as a wrong echo and must
            // be tested before the content is read.
            if (!*back || (*back)->view() != message) co_return fail(ErrorKind::Other, "wrong echo");
        }
        co_return std::string(stream->is_tcp() ? "tcp" : "websocket");
    }());
}

TEST_F(ConnectTcp, ReachesAnEchoServerDirectlyAndThroughEveryProxyKind) {
    // Created before the peers, since the TLS proxy below presents one of these certificates.
    const testing::TrustedTestCertificates trusted;
    const auto& certs = trusted.files();

    // These credentials must equal the proxy username and password set in the loop.
    testing::MicrosocksPeer microsocks(std::pair<std::string, std::string>{"alice", "s3cret"});
    testing::TinyproxyPeer tinyproxy;
    // Accepts TLS and passes the plain stream on to tinyproxy, so the https route ends at the same
    // HTTP proxy as the http one.
    testing::StunnelPeer stunnel(tinyproxy.port(), certs.server_cert_file, certs.server_key_file);
    struct Route {
        std::string name;
        std::optional<std::string> proxy_url;
    } routes[] = {
        {"direct", std::nullopt},
        {"socks5", "socks5://127.0.0.1:" + std::to_string(microsocks.port())},
        {"http", "http://127.0.0.1:" + std::to_string(tinyproxy.port())},
        {"https", "https://localhost:" + std::to_string(stunnel.port())},
    };
    // The direct route has to stay first: the proxy settings made for later routes are not cleared
    // until the test ends.
    for (const auto& route : routes) {
        if (route.proxy_url) {
            set("proxy-url", *route.proxy_url);
            set("proxy-username", "alice");
            set("proxy-password", "s3cret");
        }
        // Runs each of the four routes without a key, with key version 0 and with version 1, which
        // makes twelve exchanges.
        for (std::optional<std::uint32_t> version : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                                                     std::optional<std::uint32_t>{1}}) {
            SCOPED_TRACE(route.name + (version ? " key version " + std::to_string(*version) : " no key"));
            std::optional<testing::ResponderKey> key;
            // This asks whether a version is present, so version 0 gets a key too.
            if (version) key = testing::test_key(*version);
            // A new server for each round holds the same key as the client, or no key when the
            // client has none.
            LoopbackServer echo(testing::framed_echo(key));
            auto got = echo_through("127.0.0.1:" + std::to_string(echo.port()), key);
            ASSERT_TRUE(got) << got.error().text();
            // A proxied stream still reports itself as TCP.
            EXPECT_EQ(*got, "tcp");
        }
    }
}

TEST_F(ConnectTcp, ReachesAnEchoServerOverWebSocket) {
    set("allow-websocket", "Y");
    // The WebSocket URL of an IP target is its port + 2.
    testing::WebSocketPeer python_server;
    // Subtracting 2 cancels the shift of the URL rule: for a server on port 40000 the target is
    // 39998, and the URL names 40000 again.
    const std::string python_target = "127.0.0.1:" + std::to_string(python_server.port() - 2);
    EXPECT_EQ(to_websocket_url(python_target), "ws://127.0.0.1:" + std::to_string(python_server.port()));
    for (std::optional<std::uint32_t> version : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
        SCOPED_TRACE(version ? "key version 0" : "no key");
        std::optional<testing::ResponderKey> key;
        if (version) key = testing::test_key(*version);  // the server echoes bytes: version 0 opens
        auto got = echo_through(python_target, key);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, "websocket");
    }
    auto key = testing::test_key(1);
    // For version 1 the echo server is given the key itself, unlike the plain byte echo above.
    LoopbackServer keyed(testing::websocket_echo(key));
    auto got = echo_through("127.0.0.1:" + std::to_string(keyed.port() - 2), key);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "websocket");
}

TEST_F(ConnectTcp, WebSocketOnlyWithExactlyY) {
    LoopbackServer echo(testing::framed_echo());
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    // Neither lower case nor a longer word counts as "Y"; an empty value leaves WebSocket off too.
    for (const std::string value : {"", "y", "N", "Yes"}) {
        SCOPED_TRACE(value);
        set("allow-websocket", value);
        // The target comes back unchanged, so connect_tcp opens plain TCP to the echo server's own
        // port.
        EXPECT_EQ(to_websocket_url(target), target);
        auto got = echo_through(target, std::nullopt);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, "tcp");
    }
}

TEST_F(ConnectTcp, TheWebSocketRuleUsesTheRendezvousServerAndApiServer) {
    set("allow-websocket", "Y");
    set("custom-rendezvous-server", "rs.example:21116");
    set("api-server", "https://api.example");
    // The port matches the configured rendezvous server, so the path is /ws/id, and the https API
    // server selects wss.
    EXPECT_EQ(to_websocket_url("rs.example:21116"), "wss://rs.example/ws/id");
    EXPECT_EQ(to_websocket_url("rs.example:21117"), "wss://rs.example/ws/relay");
    set("api-server", "http://api.example");
    // The settings are read on each call: replacing the API server changes the scheme at once.
    EXPECT_EQ(to_websocket_url("rs.example:21116"), "ws://rs.example/ws/id");
}

TEST_F(ConnectTcp, NoFallbackBetweenTransportsAndNoProxyTraceWhenDirect) {
    // Set up before the first connection so that its log records can be examined below.
    testing::LogCapture logs;
    const testing::RefusingPort refusing;
    const std::string target = "127.0.0.1:" + std::to_string(refusing.port());
    auto direct = runtime::block_on([&]() -> Task<Result<void>> {
        auto stream = co_await connect_tcp(target, 1000);
        if (!stream) co_return fail(stream.error());
        co_return Result<void>{};
    }());
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text(), "Failed to connect to " + target);
    // Without a proxy setting, the proxy code must not have logged anything.
    for (const auto& r : logs.records()) EXPECT_NE(r.target, "zelq_common::proxy") << r.message;

    set("allow-websocket", "Y");
    // The same target is now dialled as a WebSocket, on the port 2 higher. An error in the
    // WebSocket form shows that plain TCP was not tried instead.
    auto ws = runtime::block_on([&]() -> Task<Result<void>> {
        auto stream = co_await connect_tcp(target, 1000);
        if (!stream) co_return fail(stream.error());
        co_return Result<void>{};
    }());
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().text(), "WebSocket error: IO error: Connection refused");
}

TEST_F(ConnectTcp, AnUnusableProxyFailsEveryConnection) {
    set("proxy-url", "ftp://proxy.example");
    // This server would answer a direct connection, so the expected error also shows that a bad
    // proxy setting is not bypassed.
    LoopbackServer echo(testing::framed_echo());
    auto got = echo_through("127.0.0.1:" + std::to_string(echo.port()), std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "The url is error: ftp");
}

// Streams over WebRTC have tests of their own; here only the choice: the WebRTC error comes
// back unchanged, whatever "allow-websocket" says.
TEST_F(ConnectTcp, WebRtcEndpointsOpenWebRtc) {
    set("allow-websocket", "Y");
    auto got = runtime::block_on([&]() -> Task<Result<void>> {
        // An exclamation mark is not in the Base64 alphabet, so the endpoint fails while it is
        // being decoded.
        auto stream = co_await connect_tcp(std::string_view("webrtc://!!"), 1000);
        if (!stream) co_return fail(stream.error());
        co_return Result<void>{};
    }());
    ASSERT_FALSE(got);
    // Compares the whole error, kind and text, because nothing on the way may wrap it.
    EXPECT_EQ(got.error(), Error(ErrorKind::InvalidInput, "Failed to decode Base64 SDP"));
}

TEST_F(ConnectTcp, TakesAnyValueWithATextForm) {
    LoopbackServer echo(testing::framed_echo());
    auto got = runtime::block_on([&]() -> Task<Result<void>> {
        // Passes the endpoint object itself instead of a string; connecting is enough, so no
        // message is exchanged.
        auto stream = co_await connect_tcp(echo.endpoint(), 2000);
        if (!stream) co_return fail(stream.error());
        co_return Result<void>{};
    }());
    EXPECT_TRUE(got) << got.error().text();
}

}  // namespace
}  // namespace zelq_common::socket_client
