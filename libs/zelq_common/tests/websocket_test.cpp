#include "libs/zelq_common/src/websocket.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/stream.hpp"
#include "libs/zelq_common/testing/certificates.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/echo_peers.hpp"
#include "libs/zelq_common/testing/fake_tls_connector.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "libs/zelq_common/testing/peers.hpp"

namespace zelq_common::websocket {
namespace {

using runtime::Task;
using testing::FakeTlsConnector;
using testing::LoopbackServer;
using Outcome = FakeTlsConnector::Outcome;
using Attempt = FakeTlsConnector::Attempt;
constexpr auto kPortable = tls::TlsType::PortableTls;
constexpr auto kNative = tls::TlsType::NativeTls;
constexpr std::string_view kTarget = "zelq_common::websocket";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const Result<std::optional<bytes_codec::BytesMut>>& received) {
    if (!received) return "error: " + received.error().text();
    if (!*received) return "none";
    return std::string((*received)->view());
}

// Connects and lets the stream go again inside the runtime that owns it.
Result<void> connect_only(const std::string& url, bool insecure_allowed, tls::Connector& connector,
                          std::uint64_t timeout_ms = 3000) {
    return runtime::block_on([&]() -> Task<Result<void>> {
        auto ws = co_await WsFramedStream::connect(url, timeout_ms, insecure_allowed, connector);
        if (!ws) co_return fail(ws.error());
        co_return Result<void>{};
    }());
}

class WebSocket : public ::testing::Test {
protected:
    void SetUp() override { tls::clear_tls_caches(); }
    void TearDown() override { tls::clear_tls_caches(); }
};

// ---- a real WebSocket server ----

TEST_F(WebSocket, EchoesOverWsAndReceivesWithoutLosingMessages) {
    testing::WebSocketPeer server;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/echo";
    FakeTlsConnector connector;
    runtime::block_on([&]() -> Task<void> {
        auto ws = co_await WsFramedStream::connect(url, 3000, false, connector);
        CO_ASSERT_TRUE(ws);
        EXPECT_TRUE(ws->local_addr().address().is_loopback());
        EXPECT_EQ(ws->send_timeout(), 3000u);
        // Nothing comes: the receive gives up, and the read it started is not lost.
        EXPECT_EQ(text_of(co_await ws->next_timeout(100)), "none");
        EXPECT_TRUE(co_await ws->send_bytes(bytes_of("first")));
        EXPECT_TRUE(co_await ws->send_bytes(bytes_of("second")));
        EXPECT_EQ(text_of(co_await ws->next_timeout(5000)), "first");
        EXPECT_EQ(text_of(co_await ws->next()), "second");
        // Receives whose time is up at once never lose the message that comes meanwhile.
        EXPECT_TRUE(co_await ws->send_bytes(bytes_of("third")));
        std::string got = "none";
        for (int i = 0; i < 50 && got == "none"; ++i) {
            got = text_of(co_await ws->next_timeout(0));
            co_await sleep(0.01f);
        }
        EXPECT_EQ(got, "third");
    }());
    // A plain URL needs no TLS and remembers nothing.
    EXPECT_TRUE(connector.attempts().empty());
    EXPECT_EQ(tls::get_cached_tls_type("wss://127.0.0.1:" + std::to_string(server.port())), std::nullopt);
}

TEST_F(WebSocket, TextBeforeAndAfterTheKey) {
    testing::WebSocketPeer server;
    runtime::block_on([&]() -> Task<void> {
        auto ws = co_await WsFramedStream::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/text", 3000,
                                                   false);
        CO_ASSERT_TRUE(ws);
        stream::Stream stream(std::move(*ws));
        EXPECT_EQ(text_of(co_await stream.next()), "abc");
        // Version 0 keys both directions alike, so the server's plain echo opens here.
        auto key = testing::test_key(0);
        EXPECT_TRUE(stream.set_key(key.key, true, key.transcript));
        EXPECT_TRUE(co_await stream.send_bytes(bytes_of("sealed")));
        auto refused = co_await stream.next();
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(refused.error().text(), "WebSocket text frame received after encryption was enabled");
        // The stream stays open: the echo of the sealed message still arrives.
        EXPECT_EQ(text_of(co_await stream.next()), "sealed");
    }());
}

