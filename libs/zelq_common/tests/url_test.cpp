#include "libs/zelq_common/src/url.hpp"

#include <gtest/gtest.h>

namespace zelq_common::url {
namespace {

struct Parsed {
    std::string text;
    std::string scheme;
    HostKind kind;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string username;
    std::optional<std::string> password;
    std::string target;
};

TEST(Url, ParsesTheFormsTheNetworkCodeReliesOn) {
    struct Case {
        std::string_view input;
        std::expected<Parsed, ParseError> expected;
    };
    const Case cases[] = {
        // A bare address is no URL: the proxy code retries it with a scheme in front.
        {"127.0.0.1:1080", std::unexpected(ParseError::RelativeUrlWithoutBase)},
        // host:port parses with the host as scheme and nothing as host.
        {"host:8080", Parsed{"host:8080", "host", HostKind::None, "", std::nullopt, "", std::nullopt, "8080"}},
        {"socks5://127.0.0.1:1080",
         Parsed{"socks5://127.0.0.1:1080", "socks5", HostKind::Ipv4, "127.0.0.1", 1080, "", std::nullopt, "/"}},
        // Scheme and host lower-cased, default port dropped, user information as written.
        {"HTTP://User:Pa%20ss@Ex.COM:80/a?b",
         Parsed{"http://User:Pa%20ss@ex.com/a?b", "http", HostKind::Domain, "ex.com", std::nullopt, "User",
                "Pa%20ss", "/a?b"}},
        {"https://h:443", Parsed{"https://h/", "https", HostKind::Domain, "h", std::nullopt, "", std::nullopt, "/"}},
        {"https://h:8443", Parsed{"https://h:8443/", "https", HostKind::Domain, "h", 8443, "", std::nullopt, "/"}},
        {"wss://h:443/ws/id", Parsed{"wss://h/ws/id", "wss", HostKind::Domain, "h", std::nullopt, "", std::nullopt, "/ws/id"}},
        {"ws://h:80", Parsed{"ws://h/", "ws", HostKind::Domain, "h", std::nullopt, "", std::nullopt, "/"}},
        // A non-default port of another scheme stays; so does 80 for a scheme without defaults.
        {"socks5://h:80", Parsed{"socks5://h:80", "socks5", HostKind::Domain, "h", 80, "", std::nullopt, "/"}},
        // IPv6 keeps its brackets.
        {"http://[::1]:3128",
         Parsed{"http://[::1]:3128/", "http", HostKind::Ipv6, "[::1]", 3128, "", std::nullopt, "/"}},
        {"http://u@h:3128", Parsed{"http://u@h:3128/", "http", HostKind::Domain, "h", 3128, "u", std::nullopt, "/"}},
        {"wss://h?x", Parsed{"wss://h/?x", "wss", HostKind::Domain, "h", std::nullopt, "", std::nullopt, "/?x"}},
        {"socks5://", Parsed{"socks5://", "socks5", HostKind::None, "", std::nullopt, "", std::nullopt, "/"}},
        {"http://", std::unexpected(ParseError::EmptyHost)},
        {"ws://x:99999/", std::unexpected(ParseError::InvalidPort)},
        {"ws://x:65536/", std::unexpected(ParseError::InvalidPort)},
        {"http://a b/", std::unexpected(ParseError::InvalidSyntax)},
        {"", std::unexpected(ParseError::RelativeUrlWithoutBase)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        ASSERT_EQ(url.has_value(), c.expected.has_value());
        if (!url) {
            EXPECT_EQ(url.error(), c.expected.error());
            continue;
        }
        const Parsed& e = *c.expected;
        EXPECT_EQ(url->text(), e.text);
        EXPECT_EQ(url->scheme(), e.scheme);
        EXPECT_EQ(url->host_kind(), e.kind);
        EXPECT_EQ(url->host(), e.host);
        EXPECT_EQ(url->port(), e.port);
        EXPECT_EQ(url->username(), e.username);
        EXPECT_EQ(url->password(), e.password);
        EXPECT_EQ(url->request_target(), e.target);
    }
}

TEST(Url, HostPartsAndDefaults) {
    auto v6 = Url::parse("https://[2001:DB8::1]:8443/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "[2001:db8::1]");
    EXPECT_EQ(v6->host_address(), "2001:db8::1");
    EXPECT_EQ(v6->host_and_port(), "[2001:db8::1]:8443");

    auto plain = Url::parse("http://proxy.example");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host_and_port(), "proxy.example");
    EXPECT_EQ(plain->port_or_known_default(), 80);
    EXPECT_EQ(Url::parse("socks5://h")->port_or_known_default(), std::nullopt);
}

TEST(Url, PasswordsAreMaskedForLogs) {
    auto url = Url::parse("http://alice:s3cret@proxy:3128");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->masked(), "http://alice:***@proxy:3128/");
    EXPECT_EQ(Url::parse("http://alice@proxy:3128")->masked(), "http://alice@proxy:3128/");

    const std::pair<std::string_view, std::string_view> texts[] = {
        {"http://alice:s3cret@proxy:3128", "http://alice:***@proxy:3128"},
        {"alice:s3cret@proxy:3128", "alice:***@proxy:3128"},
        {"socks5://a:b:c@h", "socks5://a:***@h"},
        {"socks5://a:p@ss@h", "socks5://a:***@h"},
        {"http://proxy/a:b@c", "http://proxy/a:b@c"},
        {"alice@proxy:3128", "alice@proxy:3128"},
        {"proxy:3128", "proxy:3128"},
    };
    for (const auto& [in, out] : texts) EXPECT_EQ(mask_userinfo(in), out) << in;
}

}  // namespace
}  // namespace zelq_common::url
