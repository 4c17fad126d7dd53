#pragma once

// The HTTP clients of the service: the asynchronous one (API posts, the update check), the
// blocking one (the update download) and the probe that finds a working TLS choice for a
// host. A client is a configuration (TLS implementation, certificate checking, proxy, time
// limits, redirects, a bound on bodies held in memory) and the transport that carries its
// requests: libcurl in the service, a scripted fake in tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/secret.hpp"
#include "libs/zelq_common/src/tls.hpp"

namespace zelqs_http::http_client {

using zelq_common::runtime::Task;
using zelq_common::tls::TlsType;
using Bytes = std::vector<std::uint8_t>;

// Whether invalid server certificates are accepted: no, yes, or undecided (none).
using Decision = std::optional<bool>;

// The labels of the two TLS implementations in log lines.
inline constexpr std::string_view kPlatformTlsLabel = "platform TLS";
inline constexpr std::string_view kPortableTlsLabel = "portable TLS";

enum class Method { Get, Head, Post };

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;  // sent in this order, after the client's own
    Bytes body;                   // POST only
};

// Status line and headers of the final response (after redirects).
struct ResponseHead {
    std::uint16_t status = 0;
    std::string reason;  // as the server sent it; empty over HTTP/2
    std::vector<Header> headers;

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    ResponseHead head;
    Bytes body;  // decompressed

    // The body decoded in the charset that Content-Type names (UTF-8 when it names none or
    // one that is unknown), each undecodable sequence replaced by U+FFFD; UTF-8 out.
    std::string text() const;
};

// A failed request. The message is the short display text; the detailed description names
// the kind, the URL (always in its log-safe form) and the cause.
class HttpError {
public:
    enum class Kind {
        Setup,     // the client could not be set up as configured (a broken proxy setting)
        Builder,   // the request could not be built (a malformed URL, an unusable option)
        Request,   // the request could not be sent or no response came: connection, proxy,
                   // TLS handshake, time-out
        Redirect,  // too many redirects, or a redirect the policy refuses
        Body,      // reading the response body failed (or the body sink refused it)
        Decode,    // the body could not be decompressed
    };

    HttpError(Kind kind, std::string_view url, std::string cause, bool timed_out = false);

    Kind kind() const { return kind_; }
    // A failure to send: the case in which the TLS ladders try the next choice.
    bool is_send_failure() const { return kind_ == Kind::Request; }
    bool is_timeout() const { return timed_out_; }
    const std::string& url() const { return url_; }
    const std::string& cause() const { return cause_; }
    // The error that one of the caller's callbacks (the body sink, the redirect check)
    // returned when it ended the transfer.
    const std::optional<zelq_common::Error>& caller_error() const { return caller_error_; }
    void set_caller_error(zelq_common::Error error) { caller_error_ = std::move(error); }

    std::string message() const;
    std::string detailed() const;
    // The project error: timed out or other, with the detailed description as its text.
    zelq_common::Error to_error() const;

private:
    Kind kind_;
    std::string url_;
    std::string cause_;
    bool timed_out_;
    std::optional<zelq_common::Error> caller_error_;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Receives a streamed response: the head once, before any body byte, then the body in
// pieces. An error from either ends the transfer with a Body failure carrying it.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual zelq_common::Result<void> head(const ResponseHead& head) = 0;
    virtual zelq_common::Result<void> write(std::span<const std::uint8_t> piece) = 0;
};

// The most of an API reply's body that a client holds in memory (after decompression).
inline constexpr std::size_t kApiReplyLimit = std::size_t{16} << 20;

// Keeps the whole body in memory, up to `limit` bytes; a longer one fails the transfer with
// "response body too large".
class BodyCollector final : public BodySink {
public:
    explicit BodyCollector(std::size_t limit = kApiReplyLimit) : limit_(limit) {}
    zelq_common::Result<void> head(const ResponseHead&) override { return {}; }
    zelq_common::Result<void> write(std::span<const std::uint8_t> piece) override;
    Bytes body;

private:
    std::size_t limit_;
};

// The connection's time limits. A zero duration switches a limit off.
struct Limits {
    std::chrono::milliseconds connect_timeout{0};  // name look-up, TCP, proxy and TLS set-up
    std::chrono::milliseconds total_timeout{0};    // the whole exchange
    // The transfer is given up when fewer than `low_speed_bytes` per second arrive for
    // `low_speed_time`: a server that accepts and then stays silent.
    std::uint32_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
};

