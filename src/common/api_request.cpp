/*
 * Sends API POSTs directly over HTTP or wrapped in a message to the rendezvous server.
 * post_api_request picks the route, and the test that the URL is on the API server's host is made
 * there alone. The tunnel route runs from tcp_proxy_post through http_over_tcp_proxy, which builds
 * the request, to tunnel_exchange, which secures a new connection, sends and reads one answer.
 * Settings are read afresh at each use, and the rate counters are shared by all requests.
 */
#include "src/common/api_request.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/socket_client.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "libs/zelq_common/src/url.hpp"
#include "src/common/http_post.hpp"
#include "src/common/log_safe_url.hpp"
#include "src/common/option_helpers.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#ifndef QV_API_SERVER
#define QV_API_SERVER ""
#endif

namespace common {

namespace {

namespace config = zelq_common::config;
namespace rendezvous = zelq_common::rendezvous;
using zelq_common::Error;
using zelq_common::fail;
using zelq_common::log::Level;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kHttpsPortSuffix = ":21114";

// One counter per rate-limited log line.
zelq_common::EventRateCounter fallback_warning_rate{std::chrono::seconds(1)};
zelq_common::EventRateCounter fallback_failed_rate{std::chrono::seconds(1)};
zelq_common::EventRateCounter sending_rate{std::chrono::seconds(1)};

bool websocket_allowed() { return config::get_option("allow-websocket") == "Y"; }

// Lowers ASCII letters so that two hosts can be compared with ==: "API.Example" and "api.example"
// come out equal. Text that does not parse, or has no host, gives nullopt.
std::optional<std::string> host_of(std::string_view url) {
    const auto parsed = zelq_common::url::Url::parse(url);
    if (!parsed || !parsed->has_host()) return std::nullopt;
    std::string host = parsed->host();
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return host;
}

// "Ok(<status>)" or "Err(<quoted error text>)".
std::string first_attempt_summary(const Result<std::pair<std::uint16_t, std::string>>& first) {
    if (first) return fmt::format("Ok({})", first->first);
    return fmt::format("Err({:?})", first.error().text());
}

// Steps that run under the tunnel's deadline: connect, secure, ask, read one answer.
Task<Result<rendezvous::ProxiedHttpResponse>> tunnel_exchange(std::string target, rendezvous::ProxiedHttpRequest request,
                                                              TunnelLimits limits) {
    // Over WebSocket no key exchange takes place, so nothing would protect the request.
    if (websocket_allowed()) co_return fail(Error::other("TCP proxy connection is not secured"));
    // The view points into the by-value parameter, which lives in the coroutine frame, so it stays
    // valid while the connect is suspended.
    auto stream = co_await zelq_common::socket_client::connect_tcp(std::string_view(target), limits.connect_ms);
    if (!stream) co_return fail(std::move(stream.error()));

    const UserOptionsQuery unused;  // the local key is read
    std::string key = co_await server_key(true, unused);
    auto secured = co_await secure_rendezvous_connection(*stream, std::move(key), false, limits.key_exchange_ms);
    if (!secured) co_return fail(std::move(secured.error()));
    // The key exchange can end without an error and still report an unsecured connection. That
    // must stop here too, before the request is sent.
    if (!*secured) co_return fail(Error::other("TCP proxy connection is not secured"));

    rendezvous::RendezvousEnvelope envelope;
    envelope.set_proxied_http_request(std::move(request));
    if (auto sent = co_await stream->send(envelope); !sent) co_return fail(std::move(sent.error()));

    // One message is read and it has to be the answer: a read error, a closed connection (empty
    // inner value), unparsable bytes and an envelope of another kind each end as an error, with no
    // second read.
    auto next = co_await stream->next();
    if (!next) co_return fail(Error(next.error().kind(), "TCP proxy read error: " + next.error().text()));
    if (!*next) co_return fail(Error::broken_pipe("TCP proxy connection closed without response"));
    auto answer = rendezvous::RendezvousEnvelope::parse_from_bytes((**next).span());
    if (!answer) co_return fail(std::move(answer.error()));
    if (!answer->proxied_http_response())
        co_return fail(Error::invalid_data("Unexpected response from TCP proxy"));
    co_return *answer->proxied_http_response();
}

}  // namespace

// The cell is made once, on the first call, and never deleted, so the reference stays valid even
// while other static objects are destroyed at exit.
config::RwCell<std::string>& built_in_api_server() {
    static auto* cell = [] {
        auto* c = new config::RwCell<std::string>();
        c->set(QV_API_SERVER);
        return c;
    }();
    return *cell;
}

std::string api_server_url() {
    if (config::register_device_disabled()) return {};
    std::string url = built_in_api_server().get();
    if (url.starts_with("https") && url.ends_with(kHttpsPortSuffix) && locked_setting("allow-https-21114") != "Y")
        url = zelq_common::text::replace_all(url, kHttpsPortSuffix, "");
    return url;
}

std::string locked_setting(std::string_view key) { return config::LOCKED_SETTINGS->lookup(key).value_or(""); }

// A different path or scheme still matches, as the hosts alone are compared. When there is no API
// server or either URL yields no host, the answer is false and post_api_request stays on the
// direct route.
bool is_api_server_url(std::string_view url) {
    const std::string api = api_server_url();
    if (api.empty() || is_product_public_host(api)) return false;
    const auto api_host = host_of(api);
    const auto host = host_of(url);
    return api_host && host && *api_host == *host;
}

std::vector<rendezvous::ProxiedHttpHeader> tcp_proxy_headers(std::string_view extra_header) {
    std::vector<rendezvous::ProxiedHttpHeader> headers;
    if (auto header = split_extra_header(extra_header)) {
        // Compared before the next line moves the name away.
        const bool content_type = boost::algorithm::iequals(header->first, "Content-Type");
        headers.emplace_back(std::move(header->first), std::move(header->second));
        if (content_type) return headers;
    }
    headers.emplace(headers.begin(), "Content-Type", "application/json");
    return headers;
}

Result<std::string> tcp_proxy_target(std::string_view server) {
    // The getter gives nothing, or the default port alone, when no server is configured; any
    // other text, an IPv6 literal such as "::1" too, is a server to try.
    namespace socket_client = zelq_common::socket_client;
    if (server.empty() || server == ":" + std::to_string(socket_client::kDefaultRendezvousPort))
        return fail(Error::not_found("No rendezvous server configured for TCP proxy"));
    return socket_client::check_port(server, socket_client::kDefaultRendezvousPort);
}

Task<Result<rendezvous::ProxiedHttpResponse>> http_over_tcp_proxy(std::string url, std::string method,
                                                                  std::vector<rendezvous::ProxiedHttpHeader> headers,
                                                                  Bytes body, TunnelLimits limits) {
    auto target = tcp_proxy_target(config::get_rendezvous_server());
    if (!target) co_return fail(std::move(target.error()));

    const auto parsed = zelq_common::url::Url::parse(url);
    if (!parsed) co_return fail(Error::invalid_input(std::string(zelq_common::url::to_string(parsed.error()))));
    std::string path = parsed->path();
    if (parsed->query()) path += "?" + *parsed->query();

    // Has to run before method and target are moved from below. The message shows the path without
    // its query.
    log_rate_limited(Level::Debug, url, sending_rate,
                     fmt::format("Sending {} {} via TCP proxy to {}", method, parsed->path(), *target));

    rendezvous::ProxiedHttpRequest request;
    request.set_method(std::move(method));
    request.set_path(std::move(path));
    for (auto& header : headers) request.add_headers(std::move(header));
    request.set_body(std::move(body));
    // The send and the read in tunnel_exchange have no limit of their own, so this deadline is
    // what bounds them. By default the connect may use 18,000 of the 36,000 ms.
    auto exchange = tunnel_exchange(std::move(*target), std::move(request), limits);
    co_return co_await zelq_common::timeout(limits.deadline_ms, std::move(exchange));
}

Task<Result<std::string>> tcp_proxy_post(std::string url, std::string body, std::string extra_header,
                                         TunnelLimits limits) {
    auto headers = tcp_proxy_headers(extra_header);
    Bytes bytes(body.begin(), body.end());
    std::string method = "POST";
    auto response = co_await http_over_tcp_proxy(std::move(url), std::move(method), std::move(headers),
                                                 std::move(bytes), limits);
    if (!response) co_return fail(std::move(response.error()));
    // The proxy reports its own failures in this field, apart from transport errors. No HTTP
    // status is checked here, so an API error page comes back as ordinary body text.
    if (!response->error().empty()) co_return fail(Error::other("TCP proxy error: " + response->error()));
    const Bytes& answer = response->body();
    co_return zelq_common::text::to_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
}

Task<Result<std::string>> post_api_request(std::string url, std::string body, std::string extra_header,
                                           TunnelLimits limits) {
    // This route has no second try: a tunnel failure goes straight to the caller.
    if (locked_setting("use-raw-tcp-for-api") == "Y" && !websocket_allowed() && is_api_server_url(url)) {
        co_return co_await tcp_proxy_post(std::move(url), std::move(body), std::move(extra_header), limits);
    }
    std::optional<std::string> header;
    if (!extra_header.empty()) header = extra_header;
    // The direct attempt gets copies of body, URL and header, because the originals are needed
    // again if the tunnel has to send the same request.
    Bytes bytes(body.begin(), body.end());
    std::string direct_url = url;
    auto first = co_await http_post(std::move(direct_url), std::move(bytes), std::move(header));
    // A 404 ends here with its body as a success; a 500 or a transport error goes on.
    if (first && first->first <= 499) co_return std::move(first->second);
    // With WebSocket on, tunnel_exchange would refuse anyway, and other hosts are not tunnelled. A
    // 5xx body is then returned as a success value.
    if (websocket_allowed() || !is_api_server_url(url)) {
        if (!first) co_return fail(std::move(first.error()));
        co_return std::move(first->second);
    }

    log_rate_limited(Level::Warn, url, fallback_warning_rate,
                     fmt::format("HTTP POST to {} failed or 5xx (result: {}), trying TCP proxy fallback",
                                 log_safe_url(url), first_attempt_summary(first)));
    std::string tunnel_url = url;
    auto fallback = co_await tcp_proxy_post(std::move(tunnel_url), std::move(body), std::move(extra_header), limits);
    if (fallback) co_return std::move(*fallback);
    log_rate_limited(Level::Warn, url, fallback_failed_rate,
                     "TCP proxy fallback also failed: " + fallback.error().text());
    // The tunnel's error appears only in the log; the caller sees the direct attempt's error or
    // its 5xx body.
    if (!first) co_return fail(std::move(first.error()));
    co_return std::move(first->second);
}

}  // namespace common