TEST_F(WebSocket, PingsBetweenMessagesAreNotMessages) {
    testing::WebSocketPeer server;
    runtime::block_on([&]() -> Task<void> {
        auto ws = co_await WsFramedStream::connect(
            "ws://127.0.0.1:" + std::to_string(server.port()) + "/ping-between", 3000, false);
        CO_ASSERT_TRUE(ws);
        EXPECT_EQ(text_of(co_await ws->next()), "one");
        EXPECT_EQ(text_of(co_await ws->next()), "two");
    }());
}

TEST_F(WebSocket, ACloseEndsTheStreamForGood) {
    testing::WebSocketPeer server;
    runtime::block_on([&]() -> Task<void> {
        auto ws = co_await WsFramedStream::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/close", 3000,
                                                   false);
        CO_ASSERT_TRUE(ws);
        EXPECT_EQ(text_of(co_await ws->next()), "none");
        EXPECT_EQ(text_of(co_await ws->next()), "none");
        EXPECT_EQ(text_of(co_await ws->next_timeout(10)), "none");
    }());
}

TEST_F(WebSocket, RefusedUpgradesNameTheStatus) {
    testing::WebSocketPeer server;
    const std::string base = "ws://127.0.0.1:" + std::to_string(server.port());
    testing::LogCapture logs;
    auto moved = connect_only(base + "/redirect", false, tls::default_connector());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(),
              "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not support WebSocket.");
    auto missing = connect_only(base + "/missing", false, tls::default_connector());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "WebSocket error: HTTP error: 404 Not Found");
    EXPECT_TRUE(logs.contains(log::Level::Error, kTarget,
                              "WebSocket connection failed with tls_type Plain: " + base + "/missing, Http(404)"));
}

// ---- wss through the real TLS of the connector ----

class SecureWebSocket : public WebSocket {
protected:
    testing::TrustedTestCertificates trusted_;
    const testing::TestCertificates& certs_ = trusted_.files();
};

TEST_F(SecureWebSocket, AValidCertificateNeedsOnePortableAttempt) {
    testing::WebSocketPeer server(std::pair{certs_.server_cert_file, certs_.server_key_file});
    const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/echo";
    testing::LogCapture logs;
    runtime::block_on([&]() -> Task<void> {
        auto ws = co_await WsFramedStream::connect(url, 3000, false);
        CO_ASSERT_TRUE(ws);
        EXPECT_TRUE(co_await ws->send_bytes(bytes_of("over tls")));
        EXPECT_EQ(text_of(co_await ws->next()), "over tls");
    }());
    EXPECT_EQ(logs.count_containing("TLS failed"), 0u);
    EXPECT_EQ(tls::get_cached_tls_type(url), kPortable);
    EXPECT_EQ(tls::get_cached_insecure_fallback(url, true), false);
}

TEST_F(SecureWebSocket, ASelfSignedServerIsReachedOnlyWhenAllowed) {
    testing::WebSocketPeer server(std::pair{certs_.self_signed_cert_file, certs_.self_signed_key_file});
    const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/echo";
    auto refused = connect_only(url, false, tls::default_connector());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("WebSocket error: TLS error: ")) << refused.error().text();
    EXPECT_EQ(tls::get_cached_tls_type(url), std::nullopt);

    ASSERT_TRUE(connect_only(url, true, tls::default_connector()));
    EXPECT_EQ(tls::get_cached_tls_type(url), kPortable);
    EXPECT_EQ(tls::get_cached_insecure_fallback(url, true), true);
}

// ---- the ladder, with scripted TLS attempts in front of a WebSocket server ----

