/*
 * Gives callers a connection object in front of a session that lives on the engine's stack thread.
 * Creation resolves the ICE server URLs, generates a certificate, then builds and starts the
 * session on the stack thread and returns a connection holding it. Later operations pass a lambda
 * to on_session, which runs it against the session through engine::call and brings the Result back
 * to the awaiting coroutine. Handlers, callback queue and state are shared by connection and
 * session, so handlers are set without that trip. Destruction stops the callbacks, then posts the
 * session's termination without waiting for it.
 */
#include "libs/webrtc_stack/webrtc_stack.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/webrtc_stack/src/engine.hpp"
#include "libs/webrtc_stack/src/session.hpp"
#include "libs/zelq_common/src/log.hpp"

namespace webrtc_stack::peer_connection {

namespace {

namespace asio = boost::asio;

constexpr const char* kTarget = "webrtc::peer_connection";

// Atomic because a token is made on the coroutine that runs create, while its last owner may let
// go on another thread.
std::atomic<std::size_t> g_live{0};

// Counts itself in and out by its own lifetime. It cannot be copied, since a copy would lower the
// count without having raised it; owners share one token through a shared_ptr and so count once.
struct LiveToken {
    LiveToken() { ++g_live; }
    ~LiveToken() { --g_live; }
    LiveToken(const LiveToken&) = delete;
    LiveToken& operator=(const LiveToken&) = delete;
};

constexpr std::array<std::pair<SdpType, std::string_view>, 5> kSdpTypes{{
    {SdpType::Offer, "offer"},
    {SdpType::Pranswer, "pranswer"},
    {SdpType::Answer, "answer"},
    {SdpType::Rollback, "rollback"},
    {SdpType::Unspecified, "Unspecified"},
}};

constexpr std::array<std::pair<PeerConnectionState, std::string_view>, 6> kStates{{
    {PeerConnectionState::New, "new"},
    {PeerConnectionState::Connecting, "connecting"},
    {PeerConnectionState::Connected, "connected"},
    {PeerConnectionState::Disconnected, "disconnected"},
    {PeerConnectionState::Failed, "failed"},
    {PeerConnectionState::Closed, "closed"},
}};

// The defaults fit the schemes without TLS; parse_ice_url replaces the port for "stuns" and
// "turns" before it looks for an explicit one.
struct IceUrl {
    std::string scheme;
    std::string host;  // without brackets
    std::uint16_t port = 3478;
    std::string transport = "udp";
};

// "stun:host[:port]", "turn:[v6]:port?transport=tcp", ...
std::optional<IceUrl> parse_ice_url(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    IceUrl out;
    out.scheme = std::string(url.substr(0, colon));
    // Makes the scheme match in any case, so "TURN:host" is accepted. The parameter is unsigned
    // char because tolower is undefined for negative values.
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns")
        return std::nullopt;
    // Past the check above, only "stuns" and "turns" end in 's'.
    if (out.scheme.back() == 's') out.port = 5349;
    std::string_view rest = url.substr(colon + 1);
    // The query is cut off before host and port are split: "turn:h:80?transport=tcp" gives
    // transport "tcp" and leaves "h:80".
    if (auto query = rest.find('?'); query != std::string_view::npos) {
        std::string_view q = rest.substr(query + 1);
        if (q.starts_with("transport=")) out.transport = std::string(q.substr(10));
        rest = rest.substr(0, query);
    }
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the port separator: "[v6]:3479" gives
    // host "v6" and port "3479". Without brackets the last colon is taken as the separator.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(rest.substr(1, close - 1));
        std::string_view after = rest.substr(close + 1);
        if (after.starts_with(':')) port = after.substr(1);
    } else {
        auto last = rest.rfind(':');
        // With no colon, last is npos and substr takes the whole rest as the host.
        out.host = std::string(rest.substr(0, last));
        if (last != std::string_view::npos) port = rest.substr(last + 1);
    }
    if (out.host.empty()) return std::nullopt;
    // An empty port, as in "stun:host:", keeps the scheme's default; one that does not parse
    // rejects the whole URL.
    if (!port.empty()) {
        auto number = sdp::parse_number<std::uint16_t>(port);
        if (!number) return std::nullopt;
        out.port = *number;
    }
    return out;
}

// Prefers the first IPv4 address and falls back to the first result of any family. The url is held
// by reference across the lookup, so it must outlive the awaited task.
runtime::Task<std::optional<std::string>> resolve(const IceUrl& url) {
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    const std::string service = std::to_string(url.port);
    // as_tuple delivers a failed lookup as an error code instead of an exception, so one bad
    // server does not end the whole setup.
    auto [ec, results] = co_await resolver.async_resolve(url.host, service, asio::as_tuple(asio::use_awaitable));
    if (ec || results.empty()) {
        ZLOG_WARN(kTarget, "ICE server {} could not be resolved: {}", url.host, ec ? ec.message() : "no address");
        co_return std::nullopt;
    }
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) co_return entry.endpoint().address().to_string();
    }
    co_return results.begin()->endpoint().address().to_string();
}

