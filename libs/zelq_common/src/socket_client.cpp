/*
 * Sorts the text of a connection target into host and port, derives a WebSocket URL from it when
 * that is enabled, and opens the matching transport as a stream::Stream. Two regular expressions
 * and parse_port decide what counts as an address with a port; the URL mapping and the port
 * helpers build on them. A connection goes from connect_tcp to WebRTC, WebSocket or
 * connect_tcp_local, and the last goes direct or through the proxy. The overloads without settings
 * read the configuration first and then run the same path. Failures travel back as Result errors,
 * with no second transport tried.
 */
#include "libs/zelq_common/src/socket_client.hpp"

#include <charconv>
#include <regex>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/resolver.hpp"

namespace zelq_common::socket_client {

namespace {

using runtime::Task;

// Matches a bare address such as "fe80::1", or a bracketed one that also has a port, such as
// "[fe80::1]:5". Callers rely on this: a match that starts with '[' is known to carry a port, and
// any other match has none. The static is built on the first call and shared afterwards, as
// compiling a regex is costly.
const std::regex& ipv6_pattern() {
    static const std::regex pattern(
        R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
    return pattern;
}

const std::regex& ipv4_pattern() {
    static const std::regex pattern(
        R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
    return pattern;
}

// The whole text has to match, not just a part of it. Iterating over the view avoids a copy and
// needs no terminating null.
bool matches(const std::regex& pattern, std::string_view text) {
    return std::regex_match(text.begin(), text.end(), pattern);
}

// A port of a target text: signed 32-bit decimal, an optional sign, counting only above 0.
std::optional<std::int32_t> parse_port(std::string_view text) {
    // std::from_chars accepts a minus sign but no plus, so the plus is dropped here.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing characters ("80x") and ec rejects values beyond 32 bits.
    // There is no upper limit of 65535, so "70000" passes as a port.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// Keeps empty parts: "a:" gives "a" and "", and a text without the separator gives itself as one
// part. The callers' test for exactly two parts therefore means exactly one separator. The
// separator must not be empty, or `start` would never advance. The parts are views into `text` and
// must not outlive it.
std::vector<std::string_view> split_all(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// "[address]:port" whose bracketed part is an IPv6 address (a zone included), with a port
// above 0; the host keeps its brackets.
std::optional<std::pair<std::string, std::int32_t>> bracketed_ipv6_host_port(std::string_view text) {
    if (!text.starts_with('[')) return std::nullopt;
    // "[::1]:21116" splits into "[::1" and "21116". The separator swallows the closing bracket, so
    // it is added again to the returned host, and substr(1) removes the opening one for the
    // address parser.
    const auto parts = split_all(text, "]:");
    if (parts.size() != 2) return std::nullopt;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(parts[0].substr(1), ec);
    if (ec) return std::nullopt;
    const auto port = parse_port(parts[1]);
    if (!port) return std::nullopt;
    return std::pair{std::string(parts[0]) + "]", *port};
}

}  // namespace

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text) {
    const bool v6 = matches(ipv6_pattern(), text);
    // In a bare IPv6 address the colons belong to the address, so no port can be read from it.
    if (v6 && !text.starts_with('[')) return std::nullopt;
    if (!v6 && text.find(':') == std::string_view::npos) return std::nullopt;
    // A bracketed match has to be cut at "]:", since its address has colons of its own. Other
    // texts are cut at ":" and need exactly one, so "host:80" gives host and 80 while "a:b:80"
    // gives none.
    const auto parts = split_all(text, v6 ? "]:" : ":");
    if (parts.size() != 2) return std::nullopt;
    const auto port = parse_port(parts[1]);
    if (!port) return std::nullopt;
    return std::pair{std::string(parts[0]) + (v6 ? "]" : ""), *port};
}

std::string check_port(std::string_view host, std::int32_t port) {
    if (matches(ipv6_pattern(), host)) {
        // A bracketed match already has its port, so `port` is ignored.
        if (host.starts_with('[')) return std::string(host);
        return fmt::format("[{}]:{}", host, port);
    }
    // A colon here is taken to introduce a port, and the text is returned as it came.
    if (host.find(':') != std::string_view::npos) return std::string(host);
    return fmt::format("{}:{}", host, port);
}

std::string check_port(std::string_view host) { return check_port(host, kDefaultRendezvousPort); }

std::string increase_port(std::string_view text, std::int32_t delta) {
    // By parsing, not by the IPv6 pattern, which misses "[::1]" and its kin: the NAT test
    // needs their second port.
    auto found = bracketed_ipv6_host_port(text);
    // The order matters: "[::1]:21116" would fail in split_host_port, which cuts it at every colon
    // into four parts. With a delta of -1 the bracketed parser leads to "[::1]:21115".
    if (!found) found = split_host_port(text);
    if (!found) return std::string(text);
    // In 64 bits, so no port and delta can overflow.
    const std::int64_t moved = static_cast<std::int64_t>(found->second) + delta;
    return fmt::format("{}:{}", found->first, moved);
}

std::string to_websocket_url(std::string_view target, const WebSocketSettings& settings) {
    if (!settings.allow_websocket) return std::string(target);
    if (target.empty()) return {};
    if (target.starts_with("ws://") || target.starts_with("wss://")) return std::string(target);
    const auto split = split_host_port(target);
    // Without a readable port there is nothing to map. The unchanged text has no ws scheme, so
    // connect_websocket_or_tcp then uses TCP.
    if (!split) return std::string(target);
    const auto& [host, port] = *split;

    // 64 bits keep the + 2 below from overflowing, as parse_port lets through values up to the
    // 32-bit maximum.
    const std::int64_t p = split_host_port(settings.rendezvous_server)
                               .transform([](const auto& hp) { return hp.second; })
                               .value_or(kDefaultRendezvousPort);
    const std::int64_t q = port;
    const bool rendezvous_port = q == p || q == p - 1;
    // With p = 21116, ports 21116 and 21115 both become 21118 with "/ws/id", while 21117 becomes
    // 21119 with "/ws/relay".
    const std::int64_t new_port = (rendezvous_port ? p : q) + 2;
    const std::string_view path = rendezvous_port ? "/ws/id" : "/ws/relay";

    if (matches(ipv4_pattern(), target) || matches(ipv6_pattern(), target))
        return fmt::format("ws://{}:{}", host, new_port);
    const std::string_view scheme = settings.api_server.starts_with("https") ? "wss" : "ws";
    return fmt::format("{}://{}{}", scheme, host, path);
}

Task<Result<Endpoint>> ipv6_via_wildcard_dns(const Endpoint& address) {
    constexpr std::string_view kDomain = QV_WILDCARD_DNS_DOMAIN;
    // The IPv4 text becomes the leading labels of the name, as in "192.0.2.1." followed by the
    // domain. The port is handed to the resolver along with it.
    const std::string name = fmt::format("{}.{}", address.address().to_string(), kDomain);
    auto found = co_await resolver::resolve(name, address.port());
    if (!found) co_return fail(found.error());
    // The first IPv6 result wins. A lookup that succeeds with IPv4 results only ends in NotFound,
    // whereas a failed lookup keeps the resolver's own error.
    for (const auto& e : *found)
        if (e.address().is_v6()) co_return e;
    co_return fail(ErrorKind::NotFound, fmt::format("Failed to get ipv6 from {}", kDomain));
}

// `target` and `settings` are not copied into the coroutine, so the caller must keep both alive
// until the task has finished. `settings.connector` must not be null when a proxy is set, because
// it is dereferenced.
Task<Result<stream::Stream>> connect_tcp_local(std::string_view target, std::optional<Endpoint> local,
                                               std::uint64_t timeout_ms, const ConnectSettings& settings) {
    if (!settings.proxy) {
        auto direct = co_await tcp::FramedStream::connect(target, local, timeout_ms);
        if (!direct) co_return fail(direct.error());
        co_return stream::Stream(std::move(*direct));
    }
    auto tunnel = co_await proxy::connect_through(*settings.proxy, target, local, timeout_ms,
                                                  settings.insecure_fallback_allowed, *settings.connector);
    if (!tunnel) co_return fail(tunnel.error());
    // The tunnel's stream is already connected, so it only gets framing here; the result has the
    // same type as a direct connection.
    co_return stream::Stream(tcp::FramedStream(std::move(tunnel->stream), tunnel->local_address));
}

namespace {

// Takes the endpoint by value, so the coroutine owns the text and does not depend on the caller's
// view.
Task<Result<stream::Stream>> connect_webrtc(std::string endpoint, std::uint64_t timeout_ms) {
    auto rtc = co_await webrtc::WebRtcStream::connect(std::move(endpoint), timeout_ms, false);
    if (!rtc) co_return fail(rtc.error());
    co_return stream::Stream(std::move(*rtc));
}

Task<Result<stream::Stream>> connect_websocket_or_tcp(std::string_view target, std::uint64_t timeout_ms,
                                                      const WebSocketSettings& websocket,
                                                      const ConnectSettings& settings) {
    // The URL's scheme alone selects the transport: to_websocket_url returns a ws or wss URL or
    // the target as it was. A target that is already such a URL is used only if WebSockets are
    // allowed or not, alike, since it comes back unchanged.
    const std::string url = to_websocket_url(target, websocket);
    if (url.starts_with("ws://") || url.starts_with("wss://")) {
        auto ws = co_await websocket::WsFramedStream::connect(url, timeout_ms, settings.insecure_fallback_allowed,
                                                             *settings.connector);
        if (!ws) co_return fail(ws.error());
        co_return stream::Stream(std::move(*ws));
    }
    co_return co_await connect_tcp_local(target, std::nullopt, timeout_ms, settings);
}

}  // namespace

// Not a coroutine itself: g++ 12 takes the frame of one awaiting both openers for a
// mismatched allocation.
Task<Result<stream::Stream>> connect_tcp(std::string_view target, std::uint64_t timeout_ms,
                                         const WebSocketSettings& websocket, const ConnectSettings& settings) {
    // Tested before any URL mapping, so the WebSocket settings have no influence on a WebRTC
    // endpoint. In the other branch the task refers to the caller's `target`, `websocket` and
    // `settings`, which must outlive it.
    if (target.starts_with(webrtc::kEndpointScheme)) return connect_webrtc(std::string(target), timeout_ms);
    return connect_websocket_or_tcp(target, timeout_ms, websocket, settings);
}

WebSocketSettings websocket_settings() {
    // Filled by position, so the order must follow the fields of WebSocketSettings; swapping the
    // two server texts would still compile.
    return {config::get_option("allow-websocket") == "Y", config::get_rendezvous_server(),
            config::get_option("api-server")};
}

std::string to_websocket_url(std::string_view target) { return to_websocket_url(target, websocket_settings()); }

namespace {

// The settings in force; the texts point into `socks`, which the caller's frame keeps for
// the whole connection set-up.
ConnectSettings settings_in_force(const std::optional<config::Socks5Server>& socks) {
    // The connector is left at its default, tls::default_connector().
    ConnectSettings settings;
    if (socks) settings.proxy = proxy::ProxySettings{socks->proxy, socks->username, socks->password};
    settings.insecure_fallback_allowed = tls::insecure_fallback_allowed();
    return settings;
}

}  // namespace

Task<Result<stream::Stream>> connect_tcp_local(std::string_view target, std::optional<Endpoint> local,
                                               std::uint64_t timeout_ms) {
    const auto socks = config::get_socks();
    // Awaited here instead of returning the inner task, so that `socks` and the temporary settings
    // stay alive until the connection is set up.
    co_return co_await connect_tcp_local(target, local, timeout_ms, settings_in_force(socks));
}

Task<Result<stream::Stream>> connect_tcp(std::string_view target, std::uint64_t timeout_ms) {
    const auto socks = config::get_socks();
    // Both temporary settings objects last until this co_await completes, which the references
    // taken by the inner call need.
    co_return co_await connect_tcp(target, timeout_ms, websocket_settings(), settings_in_force(socks));
}

}  // namespace zelq_common::socket_client