TEST_F(WebSocket, TheLadderAsATable) {
    using Remembered = testing::RememberedTls;
    struct Case {
        std::string name;
        Remembered before;
        bool option;
        std::vector<Outcome> script;
        std::vector<Attempt> attempts;
        std::size_t warnings;
        bool succeeds;
        Remembered after;
    } cases[] = {
        {"nothing remembered, allowed, the fourth works", {}, true,
         {Outcome::Fail, Outcome::Fail, Outcome::Fail, Outcome::Pass},
         {{kPortable, false, ""}, {kPortable, true, ""}, {kNative, false, ""}, {kNative, true, ""}}, 3, true,
         {kNative, true}},
        {"nothing remembered, allowed, all fail", {}, true,
         {Outcome::Fail, Outcome::Fail, Outcome::Fail, Outcome::Fail},
         {{kPortable, false, ""}, {kPortable, true, ""}, {kNative, false, ""}, {kNative, true, ""}}, 3, false, {}},
        {"nothing remembered, not allowed", {}, false, {Outcome::Fail, Outcome::Pass},
         {{kPortable, false, ""}, {kNative, false, ""}}, 1, true, {kNative, false}},
        {"nothing remembered, not allowed, the first works", {}, false, {},
         {{kPortable, false, ""}}, 0, true, {kPortable, false}},
        {"portable remembered accepting", {kPortable, true}, true, {Outcome::Fail},
         {{kPortable, true, ""}}, 0, false, {kPortable, true}},
        {"platform remembered accepting", {kNative, true}, true, {},
         {{kNative, true, ""}}, 0, true, {kNative, true}},
        {"platform remembered, not allowed: verify once", {kNative, true}, false, {Outcome::Fail},
         {{kNative, false, ""}}, 0, false, {kNative, true}},
        {"portable remembered, not allowed: verify once", {kPortable, false}, false, {Outcome::Fail},
         {{kPortable, false, ""}}, 0, false, {kPortable, false}},
    };
    LoopbackServer server(testing::websocket_echo());
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/id";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls::clear_tls_caches();
        c.before.store(url);
        FakeTlsConnector connector(c.script);
        testing::LogCapture logs;
        auto got = connect_only(url, c.option, connector);
        EXPECT_EQ(got.has_value(), c.succeeds) << (got ? "" : got.error().text());
        for (auto& a : c.attempts) a.server_name = "127.0.0.1";
        EXPECT_EQ(connector.attempts(), c.attempts);
        std::size_t warnings = 0;
        for (const auto& r : logs.records())
            if (r.level == log::Level::Warn && r.target == kTarget) ++warnings;
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(Remembered::of(url), c.after);
        if (!c.succeeds) {
            EXPECT_EQ(got.error().text(), "WebSocket error: TLS error: scripted TLS failure");
            EXPECT_EQ(logs.count_containing("WebSocket connection failed with tls_type "), 1u);
        }
    }

    // After the four-rung success, the next connection goes straight to what worked.
    tls::clear_tls_caches();
    FakeTlsConnector first({Outcome::Fail, Outcome::Fail, Outcome::Fail});
    ASSERT_TRUE(connect_only(url, true, first));
    FakeTlsConnector next;
    ASSERT_TRUE(connect_only(url, true, next));
    EXPECT_EQ(next.attempts(), (std::vector<Attempt>{{kNative, true, "127.0.0.1"}}));
}

TEST_F(WebSocket, ARememberedVariantWithoutAFlagVerifiesThenAccepts) {
    // The memory records a variant with its flag, so this row comes only from a direct call.
    LoopbackServer server(testing::websocket_echo());
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/id";
    for (const auto variant : {kPortable, kNative}) {
        SCOPED_TRACE(tls::to_string(variant));
        for (const bool second_works : {true, false}) {
            tls::clear_tls_caches();
            FakeTlsConnector connector(second_works ? std::vector<Outcome>{Outcome::Fail}
                                                    : std::vector<Outcome>{Outcome::Fail, Outcome::Fail});
            auto got = runtime::block_on([&]() -> Task<Result<void>> {
                ConnectAttempt attempt{url, 3000, variant, std::nullopt, std::nullopt, true};
                auto connection = co_await connect_with_tls_fallback(std::move(attempt), connector);
                if (!connection) co_return fail(connection.error());
                co_return Result<void>{};
            }());
            EXPECT_EQ(got.has_value(), second_works);
            EXPECT_EQ(connector.attempts(),
                      (std::vector<Attempt>{{variant, false, "127.0.0.1"}, {variant, true, "127.0.0.1"}}));
            const testing::RememberedTls expected =
                second_works ? testing::RememberedTls{variant, true} : testing::RememberedTls{};
            EXPECT_EQ(testing::RememberedTls::of(url), expected);
        }
    }
}

TEST_F(WebSocket, TheLaddersWarningsNameWhatFailedAndWhatComesNext) {
    LoopbackServer server(testing::websocket_echo());
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
    FakeTlsConnector connector({Outcome::Fail, Outcome::Fail, Outcome::Fail});
    testing::LogCapture logs;
    ASSERT_TRUE(connect_only(url, true, connector));
    const std::string tail = ": " + url + ", Tls(\"scripted TLS failure\")";
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "Portable TLS failed, trying again accepting invalid certificates" + tail));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "Portable TLS failed, trying the platform TLS" + tail));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "Platform TLS failed, trying again accepting invalid certificates" + tail));
}