// The ICE agent takes one STUN server and any number of TURN servers, all by address.
runtime::Task<session::IceSetup> resolve_servers(const Configuration& configuration) {
    // Lookups run one after another, so relays keep the order of the configuration. A URL that
    // cannot be parsed or resolved is left out and does not fail the setup.
    session::IceSetup setup;
    setup.relay_only = configuration.ice_transport_policy == IceTransportPolicy::Relay;
    for (const auto& server : configuration.ice_servers) {
        for (const auto& text : server.urls) {
            auto url = parse_ice_url(text);
            if (!url) {
                ZLOG_WARN(kTarget, "ICE server URL skipped: {}", text);
                continue;
            }
            const bool turn = url->scheme.starts_with("turn");
            // Checked before the lookup, so no DNS query is spent on a server that would not be
            // used. setup.stun is filled only after a successful lookup, so if the first STUN host
            // fails, the next one still gets its turn.
            if (!turn && (setup.stun || url->scheme == "stuns")) continue;
            auto ip = co_await resolve(*url);
            if (!ip) continue;
            if (!turn) {
                setup.stun = ice::ServerAddress{*ip, url->port};
                continue;
            }
            ice::RelayServer relay;
            relay.server = ice::ServerAddress{*ip, url->port};
            relay.username = server.username;
            relay.password = server.credential;
            // The "turns" scheme decides before the transport parameter does:
            // "turns:h?transport=udp" still gives Tls.
            relay.transport = url->scheme == "turns"        ? ice::RelayTransport::Tls
                              : url->transport == "tcp" ? ice::RelayTransport::Tcp
                                                        : ice::RelayTransport::Udp;
            setup.relays.push_back(std::move(relay));
        }
    }
    co_return setup;
}

// Takes the session by value, so the queued work keeps it alive even if the connection is dropped
// before the work runs. The methods below return this task directly and capture no `this`, so
// their task does not depend on the connection object either.
template <class T, class F>
runtime::Task<Result<T>> on_session(std::shared_ptr<session::Session> session, F operation) {
    auto work = [session = std::move(session), operation = std::move(operation)](engine::Reply<T> reply) mutable {
        reply(operation(*session));
    };
    Result<T> result = co_await engine::call<T>(std::move(work));
    co_return result;
}

}  // namespace

std::string_view to_string(SdpType type) {
    for (const auto& [t, name] : kSdpTypes) {
        if (t == type) return name;
    }
    return "Unspecified";
}

// Matching is exact and case-sensitive: "offer" gives Offer, while "Offer" or unknown text gives
// Unspecified.
SdpType sdp_type_from_string(std::string_view text) {
    for (const auto& [t, name] : kSdpTypes) {
        if (name == text) return t;
    }
    return SdpType::Unspecified;
}

std::string_view to_string(PeerConnectionState state) {
    for (const auto& [s, name] : kStates) {
        if (s == state) return name;
    }
    // Reached only by a value that is not in the table.
    return "new";
}

runtime::Task<Result<std::shared_ptr<PeerConnection>>> PeerConnection::create(EngineSettings settings,
                                                                               Configuration configuration) {
    auto ice = co_await resolve_servers(configuration);
    auto certificate = dtls::Certificate::generate();
    // Fails here before any session exists, so there is nothing to undo.
    if (!certificate) co_return fail(certificate.error());
    auto executor = co_await asio::this_coro::executor;
    session::Session::Shared shared{
        std::make_shared<engine::CallbackQueue>(executor),
        std::make_shared<session::Handlers>(),
        std::make_shared<std::atomic<PeerConnectionState>>(PeerConnectionState::New),
        std::make_shared<LiveToken>(),
    };
    // The connection is made on the stack thread and handed back whole: whoever drops it,
    // wherever, its destructor hands the session back to the stack thread.
    auto work = [settings = std::move(settings), ice = std::move(ice), certificate = std::move(*certificate),
                 shared = std::move(shared)](engine::Reply<std::shared_ptr<PeerConnection>> reply) mutable {
        // shared is passed without a move because the connection below still takes its handlers,
        // callbacks and state from it.
        auto s = std::make_shared<session::Session>(std::move(settings), std::move(ice), std::move(certificate), shared);
        if (auto started = s->start(); !started) {
            reply(fail(started.error()));
            return;
        }
        // Built only after start has succeeded. The destructor uses callbacks_ and session_
        // unchecked, so both must be set before the connection can be dropped.
        std::shared_ptr<PeerConnection> pc(new PeerConnection());
        pc->session_ = std::move(s);
        pc->handlers_ = shared.handlers;
        pc->callbacks_ = shared.callbacks;
        pc->state_ = shared.state;
        reply(std::move(pc));
    };
    Result<std::shared_ptr<PeerConnection>> created = co_await engine::call<std::shared_ptr<PeerConnection>>(std::move(work));
    co_return created;
}

