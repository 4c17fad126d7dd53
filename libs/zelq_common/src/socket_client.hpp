#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/proxy.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/stream.hpp"
#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/src/tls.hpp"

namespace zelq_common::socket_client {

using Endpoint = tcp::Endpoint;

inline constexpr std::int32_t kDefaultRendezvousPort = 21116;

// The settings that decide the WebSocket URL of a target.
struct WebSocketSettings {
    bool allow_websocket = false;  // option "allow-websocket" is exactly "Y"
    std::string rendezvous_server;  // the rendezvous server in force
    std::string api_server;         // option "api-server"
};

// The WebSocket URL of a target when WebSockets are enabled, else the target unchanged. The
// rendezvous server's ports (its own and the one below) map to its port + 2 with "/ws/id",
// any other port q to q + 2 with "/ws/relay"; an IP target keeps the port and gets no path.
std::string to_websocket_url(std::string_view target, const WebSocketSettings& settings);

// Host and port of "host:port" or "[v6]:port" (the host keeps its brackets); none when the
// text has no port greater than 0.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text);

// The host with the default port when it has none; a bare IPv6 address gets brackets.
std::string check_port(std::string_view host, std::int32_t port);
std::string check_port(std::string_view host);

// The text with its port moved by `delta`; a text without a port is returned unchanged. A
// bracketed host counts only when it is an IPv6 address ("[::1]:21116", "[fe80::1%eth0]:5").
std::string increase_port(std::string_view text, std::int32_t delta);

// The IPv6 address that the wildcard DNS service gives for the address's IPv4 host.
runtime::Task<Result<Endpoint>> ipv6_via_wildcard_dns(const Endpoint& address);

// What a connection set-up needs besides the target.
struct ConnectSettings {
    std::optional<proxy::ProxySettings> proxy;  // the proxy in force, if any
    bool insecure_fallback_allowed = false;     // option "allow-insecure-tls-fallback" is "Y"
    tls::Connector* connector = &tls::default_connector();
};

// The TCP transport to "host:port": directly, or through the proxy of the settings.
runtime::Task<Result<stream::Stream>> connect_tcp_local(std::string_view target, std::optional<Endpoint> local,
                                                        std::uint64_t timeout_ms, const ConnectSettings& settings);

// The transport the target asks for: WebRTC for a "webrtc://" endpoint (offering when it
// carries no description, answering otherwise; never relay-only), a WebSocket when its
// WebSocket URL is one, else TCP; no fallback from one to the other.
runtime::Task<Result<stream::Stream>> connect_tcp(std::string_view target, std::uint64_t timeout_ms,
                                                  const WebSocketSettings& websocket, const ConnectSettings& settings);

// ---- the same, with what the settings in force say ----

// "allow-websocket", the rendezvous server in force and "api-server".
WebSocketSettings websocket_settings();
std::string to_websocket_url(std::string_view target);

// The proxy in force (config::get_socks) and "allow-insecure-tls-fallback".
runtime::Task<Result<stream::Stream>> connect_tcp_local(std::string_view target, std::optional<Endpoint> local,
                                                        std::uint64_t timeout_ms);
runtime::Task<Result<stream::Stream>> connect_tcp(std::string_view target, std::uint64_t timeout_ms);

// A value with a text form (formattable, or written to a stream like a socket address).
template <class Target>
concept HasTextForm = fmt::is_formattable<Target>::value || requires(std::ostream& out, const Target& t) { out << t; };

// Any target with a text form.
template <HasTextForm Target>
    requires(!std::is_convertible_v<const Target&, std::string_view>)
runtime::Task<Result<stream::Stream>> connect_tcp(const Target& target, std::uint64_t timeout_ms) {
    std::string text;
    if constexpr (fmt::is_formattable<Target>::value) {
        text = fmt::format("{}", target);
    } else {
        std::ostringstream out;
        out << target;
        text = out.str();
    }
    co_return co_await connect_tcp(std::string_view(text), timeout_ms);
}

}  // namespace zelq_common::socket_client