TEST_F(WebSocket, PasswordsInTheUrlNeverReachTheLog) {
    LoopbackServer server(testing::websocket_echo());
    const std::string port = std::to_string(server.port());
    FakeTlsConnector connector({Outcome::Fail, Outcome::Fail});
    testing::LogCapture logs;
    auto got = connect_only("wss://alice:s3cret@127.0.0.1:" + port + "/", false, connector);
    ASSERT_FALSE(got);
    EXPECT_EQ(logs.count_containing("wss://alice:***@127.0.0.1:" + port + "/"), 2u);
    EXPECT_EQ(logs.count_containing("s3cret"), 0u);
    EXPECT_EQ(got.error().text().find("s3cret"), std::string::npos);
}

TEST_F(WebSocket, AnUnreachableServerTriesBothImplementationsOnce) {
    const testing::RefusingPort refusing;
    const std::string url = "wss://127.0.0.1:" + std::to_string(refusing.port()) + "/ws/id";
    FakeTlsConnector connector;
    testing::LogCapture logs;
    auto got = connect_only(url, false, connector);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "WebSocket error: IO error: Connection refused");
    EXPECT_EQ(logs.count_containing("Portable TLS failed, trying the platform TLS"), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Error, kTarget,
                              "WebSocket connection failed with tls_type NativeTls: " + url +
                                  ", Io(\"Connection refused\")"));
    EXPECT_TRUE(connector.attempts().empty());  // no TCP, so no TLS either
}

TEST_F(WebSocket, AServerThatNeverAnswersTheHandshakeTimesOut) {
    LoopbackServer silent(testing::stay_silent);
    for (const std::string scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        const std::string url = scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/ws/id";
        FakeTlsConnector connector;
        auto got = connect_only(url, true, connector, 100);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "deadline has elapsed");
        EXPECT_EQ(connector.attempts().size(), scheme == "wss" ? 1u : 0u);
        EXPECT_EQ(tls::get_cached_tls_type("wss://127.0.0.1:" + std::to_string(silent.port())), std::nullopt);
    }
}

TEST_F(WebSocket, ConnectorSetUpFailures) {
    LoopbackServer server(testing::websocket_echo());
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";

    // The portable configuration cannot be built: the client's default set-up takes over.
    FakeTlsConnector portable;
    portable.fail_configure(kPortable, "no roots");
    testing::LogCapture logs;
    ASSERT_TRUE(connect_only(url, false, portable));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "Failed to get client config: no roots, fallback to default connector"));
    EXPECT_EQ(portable.default_configs(), 1u);

    // The platform connector cannot be created: that ends the connect at once.
    tls::clear_tls_caches();
    tls::upsert_tls_cache(url, kNative, false);
    FakeTlsConnector native;
    native.fail_configure(kNative, "no platform TLS");
    auto got = connect_only(url, true, native);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "no platform TLS");
    EXPECT_TRUE(native.attempts().empty());
}

// ---- keyed streams and send time-outs ----

TEST_F(WebSocket, AKeyedStreamSealsBothDirections) {
    for (std::uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        auto key = testing::test_key(version);
        LoopbackServer server(testing::websocket_echo(key));
        runtime::block_on([&]() -> Task<void> {
            auto ws = co_await WsFramedStream::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/", 3000,
                                                       false);
            CO_ASSERT_TRUE(ws);
            stream::Stream stream(std::move(*ws));
            auto v2 = testing::test_key(2);
            auto unsupported = stream.set_key(v2.key, true, v2.transcript);
            CO_ASSERT_FALSE(unsupported);
            EXPECT_EQ(unsupported.error().text(), "unsupported key exchange version 2");
            EXPECT_TRUE(stream.set_key(key.key, true, key.transcript));
            const std::vector<std::string> messages{"", "one", std::string(100000, 'z')};
            for (const std::string& message : messages) {
                EXPECT_TRUE(co_await stream.send_bytes(bytes_of(message)));
                EXPECT_EQ(text_of(co_await stream.next()), message);
            }
        }());
    }
}

TEST_F(WebSocket, ASendToAPeerThatNeverReadsTimesOutAndBreaksTheStream) {
    LoopbackServer server(testing::websocket_never_reads());
    runtime::block_on([&]() -> Task<void> {
        auto ws = co_await WsFramedStream::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/", 300, false);
        CO_ASSERT_TRUE(ws);
        const std::string big(64 << 20, 'b');
        auto sent = co_await ws->send_bytes(bytes_of(big));
        CO_ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text(), "deadline has elapsed");
        EXPECT_TRUE(ws->is_broken());
        auto again = co_await ws->send_bytes(bytes_of("x"));
        CO_ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), ErrorKind::BrokenPipe);
    }());
}

}  // namespace
}  // namespace zelq_common::websocket