// Moving session_ into the posted lambda gives up this object's reference on the stack thread.
// After an earlier close() this is a second terminate on the same session, so terminate has to
// tolerate being repeated.
PeerConnection::~PeerConnection() {
    callbacks_->stop();
    engine::post([session = std::move(session_)] { session->terminate(PeerConnectionState::Closed); });
}

void PeerConnection::on_ice_candidate(IceCandidateHandler handler) {
    handlers_->set(handlers_->ice_candidate, std::move(handler));
}

void PeerConnection::on_data_channel(DataChannelHandler handler) {
    handlers_->set(handlers_->data_channel, std::move(handler));
}

void PeerConnection::on_peer_connection_state_change(StateHandler handler) {
    handlers_->set(handlers_->state, std::move(handler));
}

runtime::Task<Result<std::shared_ptr<data_channel::DataChannel>>> PeerConnection::create_data_channel(
    std::string label) {
    // No defaulted aggregate argument: g++ 12 corrupts braced temporaries inside co_await.
    data_channel::DataChannelInit reliable;
    return create_data_channel(std::move(label), std::move(reliable));
}

runtime::Task<Result<std::shared_ptr<data_channel::DataChannel>>> PeerConnection::create_data_channel(
    std::string label, data_channel::DataChannelInit init) {
    return on_session<std::shared_ptr<data_channel::DataChannel>>(
        session_, [label = std::move(label), init = std::move(init)](
                      session::Session& s) mutable -> Result<std::shared_ptr<data_channel::DataChannel>> {
            // The captures are moved out here, so the lambda can run only once. The session's
            // channel is wrapped while still on the stack thread.
            auto channel = s.create_data_channel(std::move(label), std::move(init));
            if (!channel) return fail(channel.error());
            return std::make_shared<data_channel::DataChannel>(std::move(*channel));
        });
}

runtime::Task<Result<RtcSessionDescription>> PeerConnection::create_offer() {
    return on_session<RtcSessionDescription>(session_, [](session::Session& s) { return s.create_offer(); });
}

runtime::Task<Result<RtcSessionDescription>> PeerConnection::create_answer() {
    return on_session<RtcSessionDescription>(session_, [](session::Session& s) { return s.create_answer(); });
}

runtime::Task<Result<void>> PeerConnection::set_local_description(RtcSessionDescription description) {
    return on_session<void>(session_, [d = std::move(description)](session::Session& s) {
        return s.set_local_description(d);
    });
}

runtime::Task<Result<void>> PeerConnection::set_remote_description(RtcSessionDescription description) {
    return on_session<void>(session_, [d = std::move(description)](session::Session& s) {
        return s.set_remote_description(d);
    });
}

runtime::Task<Result<void>> PeerConnection::add_ice_candidate(ice::CandidateInit candidate) {
    return on_session<void>(session_, [c = std::move(candidate)](session::Session& s) { return s.add_ice_candidate(c); });
}

// Two layers of result: the Result carries a failure of the call, the optional says whether there
// is a pair.
runtime::Task<Result<std::optional<ice::CandidatePair>>> PeerConnection::selected_candidate_pair() {
    return on_session<std::optional<ice::CandidatePair>>(
        session_, [](session::Session& s) -> Result<std::optional<ice::CandidatePair>> { return s.selected_pair(); });
}

// Unlike the destructor, this completes only after terminate has run, and it leaves the callback
// queue running.
runtime::Task<Result<void>> PeerConnection::close() {
    return on_session<void>(session_, [](session::Session& s) -> Result<void> {
        s.terminate(PeerConnectionState::Closed);
        return {};
    });
}

// The connection itself keeps no token; the count follows whoever holds the session's Shared
// bundle. It can therefore lag behind a destructor that has only posted the termination.
std::size_t live_peer_connections() { return g_live.load(); }

}  // namespace webrtc_stack::peer_connection