// The asynchronous client's limits: no total cap, so a slow but moving answer completes.
inline constexpr Limits kAsyncLimits{std::chrono::milliseconds(18'000), std::chrono::milliseconds(0), 1,
                                     std::chrono::seconds(30)};
// The blocking client's limits: a 30 s cap on every request.
inline constexpr Limits kBlockingLimits{std::chrono::milliseconds(18'000), std::chrono::milliseconds(30'000), 1,
                                        std::chrono::seconds(30)};

struct RedirectPolicy {
    std::uint32_t max = 10;
    bool https_only = false;  // a redirect to any other scheme is refused
    // Judges every redirect target before anything goes to it; its error refuses the target
    // and ends the request with a Redirect failure that carries the error (`caller_error`).
    std::function<zelq_common::Result<void>(std::string_view target)> check;
};

// The proxy a client goes through, in the transport's terms.
struct ProxyRoute {
    std::string url;  // "http://host[:port]", "https://host[:port]" or "socks5://address:port"
    std::optional<std::string> username;
    zelq_common::SecretBytes password;
};

// Everything that decides how a client's requests travel.
struct ClientConfig {
    TlsType tls_type = TlsType::Plain;
    bool accept_invalid = false;
    // The library's default client: no TLS choice, verification against the system roots.
    bool library_defaults = false;
    std::optional<ProxyRoute> proxy;
    // Roots of the portable TLS (PEM); set for PortableTls when certificates are verified.
    std::string portable_roots;
    // When set, every request fails with this (Setup) cause: the configured proxy could not
    // be set up, and going around it would bypass the user's choice.
    std::optional<std::string> broken;
    Limits limits;
    RedirectPolicy redirects;
    // The most of a body the client holds in memory; a streamed body goes to its sink uncounted.
    std::size_t max_body = kApiReplyLimit;
};

// Carries the requests of clients: libcurl in the service, a scripted fake in tests. The
// configuration must outlive the request.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Task<HttpResult<Response>> send(const ClientConfig& config, Request request) = 0;
    // Blocks the calling thread, which must not be driving an async runtime.
    virtual HttpResult<ResponseHead> send_blocking(const ClientConfig& config, Request request, BodySink& sink) = 0;
};

// The libcurl transport (process-wide).
Transport& curl_transport();

// Maps "host:port:connect-host:connect-port" entries for every request of the process (curl's
// connect-to): only tests and test builds call this, to reach loopback servers under the
// product's host names.
void set_connect_to(std::vector<std::string> entries);
std::vector<std::string> connect_to();

// What both flavours of client hold: their configuration and the transport.
class ClientBase {
public:
    const ClientConfig& config() const { return config_; }
    void set_limits(const Limits& limits) { config_.limits = limits; }
    void set_redirects(RedirectPolicy policy) { config_.redirects = std::move(policy); }
    void set_body_limit(std::size_t max_body) { config_.max_body = max_body; }

protected:
    ClientBase(ClientConfig config, Transport& transport) : config_(std::move(config)), transport_(&transport) {}

    ClientConfig config_;
    Transport* transport_;
};

// An asynchronous client; copies share nothing but the transport.
class Client : public ClientBase {
public:
    Client(ClientConfig config, Transport& transport) : ClientBase(std::move(config), transport) {}

    Task<HttpResult<Response>> send(Request request) const;
};

// A blocking client: every call blocks the calling thread.
class BlockingClient : public ClientBase {
public:
    BlockingClient(ClientConfig config, Transport& transport) : ClientBase(std::move(config), transport) {}

    // The whole response, body held in memory.
    HttpResult<Response> send(Request request) const;
    // The response streamed into `sink`; the head is returned too.
    HttpResult<ResponseHead> send_streaming(Request request, BodySink& sink) const;
};

// An asynchronous client for the TLS choice that goes through the configured proxy
// (`config::get_socks`). Never fails: a client that cannot be built as asked is logged and
// replaced by the library's default client, except when a proxy is configured: then the
// client fails every request with the logged error, so traffic never goes around the proxy.
Task<Client> build_http_client(TlsType tls_type, bool accept_invalid, Transport& transport = curl_transport());

// The same, blocking, with a 30 s cap per request.
BlockingClient build_http_client_sync(TlsType tls_type, bool accept_invalid,
                                      Transport& transport = curl_transport());

// A blocking client for `url`, tried with a HEAD request unless the TLS type came from the
// cache with a decided accept-invalid flag; on a failure to send it moves down the ladder
// (accept invalid while undecided, then the platform TLS after the portable one) and records
// what worked for `cache_url`. Never fails: after the last try the last client comes back.
BlockingClient probe_http_client_for_url(std::string_view url, std::string_view cache_url, TlsType tls_type,
                                         bool from_cache, Decision accept_invalid, Decision initial,
                                         Transport& transport = curl_transport());

}  // namespace zelqs_http::http_client
