#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/http_head.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/secret.hpp"
#include "libs/zelq_common/src/socks5.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/src/url.hpp"

namespace zelq_common::proxy {

using Endpoint = boost::asio::ip::tcp::endpoint;
using socks5::TargetAddress;

// Authentication with a proxy, used byte for byte as stored (nothing is decoded or trimmed).
struct ProxyAuth {
    std::string username;
    SecretBytes password;
};

struct Http {
    std::string host;  // host as the URL gives it, with ":" and the port when not the default
    std::optional<ProxyAuth> auth;
};
struct Https {
    std::string host;
    std::optional<ProxyAuth> auth;
};
struct Socks5 {
    Endpoint address;  // resolved once, when the proxy is built
    std::optional<ProxyAuth> auth;
};

using ProxyKind = std::variant<Http, Https, Socks5>;

// The proxy client's error, with its fixed display texts.
class ProxyError {
public:
    enum class Kind {
        IoError,
        TargetParseError,
        HttpParseError,
        MaximumResponseHeaderLengthExceeded,
        EndOfFile,
        UrlBadScheme,
        UrlParseScheme,
        NoHttpCode,
        HttpCode200,
        AddressResolutionFailed,
        NativeTlsError,
    };

    static ProxyError io(Error error) { return {Kind::IoError, std::move(error)}; }
    static ProxyError target_parse(std::string text) { return {Kind::TargetParseError, std::move(text)}; }
    static ProxyError http_parse(http_head::ParseError error) { return {Kind::HttpParseError, error}; }
    static ProxyError header_too_long(std::size_t length) { return {Kind::MaximumResponseHeaderLengthExceeded, length}; }
    static ProxyError end_of_file() { return {Kind::EndOfFile, std::monostate{}}; }
    // Carries a scheme, or a URL text whose password is masked.
    static ProxyError url_bad_scheme(std::string text) { return {Kind::UrlBadScheme, std::move(text)}; }
    static ProxyError url_parse(url::ParseError error) { return {Kind::UrlParseScheme, error}; }
    static ProxyError no_http_code() { return {Kind::NoHttpCode, std::monostate{}}; }
    static ProxyError http_code(std::uint16_t code) { return {Kind::HttpCode200, code}; }
    static ProxyError address_resolution(std::string text) { return {Kind::AddressResolutionFailed, std::move(text)}; }
    static ProxyError native_tls(std::string text) { return {Kind::NativeTlsError, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The display text ("The HTTP code is not equal 200: 407").
    std::string fmt() const;
    // The variant's name with its content's debug form ("HttpCode200(407)").
    std::string debug() const;
    // The common error value, with the display text as its message.
    Error to_error() const;

    bool operator==(const ProxyError&) const = default;

private:
    using Content = std::variant<std::monostate, Error, std::string, http_head::ParseError, std::size_t,
                                 url::ParseError, std::uint16_t>;
    ProxyError(Kind kind, Content content) : kind_(kind), content_(std::move(content)) {}

    Kind kind_;
    Content content_;
};

template <class T>
using ProxyResult = std::expected<T, ProxyError>;

// One configured proxy.
struct Proxy {
    ProxyKind kind;
    std::uint64_t timeout_ms = 0;

    // From the proxy URL of the settings. A text that is no URL ("127.0.0.1:1080") is read
    // again with "socks5://" in front. A SOCKS5 host name is looked up here.
    static runtime::Task<ProxyResult<Proxy>> from_url(std::string_view url, std::uint64_t timeout_ms);

    // Replaces the authentication with copies of the two texts.
    void set_auth(std::string_view username, std::string_view password);
    const std::optional<ProxyAuth>& auth() const;

    // The proxy server's own address: the host text with ":80" or ":443" when it has no
    // port; the socket address for SOCKS5.
    std::string address_text() const;
    // Where the proxy server is.
    runtime::Task<ProxyResult<Endpoint>> resolve_address() const;
    // The TLS server name of an HTTPS proxy: its host without the port (nor brackets).
    std::string server_name() const;
};

// A TCP connection to the proxy from `local`, within the proxy's time limit, TCP_NODELAY on.
runtime::Task<Result<boost::asio::ip::tcp::socket>> connect_with_timeout(const Endpoint& local,
                                                                         const Endpoint& proxy_address,
                                                                         const Proxy& proxy);

// The CONNECT request head for the target. It carries the proxy's credentials, hence the
// self-wiping buffer.
SecretBytes connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port);

// Host text and port of a target: a host name unchanged, an IP address in text form.
std::pair<std::string, std::uint16_t> target_host_port(const TargetAddress& target);

// The most of a CONNECT reply head that is read.
inline constexpr std::size_t kMaxResponseHeaderLength = 4096;

// The CONNECT exchange over a connected stream (plain or TLS). On success the stream carries
// the tunnel; bytes the proxy sent behind its reply head come first.
runtime::Task<ProxyResult<byte_stream::ByteStream>> http_connect(byte_stream::ByteStream stream, const Proxy& proxy,
                                                                 const TargetAddress& target);

// The target text "host:port" as an address: an IP socket address, or a host name of at most
// 255 bytes with its port ("invalid address format", "overlong domain").
Result<TargetAddress> parse_target(std::string_view target);

// What the HTTPS proxy ladders need besides the proxy.
struct HttpsContext {
    std::string cache_url;  // "https://" + address_text(): where the TLS choice is remembered
    Endpoint local;
    Endpoint proxy_address;
    TargetAddress target;
    tls::Connector* connector = &tls::default_connector();
};

// One attempt with the platform TLS on the handed-over connection.
runtime::Task<Result<byte_stream::ByteStream>> connect_https_native(const Proxy& proxy, const HttpsContext& context,
                                                                    boost::asio::ip::tcp::socket connection,
                                                                    std::optional<bool> decision);

// The ladder that starts with the portable TLS: on a failure it retries accepting invalid
// certificates while undecided, then, unless the variant was remembered, tries the platform
// TLS once. Each further attempt opens a new connection; a time-out ends the ladder.
runtime::Task<Result<byte_stream::ByteStream>> connect_https_portable(const Proxy& proxy, const HttpsContext& context,
                                                                      boost::asio::ip::tcp::socket connection,
                                                                      bool from_cache, std::optional<bool> decision);

// The proxy settings in force (a `Socks5Server`'s three texts).
struct ProxySettings {
    std::string_view proxy;
    std::string_view username;
    std::string_view password;
};

// A tunnel through the proxy, and the local address of the socket that reaches the proxy.
struct Tunnel {
    byte_stream::ByteStream stream;
    Endpoint local_address;
};

// Opens a tunnel to `target` ("host:port") through the proxy the settings give; each network
// step has `timeout_ms`. `insecure_fallback_allowed` is whether option
// "allow-insecure-tls-fallback" is "Y" (it decides the HTTPS proxy's TLS choices).
runtime::Task<Result<Tunnel>> connect_through(const ProxySettings& settings, std::string_view target,
                                              std::optional<Endpoint> local, std::uint64_t timeout_ms,
                                              bool insecure_fallback_allowed,
                                              tls::Connector& connector = tls::default_connector());

}  // namespace zelq_common::proxy
