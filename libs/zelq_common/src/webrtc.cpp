/*
 * Carries byte messages over one WebRTC data channel per session. An empty endpoint text makes
 * this side create an offer; an endpoint with a description in it makes this side answer.
 * WebRtcStream::connect runs setup_task on a separate two-thread runtime, which builds and
 * negotiates a peer and puts a clone of its stream in the SESSIONS cache, where a later set-up
 * with the same key can find it. Callbacks of the peer feed a state watch, a candidate queue and a
 * channel slot, all shared by the clones. Sending and receiving wait for the Connected state, then
 * detach the raw channel once and exchange chunks with one header byte.
 */
#include "libs/zelq_common/src/webrtc.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "libs/platform/hook.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/json/mapping.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace zelq_common::json::mapping {

// Positions follow peer_connection::SdpType.
template <>
struct EnumNames<webrtc::peer_connection::SdpType> {
    static constexpr std::array<std::string_view, 5> names{"Unspecified", "offer", "pranswer", "answer", "rollback"};
};

}  // namespace zelq_common::json::mapping

namespace zelq_common::webrtc {

namespace {

namespace asio = boost::asio;
using bytes_codec::BytesMut;
using data_channel::DataChannel;
using data_channel::RawChannel;
using peer_connection::PeerConnection;
using peer_connection::PeerConnectionState;
using peer_connection::RtcSessionDescription;
using runtime::Task;

// Used when an ICE server entry names no port, whatever its scheme, and when the port after a
// bracketed address cannot be read.
constexpr std::uint16_t kDefaultIcePort = 3478;
// Applied by setting_engine only to a set-up that was given an endpoint text; otherwise the engine
// keeps its own limit.
constexpr std::uint16_t kAnsweringBindingRequests = 74;
// Going over this only logs a warning and the endpoint is still used. 1024 bytes pass silently,
// 1025 warn.
constexpr std::size_t kEndpointBudget = 1024;
constexpr std::string_view kBootstrapLabel = "bootstrap";

// Compared with a scheme that parse_ice_url has already put in lower case, so "STUN:host" matches
// "stun".
constexpr std::array<std::string_view, 4> kIceSchemes{"stun", "stuns", "turn", "turns"};

bool was_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// ---------------------------------------------------------------------------------------
// Endpoint text

// Lines end at "\n" (a "\r" in front of it belongs to the line end); the last line may
// have no end.
std::string without_candidates(std::string_view sdp) {
    // Line ends are normalised on the way: "v=0\na=candidate:1\ns=-" comes out as
    // "v=0\r\ns=-\r\n". The candidate line is gone, and the last line gets an end it did not have.
    std::string out;
    // The extra sixteenth leaves room for bare "\n" ends that grow to "\r\n".
    out.reserve(sdp.size() + sdp.size() / 16);
    while (!sdp.empty()) {
        const auto end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        if (end == std::string_view::npos) {
            sdp = {};
        } else {
            if (line.ends_with('\r')) line.remove_suffix(1);
            sdp.remove_prefix(end + 1);
        }
        // Candidates are not part of the endpoint text; on_ice_candidate queues them one at a time
        // instead.
        if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
        out += line;
        out += "\r\n";
    }
    return out;
}

// Only used for decoding. encode_endpoint writes its JSON by hand, so a changed key here must be
// changed there too.
struct SessionDescriptionJson {
    peer_connection::SdpType type = peer_connection::SdpType::Unspecified;
    std::string sdp;

    static constexpr auto json = json::mapping::record("RTCSessionDescription",
                                                       json::mapping::field("type", &SessionDescriptionJson::type),
                                                       json::mapping::field("sdp", &SessionDescriptionJson::sdp));
};

// ---------------------------------------------------------------------------------------
// ICE server list

// A decimal port; a leading "+" is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // One plus is already removed, so a sign found here is a second one or a minus: "+3478" gives
    // 3478, while "++3478" and "-1" give nothing.
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    return sdp::parse_number<std::uint16_t>(text);
}

// The result of parse_ice_url. `rest` points into the text that was parsed, so an IceUrl must not
// outlive that text; the other fields own their data.
struct IceUrl {
    std::string scheme;
    bool has_authority = false;
    // With an authority: its host as written, its port and user information.
    std::string host;
    // Empty when the URL has no port or nothing after the colon; the caller then puts in the
    // default.
    std::optional<std::uint16_t> port;
    std::string username;
    std::string credential;
    // Without one: the text after "scheme:" up to the query or fragment.
    std::string_view rest;
};

// The two URL forms of ICE servers. The form "stun:[2001:db8::1]:5349" is no RFC 3986 URI,
// so only the authority form goes through the URL parser.
std::optional<IceUrl> parse_ice_url(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".", as RFC 3986
    // has it. An entry without a colon never gets this far.
    if (!is_alpha(scheme.front())) return std::nullopt;
    for (char c : scheme) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    IceUrl url;
    url.scheme.resize(scheme.size());
    std::transform(scheme.begin(), scheme.end(), url.scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) {
        // A query or fragment is cut off: "turn:host:3478?transport=udp" leaves "host:3478".
        // Without either, find_first_of gives npos and the whole rest is kept.
        url.rest = rest.substr(0, rest.find_first_of("?#"));
        return url;
    }
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    url.has_authority = true;
    const auto host = parsed->encoded_host();
    url.host.assign(host.data(), host.size());
    if (parsed->has_port() && !parsed->port().empty()) {
        // The parser takes any run of digits; a URL's port must fit 16 bits.
        const auto digits = parsed->port();
        auto port = sdp::parse_number<std::uint16_t>(std::string_view(digits.data(), digits.size()));
        if (!port) return std::nullopt;
        url.port = *port;
    }
    // user() and password() undo percent escapes, so "p%40ss" becomes "p@ss". The decoded bytes
    // may be any bytes, hence the conversion to valid UTF-8.
    url.username = text::to_utf8_lossy(parsed->user());
    url.credential = text::to_utf8_lossy(parsed->password());
    return url;
}

// Where an ICE server is reached. An IPv6 host carries its brackets in `host`.
struct HostPort {
    std::string host;
    std::uint16_t port = kDefaultIcePort;
};

// The host and port of the form scheme:host[:port]; none (with the warning, where there
// is one) for an entry to skip.
std::optional<HostPort> opaque_host_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // For "[2001:db8::1]:5349" the closing bracket is at 12, so the 11 characters from 1 are
        // the address. Without a closing bracket all the text after "[" is taken, and the line
        // below adds the missing one.
        const std::string_view address = text.substr(1, close == std::string_view::npos ? text.size() : close - 1);
        HostPort out{"[" + std::string(address) + "]", kDefaultIcePort};
        if (close != std::string_view::npos) {
            const std::string_view after = text.substr(close + 1);
            if (after.starts_with(':')) {
                // A port that cannot be read leaves the default in place here, while the same
                // mistake after a plain host name drops the entry.
                if (auto port = parse_port(after.substr(1))) out.port = *port;
            }
        }
        return out;
    }
    // With two or more colons and no brackets, as in "2001:db8::1:3478", nothing tells whether the
    // last group is a port or part of the address, so the entry is dropped.
    const auto colons = std::count(text.begin(), text.end(), ':');
    if (colons >= 2) {
        ZLOG_WARN(kLogTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", text);
        return std::nullopt;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return HostPort{std::string(text), kDefaultIcePort};
    auto port = parse_port(text.substr(colon + 1));
    if (!port) {
        ZLOG_WARN(kLogTarget, "Ignoring ICE server {}: invalid port", text);
        return std::nullopt;
    }
    return HostPort{std::string(text.substr(0, colon)), *port};
}

std::optional<peer_connection::IceServer> ice_server(std::string_view piece) {
    auto url = parse_ice_url(piece);
    if (!url) return std::nullopt;
    if (std::find(kIceSchemes.begin(), kIceSchemes.end(), url->scheme) == kIceSchemes.end()) return std::nullopt;
    HostPort at;
    if (url->has_authority) {
        if (url->host.empty()) return std::nullopt;
        at = HostPort{url->host, url->port.value_or(kDefaultIcePort)};
    } else {
        auto opaque = opaque_host_port(url->rest);
        if (!opaque) return std::nullopt;
        at = std::move(*opaque);
    }
    const bool turn = url->scheme == "turn" || url->scheme == "turns";
    // Only the "//" form fills the user name and credential, so a TURN entry written as
    // "turn:host:port" always ends here.
    if (turn && (url->username.empty() || url->credential.empty())) {
        ZLOG_WARN(kLogTarget, "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)",
                  url->scheme, at.host, at.port, url->scheme);
        return std::nullopt;
    }
    return peer_connection::IceServer{{fmt::format("{}:{}:{}", url->scheme, at.host, at.port)},
                                      std::move(url->username), std::move(url->credential)};
}

// ---------------------------------------------------------------------------------------
// The I/O runtime

struct IoThreads {
    // The members below refer to this context, so it must stay the first one: it is built before
    // them and destroyed after them.
    asio::io_context context{2};
    // Keeps run() from returning while there is nothing to do; without it the threads could end
    // before the first task is spawned.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::vector<std::thread> threads;
    // The process that started the threads. stop_io_at_exit compares it with the current one to
    // recognise a forked child.
    pid_t pid = ::getpid();
    IoRuntime handle{context.get_executor()};
};

// Set once both threads are running and null until then. The exit handler takes no arguments and
// finds the runtime through it.
std::atomic<IoThreads*> g_io_threads{nullptr};

// At exit the runtime's threads stop before the libraries under them free their state; a
// forked child has no threads of ours to wait for.
void stop_io_at_exit() {
    IoThreads* io = g_io_threads.load();
    if (io == nullptr || io->pid != ::getpid()) return;
    io->context.stop();
    for (auto& thread : io->threads) {
        // exit() may be called from one of these threads, and a thread cannot join itself.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
}

// Returns null if a thread cannot be started. io_runtime keeps that result, so the build is tried
// once per process.
IoThreads* build_io_threads() {
    auto io = std::make_unique<IoThreads>();
    try {
        for (int i = 0; i < 2; ++i) {
            io->threads.emplace_back([context = &io->context] {
                context->run();
                OPENSSL_thread_stop();  // this thread's OpenSSL state, before OpenSSL's own exit
            });
            // Named here, not by the thread itself: the name is in place once the runtime is
            // handed out.
            pthread_setname_np(io->threads.back().native_handle(), "webrtc-io");
        }
    } catch (const std::exception& e) {
        ZLOG_ERROR(kLogTarget, "failed to build the WebRTC I/O runtime: {}", e.what());
        // The work guard keeps run() going, so the context must be stopped before the join or the
        // join would not return. The join itself is needed because destroying a joinable
        // std::thread ends the process.
        io->context.stop();
        for (auto& thread : io->threads) thread.join();
        return nullptr;
    }
    g_io_threads.store(io.get());
    // OpenSSL registers its exit handler when first set up; ours, registered after it, runs
    // before it, so these threads are gone before OpenSSL frees its state.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(stop_io_at_exit);
    // Lives as long as the process: peers may still be closing while it exits.
    return io.release();
}

// ---------------------------------------------------------------------------------------
// Handing a set-up result to a caller that may stop waiting

// What a task on the I/O runtime gives its waiter: the task's value, or why it has none.
template <class T>
using TaskOutcome = std::expected<T, std::string>;

// Rethrows the stored exception to get at its text, since an exception_ptr cannot be read
// directly. `failure` must not be null.
std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// One waiter of one task. The waiter may stop waiting (its task is cancelled): it gets an
// error at once, and the task's value, when it comes, is released on the task's thread.
template <class T>
using Handover = runtime::OneShot<TaskOutcome<T>>;

// Runs `task` on `executor` and waits for it, without ever cancelling it.
template <class T>
Task<TaskOutcome<T>> run_elsewhere(asio::any_io_executor executor, Task<T> task) {
    // Named locals only: g++ 12 destroys lambda temporaries of a co_await expression twice.
    auto token = asio::use_awaitable;
    auto initiation = [executor = std::move(executor), task = std::move(task)](auto handler) mutable {
        // The executor and the cancellation slot are read before the handler is moved into the
        // Handover; afterwards the handler must not be asked for them.
        auto own = asio::get_associated_executor(handler, asio::system_executor());
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto state = std::make_shared<Handover<T>>(std::move(handler), std::move(own));
        if (slot.is_connected()) {
            // The cancellation and the end of the task may both call complete. The shared state is
            // held by both lambdas, so it is still there for whichever comes second.
            slot.assign([state](asio::cancellation_type) {
                state->complete(std::unexpected(std::string("the wait was cancelled")));
            });
        }
        // This completion lambda has no cancellation slot of its own, so cancelling the waiter
        // does not reach the task. The set-up runs to its end, and its result can still clean up
        // after itself.
        asio::co_spawn(executor, std::move(task), [state](std::exception_ptr failure, T value) {
            if (failure) {
                state->complete(std::unexpected(describe(failure)));
            } else {
                state->complete(std::move(value));
            }
        });
    };
    TaskOutcome<T> outcome =
        co_await asio::async_initiate<decltype(token), void(TaskOutcome<T>)>(std::move(initiation), token);
    co_return outcome;
}

// ---------------------------------------------------------------------------------------
// The set-up's pieces

platform::Hook<void(api::SettingEngine&)>& setting_engine_adjustment() {
    static platform::Hook<void(api::SettingEngine&)> hook;
    return hook;
}

// Builds the settings of one new peer. The hook's adjustment runs last, so it can override
// everything set before it. Detaching must be enabled here because obtain_raw_channel later calls
// detach() on the channel.
api::SettingEngine setting_engine(bool answering_limit) {
    api::SettingEngine engine;
    engine.detach_data_channels();
    engine.set_ip_filter(ice_address_allowed);
    if (answering_limit) engine.set_ice_max_binding_requests(kAnsweringBindingRequests);
    if (auto adjust = setting_engine_adjustment().get()) adjust(engine);
    return engine;
}

// Reads the "ice-servers" option anew for each peer, so a changed option takes effect at the next
// set-up and leaves existing peers alone.
peer_connection::Configuration peer_configuration(bool relay_only) {
    peer_connection::Configuration configuration;
    configuration.ice_servers = ice_servers(config::get_option("ice-servers"));
    configuration.ice_transport_policy =
        relay_only ? peer_connection::IceTransportPolicy::Relay : peer_connection::IceTransportPolicy::All;
    return configuration;
}

// The open handler of a rejected channel holds that channel until it runs, and lets go of
// it then, so the channel does not keep itself alive through its own handler.
Task<void> start_rejected_close(std::shared_ptr<std::shared_ptr<DataChannel>> holder) {
    // Emptying the holder means a second run of the handler finds null and does nothing. The close
    // is spawned as a task of its own, so the open handler does not wait for it.
    auto channel = std::exchange(*holder, nullptr);
    if (channel) {
        if (auto* io = io_runtime()) io->spawn(close_rejected_channel(std::move(channel)));
    }
    co_return;
}

// Closes a peer that a failed set-up leaves behind; its own failure does not matter.
Task<void> discard_peer(std::shared_ptr<PeerConnection> peer) {
    auto closed = co_await peer->close();
    (void)closed;
}

// The permit that guards SESSIONS->entries: each access to the entries in this code is made while
// one is held. It is given up before a peer is closed, because the state handler of a closing peer
// takes it as well.
Task<Result<runtime::Gate::Permit>> lock_sessions() {
    auto permit = co_await SESSIONS->lock.acquire();
    co_return permit;
}

// Hands out a clone of a cached peer's stream; the cache lock is held.
SetupHandoff hand_out(const WebRtcStream& cached) {
    // Counting under the cache lock matters: close_abandoned_peer tests `pending` under the same
    // lock, so a peer is either handed out or marked abandoned, never both at once.
    cached.handoff_state->pending.fetch_add(1, std::memory_order_acq_rel);
    return SetupHandoff(cached);
}

// A decoded offer with the fingerprint found in it. The fingerprint becomes the session key of the
// answering side.
struct RemoteOffer {
    RtcSessionDescription description;
    std::string fingerprint;
};

// What the endpoint asks for: none to offer, or the remote offer to answer.
Result<std::optional<RemoteOffer>> read_remote(const std::string& endpoint) {
    // No value means that this side makes the offer. That is so for an empty endpoint and for one
    // whose decoded text is empty; an endpoint that cannot be decoded is an error and does not
    // fall back to an offer.
    if (endpoint.empty()) return std::nullopt;
    auto text = parse_endpoint(endpoint);
    if (!text) return fail(text.error());
    if (text->empty()) return std::nullopt;
    auto description = read_session_description(*text);
    if (!description) return fail(description.error());
    auto fingerprint = sdp_fingerprint(description->sdp);
    if (!fingerprint) return fail(fingerprint.error());
    return RemoteOffer{std::move(*description), std::move(*fingerprint)};
}

// The result of either negotiation. `fingerprint` is taken from the offer in both roles: the local
// one when offering, the remote one when answering.
struct Negotiated {
    std::string local_endpoint;
    std::string fingerprint;
};

// The endpoint can be encoded before the local description is set, since the text leaves out the
// candidates that gathering would add. Any failed step returns its error and leaves the peer to
// the caller, which closes it.
Task<Result<Negotiated>> make_offer(PeerConnection& peer, bool relay_only) {
    auto offer = co_await peer.create_offer();
    if (!offer) co_return fail(offer.error());
    auto endpoint = encode_endpoint(*offer, relay_only);
    if (!endpoint) co_return fail(endpoint.error());
    auto set = co_await peer.set_local_description(*offer);
    if (!set) co_return fail(set.error());
    ZLOG_DEBUG(kLogTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(), endpoint->size());
    auto fingerprint = sdp_fingerprint(offer->sdp);
    if (!fingerprint) co_return fail(fingerprint.error());
    ZLOG_DEBUG(kLogTarget, "Start webrtc with local key: {}", *fingerprint);
    co_return Negotiated{std::move(*endpoint), std::move(*fingerprint)};
}

// The remote offer must be set before an answer can be created. The fingerprint returned is that
// of the remote offer, so a repeated set-up with the same offer computes the same key and can find
// this peer.
Task<Result<Negotiated>> make_answer(PeerConnection& peer, const RemoteOffer& remote, bool relay_only) {
    auto set_remote = co_await peer.set_remote_description(remote.description);
    if (!set_remote) co_return fail(set_remote.error());
    auto answer = co_await peer.create_answer();
    if (!answer) co_return fail(answer.error());
    auto endpoint = encode_endpoint(*answer, relay_only);
    if (!endpoint) co_return fail(endpoint.error());
    auto set_local = co_await peer.set_local_description(*answer);
    if (!set_local) co_return fail(set_local.error());
    ZLOG_DEBUG(kLogTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes",
               remote.description.sdp.size(), endpoint->size());
    auto fingerprint = sdp_fingerprint(remote.description.sdp);
    if (!fingerprint) co_return fail(fingerprint.error());
    ZLOG_DEBUG(kLogTarget, "Start webrtc with remote key: {}", *fingerprint);
    co_return Negotiated{std::move(*endpoint), std::move(*fingerprint)};
}

// The handlers of a new peer and its data channel; every one holds its own references.
struct PeerParts {
    std::shared_ptr<StateWatch> state;
    std::shared_ptr<ChannelSlot> data_channel = std::make_shared<ChannelSlot>();
    std::shared_ptr<std::atomic<bool>> disconnected = std::make_shared<std::atomic<bool>>(false);
};

// Must finish before the negotiation: setting the local description starts the gathering of
// candidates, and one found before its handler is attached would be lost.
Task<Result<void>> attach_handlers(const std::shared_ptr<PeerConnection>& peer, const PeerParts& parts,
                                   CandidateQueue::Sender candidates, bool answering) {
    auto sink = std::make_shared<CandidateSink>();
    sink->sender = std::move(candidates);
    peer->on_ice_candidate([sink](std::optional<ice::Candidate> candidate) {
        return on_ice_candidate(sink, std::move(candidate));
    });
    if (answering) {
        // The remote side creates the channel, so a placeholder fills the slot until
        // on_data_channel replaces it.
        parts.data_channel->value = DataChannel::placeholder();
        // The flag is shared by all copies of the context, so of several channels opened by the
        // remote side only one is accepted.
        RemoteChannelContext context{parts.state, parts.data_channel, std::make_shared<std::atomic<bool>>(false)};
        peer->on_data_channel([context](std::shared_ptr<DataChannel> channel) {
            return on_data_channel(context, std::move(channel));
        });
    } else {
        // The channel is created before the offer, because an offer describes a data channel
        // section only if a channel already exists.
        auto channel = co_await peer->create_data_channel(std::string(kBootstrapLabel));
        if (!channel) co_return fail(channel.error());
        (*channel)->on_open([state = parts.state] { return on_local_channel_open(state); });
        parts.data_channel->value = std::move(*channel);
    }
    // The context refers to the peer weakly. The peer keeps this handler, so a strong reference
    // would form a cycle and the peer would never be freed.
    PeerStateContext context{parts.data_channel, parts.state, peer, parts.disconnected};
    peer->on_peer_connection_state_change([context](PeerConnectionState state) {
        return on_peer_connection_state(context, state);
    });
    co_return Result<void>{};
}

// The handlers, the data channel and the negotiation of a new peer.
Task<Result<Negotiated>> negotiate(const std::shared_ptr<PeerConnection>& peer, const PeerParts& parts,
                                   CandidateQueue::Sender candidates, const std::optional<RemoteOffer>& remote,
                                   bool relay_only) {
    auto attached = co_await attach_handlers(peer, parts, std::move(candidates), remote.has_value());
    if (!attached) co_return fail(attached.error());
    if (remote) co_return co_await make_answer(*peer, *remote, relay_only);
    co_return co_await make_offer(*peer, relay_only);
}

// Every shared cell of a stream, fresh; the peer and its channel come from the set-up.
void fresh_cells(WebRtcStream& stream) {
    // Copies of a stream share these cells through their pointers, so a clone sees the same gate,
    // read state and counters. Two streams that each went through here share none of them.
    stream.data_channel = std::make_shared<ChannelSlot>();
    stream.raw_channel = std::make_shared<RawChannelSlot>();
    stream.local_candidates = std::make_shared<CandidateSlot>();
    stream.send_gate = std::make_shared<runtime::Gate>();
    stream.read_state = std::make_shared<AsyncSlot<ReadState>>();
    stream.secured = std::make_shared<std::atomic<bool>>(false);
    stream.handoff_state = std::make_shared<HandoffState>();
    stream.local_endpoint = std::make_shared<const std::string>();
    stream.bytes_received = std::make_shared<std::atomic<std::uint64_t>>(0);
    stream.disconnected = std::make_shared<std::atomic<bool>>(false);
    stream.max_frame_size = std::make_shared<std::atomic<std::size_t>>(kMaxMessageSize);
}

WebRtcStream new_stream(std::shared_ptr<PeerConnection> peer, const PeerParts& parts, CandidateQueue::Receiver receiver,
                        Negotiated negotiated, std::uint64_t timeout_ms, bool relay_only) {
    WebRtcStream stream(parts.state->subscribe());
    // Must come before the assignments below, which replace some of the fresh cells with those
    // that the peer's handlers already hold.
    fresh_cells(stream);
    stream.fingerprint = std::move(negotiated.fingerprint);
    stream.peer_connection = std::move(peer);
    stream.data_channel = parts.data_channel;
    stream.local_candidates->receiver.emplace(std::move(receiver));
    stream.local_endpoint = std::make_shared<const std::string>(std::move(negotiated.local_endpoint));
    stream.disconnected = parts.disconnected;
    stream.timeout_ms = timeout_ms;
    stream.relay_only = relay_only;
    return stream;
}

// Cuts `bytes` into chunks and sends them one after another.
Task<Result<void>> send_chunks(RawChannel& raw, std::span<const std::uint8_t> bytes, bool& broken) {
    // A message longer than the limit goes out as several chunks: with a limit of P bytes, 2P+1
    // bytes make chunks of P, P and 1, the first two marked kFragMore and the last kFragEnd.
    // `broken` is set when the remote side may be left with part of a message; the caller must
    // then let nobody else write.
    std::vector<std::uint8_t> chunk;
    chunk.reserve(std::min(bytes.size(), kMaxChunkPayload) + 1);
    std::size_t offset = 0;
    // The loop body runs at least once, so an empty message is sent as a lone kFragEnd header.
    do {
        const std::size_t take = std::min(kMaxChunkPayload, bytes.size() - offset);
        const bool last = offset + take == bytes.size();
        chunk.assign(1, last ? kFragEnd : kFragMore);
        chunk.insert(chunk.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + take));
        Result<std::size_t> written;
        try {
            written = co_await raw.write(chunk);
        } catch (...) {
            // Unwound by a cancellation: part of the message may be on the channel.
            if (offset > 0 || !last) broken = true;
            throw;
        }
        if (!written) {
            // A write that stopped waiting may still go out, and with it a FRAG_MORE chunk.
            const bool cancelled = was_cancelled(co_await asio::this_coro::cancellation_state);
            // A failed message of one chunk leaves nothing partial behind, so `broken` stays false
            // and the channel can go on being used. Once one chunk is out, any failure counts.
            if (offset > 0 || (!last && cancelled)) broken = true;
            co_return fail(written.error());
        }
        offset += take;
    } while (offset < bytes.size());
    co_return Result<void>{};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Endpoint text and ICE servers

Result<std::string> encode_endpoint(const RtcSessionDescription& description, bool relay_only) {
    // Gives {"ice_policy":"all","sdp":"...","type":"offer"} in base64 behind the scheme prefix. A
    // relay-only endpoint has no "ice_policy" key at all.
    std::string json;
    json::Writer writer(json);
    writer.begin_object();
    if (!relay_only) {
        writer.key("ice_policy");
        writer.string("all");
    }
    writer.key("sdp");
    writer.string(without_candidates(description.sdp));
    writer.key("type");
    writer.string(peer_connection::to_string(description.sdp_type));
    writer.end_object();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
    return std::string(kEndpointScheme) + password_security::base64_encode(std::span(bytes, json.size()));
}

// Undoes the prefix and the base64 of encode_endpoint and returns the JSON text unparsed. The
// UTF-8 check comes first because the decoded bytes may be anything.
Result<std::string> parse_endpoint(std::string_view endpoint) {
    if (!endpoint.starts_with(kEndpointScheme)) return fail(Error::invalid_input("Invalid WebRTC endpoint format"));
    auto bytes = password_security::base64_decode(endpoint.substr(kEndpointScheme.size()));
    if (!bytes) return fail(Error::invalid_input("Failed to decode Base64 SDP"));
    std::string text(bytes->begin(), bytes->end());
    if (!text::is_valid_utf8(text)) return fail(Error::invalid_input("Failed to convert decoded bytes to UTF-8"));
    return text;
}

// Turns the JSON text into a description. The SDP in it is not parsed here, so broken SDP shows up
// only in a later step such as sdp_fingerprint.
Result<RtcSessionDescription> read_session_description(std::string_view json) {
    auto decoded = json::mapping::decode<SessionDescriptionJson>(json);
    if (!decoded) return fail(decoded.error().to_error());
    return RtcSessionDescription{decoded->type, std::move(decoded->sdp)};
}

Result<std::string> sdp_fingerprint(std::string_view sdp) {
    auto parsed = sdp::parse(sdp);
    if (!parsed) return fail(parsed.error());
    // A fingerprint at session level wins. Otherwise the first "application" section that has one
    // is used; fingerprints of other media are passed over.
    if (auto value = parsed->attribute("fingerprint")) return std::move(*value);
    for (const auto& media : parsed->media_descriptions) {
        if (media.media != "application") continue;
        if (auto value = media.attribute("fingerprint")) return std::move(*value);
    }
    return fail(Error::invalid_data("SDP fingerprint attribute not found"));
}

std::vector<peer_connection::IceServer> ice_servers(std::string_view option) {
    std::vector<peer_connection::IceServer> servers;
    while (true) {
        const auto comma = option.find(',');
        if (auto server = ice_server(text::trim(option.substr(0, comma)))) servers.push_back(std::move(*server));
        if (comma == std::string_view::npos) break;
        option.remove_prefix(comma + 1);
    }
    const bool has_stun = std::any_of(servers.begin(), servers.end(), [](const auto& server) {
        return std::any_of(server.urls.begin(), server.urls.end(), [](const std::string& url) {
            return url.starts_with("stun:") || url.starts_with("stuns:");
        });
    });
    if (!has_stun) {
        peer_connection::IceServer built_in;
        built_in.urls.assign(DEFAULT_ICE_SERVERS.begin(), DEFAULT_ICE_SERVERS.end());
        servers.insert(servers.begin(), std::move(built_in));
    }
    return servers;
}

// Filled by fmt::format when the program starts, not at compile time, so initialisers of statics
// in other source files must not rely on it.
const std::array<std::string, 4> DEFAULT_ICE_SERVERS{
    fmt::format("stun:{}:3478", QV_WEBRTC_STUN_HOST_1),
    fmt::format("stun:{}:19302", QV_WEBRTC_STUN_HOST_2),
    fmt::format("stun:{}:3478", QV_WEBRTC_STUN_HOST_3),
    fmt::format("stun:{}:443", QV_WEBRTC_STUN_HOST_4),
};

bool ice_address_allowed(const boost::asio::ip::address& address) {
    if (!address.is_v6()) return true;
    const auto bytes = address.to_v6().to_bytes();
    // Refuses the link-local range fe80::/10. The mask keeps the top two bits of the second byte:
    // for 0x9f it gives 0x80 and the address is refused, for 0xc0 it gives 0xc0 and the address
    // passes. IPv4 addresses never reach this test.
    return !(bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

// ---------------------------------------------------------------------------------------
// The candidate queue

struct CandidateQueue::State {
    // Guards every field below. Both ends of the queue share one State and it lives until the last
    // of them is gone.
    std::mutex lock;
    std::deque<std::string> texts;
    bool ended = false;           // the sending end is gone
    // Once set, push drops its text, so nothing piles up that no one will read.
    bool receiver_gone = false;
    runtime::detail::WaitList<> waiters;

    // Call with `guard` locked; it is unlocked on return. The waiters are completed after the
    // unlock because a resumed next() takes the same lock.
    void wake(std::unique_lock<std::mutex>& guard) {
        auto woken = waiters.take_all();
        guard.unlock();
        for (auto& waiter : woken) runtime::detail::WaitList<>::complete(std::move(waiter), {});
    }
};

// Shared by all copies of a Sender. Its destructor therefore runs when the last copy goes, and
// that is what ends the queue and wakes a waiting receiver.
struct CandidateQueue::SendingEnd {
    explicit SendingEnd(std::shared_ptr<State> s) : state(std::move(s)) {}
    SendingEnd(const SendingEnd&) = delete;
    SendingEnd& operator=(const SendingEnd&) = delete;
    ~SendingEnd() {
        std::unique_lock guard(state->lock);
        state->ended = true;
        state->wake(guard);
    }
    std::shared_ptr<State> state;
};

std::pair<CandidateQueue::Sender, CandidateQueue::Receiver> CandidateQueue::make() {
    auto state = std::make_shared<State>();
    return {Sender(std::make_shared<SendingEnd>(state)), Receiver(state)};
}

void CandidateQueue::Sender::push(std::string text) const {
    auto& state = end_->state;
    std::unique_lock guard(state->lock);
    if (state->receiver_gone) return;
    state->texts.push_back(std::move(text));
    state->wake(guard);
}

CandidateQueue::Receiver& CandidateQueue::Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        // The queue held so far is closed first, so its senders stop storing texts. `other` is
        // left without a state, and its destructor then does nothing.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

CandidateQueue::Receiver::~Receiver() { close(); }

void CandidateQueue::Receiver::close() {
    if (!state_) return;
    // Declared before the guard and so destroyed after it: the texts are freed once the lock is
    // released.
    std::deque<std::string> dropped;
    std::lock_guard guard(state_->lock);
    state_->receiver_gone = true;
    dropped.swap(state_->texts);
}

Task<Result<std::optional<std::string>>> CandidateQueue::Receiver::next() {
    // A reference of its own keeps the state alive even if the Receiver is moved or destroyed
    // during the wait.
    auto state = state_;
    for (;;) {
        {
            std::lock_guard guard(state->lock);
            if (!state->texts.empty()) {
                std::string text = std::move(state->texts.front());
                state->texts.pop_front();
                co_return std::optional<std::string>(std::move(text));
            }
            // Tested only when no text is left, so texts queued before the sender went away are
            // still delivered. The empty optional marks the end of the queue.
            if (state->ended) co_return std::optional<std::string>();
        }
        // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
        auto initiation = [state](auto handler) {
            std::unique_lock guard(state->lock);
            // The lock was free since the check above, and a text or the end may have arrived
            // meanwhile. Parking without this second look would miss that wake-up and could wait
            // forever.
            if (!state->texts.empty() || state->ended) {
                guard.unlock();
                runtime::detail::WaitList<>::complete_now(std::move(handler), {});
                return;
            }
            state->waiters.park(std::move(handler), &state->lock, state);
        };
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            std::move(initiation), token);
        // After a normal wake-up the loop looks again instead of assuming a text, because wake()
        // completes all waiters and another one may have taken it.
        if (ec) co_return fail(Error::other("candidate queue wait cancelled"));
    }
}

// ---------------------------------------------------------------------------------------
// The I/O runtime and the close tasks

void IoRuntime::spawn(Task<void> task) const { asio::co_spawn(executor_, std::move(task), asio::detached); }

IoRuntime* io_runtime() {
    // A static local is initialised once even if several threads call at the same time, so there
    // is never more than one runtime.
    static IoThreads* const threads = build_io_threads();
    return threads == nullptr ? nullptr : &threads->handle;
}

void start_close(std::shared_ptr<PeerConnection> peer, runtime::Gate::Permit permit) {
    // A stream built by the default constructor has no peer, so there is nothing to close.
    if (!peer) return;
    IoRuntime* io = io_runtime();
    if (io == nullptr) return;  // the permit goes back as it leaves this scope
    io->spawn(close_peer(std::move(peer), std::move(permit)));
}

Task<void> close_peer(std::shared_ptr<PeerConnection> peer, runtime::Gate::Permit permit) {
    auto closed = co_await peer->close();
    if (!closed) ZLOG_DEBUG(kLogTarget, "WebRTC close failed: {}", closed.error().text());
    // The order keeps the gate shut until the close has finished and this reference is gone. A
    // sender that waits for the same permit cannot write to the channel in between.
    peer.reset();
    permit.release();
}

Task<void> close_abandoned_peer(WebRtcStream stream) {
    {
        auto permit = co_await lock_sessions();
        if (!permit) co_return;
        const auto& handoff = *stream.handoff_state;
        // SetupHandoff::drop saw a count of one, but since then a new set-up may have taken the
        // peer from the cache or a caller may have received it. In both cases the peer stays open.
        if (handoff.pending.load(std::memory_order_acquire) != 0 || handoff.delivered.load(std::memory_order_acquire))
            co_return;
        // From here on usable() refuses the cached entry, although it stays in the cache until the
        // peer's state handler removes it.
        stream.handoff_state->abandoned.store(true, std::memory_order_release);
    }
    auto closed = co_await stream.peer_connection->close();
    if (!closed) ZLOG_DEBUG(kLogTarget, "WebRTC close of an abandoned peer failed: {}", closed.error().text());
}

Task<void> close_rejected_channel(std::shared_ptr<DataChannel> channel) {
    auto closed = co_await channel->close();
    if (!closed) ZLOG_DEBUG(kLogTarget, "failed to close rejected data channel: {}", closed.error().text());
}

// ---------------------------------------------------------------------------------------
// The peer cache and the hand-over

SessionCache& detail::sessions() {
    // Allocated and never deleted, so tasks that still run while the process exits find a valid
    // cache.
    static SessionCache* cache = new SessionCache();
    return *cache;
}

std::string session_key(std::string_view fingerprint, bool answering) {
    // The role is part of the key, so an offer and an answer with the same fingerprint stay
    // separate entries: "F:offer" and "F:answer".
    return fmt::format("{}:{}", fingerprint, answering ? "answer" : "offer");
}

bool usable(const WebRtcStream& cached, bool relay_only) {
    // The cached peer must have the wanted relay setting, not be given up, not be disconnected and
    // not be closed. A peer that is still connecting counts as usable, and a disconnected one
    // becomes usable again when it reconnects.
    return cached.relay_only == relay_only && !cached.handoff_state->abandoned.load(std::memory_order_acquire) &&
           !cached.disconnected->load(std::memory_order_acquire) &&
           cached.state_rx.borrow().kind != ConnState::Kind::Closed;
}

SetupHandoff& SetupHandoff::operator=(SetupHandoff&& other) noexcept {
    if (this != &other) {
        drop();
        // A moved-from std::optional still counts as having a value. Exchanging it for nullopt
        // keeps `other` from dropping the same hand-out a second time.
        stream_ = std::exchange(other.stream_, std::nullopt);
    }
    return *this;
}

void SetupHandoff::drop() {
    auto stream = take();
    if (!stream) return;
    auto& handoff = *stream->handoff_state;
    // fetch_sub returns the count before the subtraction. With two hand-outs pending, the first
    // drop sees 2 and leaves the peer alone; the second sees 1 and starts the close, unless a
    // caller already has the stream.
    const auto before = handoff.pending.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1 && !handoff.delivered.load(std::memory_order_acquire)) {
        if (auto* io = io_runtime()) io->spawn(close_abandoned_peer(*stream));
    }
}

// A stream without a peer. Its state is closed from the start, so waiting for a connection fails
// at once instead of hanging.
WebRtcStream::WebRtcStream() : state_rx(StateWatch(ConnState::closed("closed")).subscribe()) {
    fresh_cells(*this);
    data_channel->value = DataChannel::placeholder();
}

Task<Result<WebRtcStream>> WebRtcStream::connect(std::string endpoint, std::uint64_t timeout_ms, bool relay_only) {
    IoRuntime* io = io_runtime();
    if (io == nullptr) co_return fail(Error::other("WebRTC I/O runtime unavailable"));
    auto setup = setup_task(std::move(endpoint), timeout_ms, relay_only);
    auto outcome = co_await run_elsewhere(io->executor(), std::move(setup));
    // Two layers of errors: the outer one means that the task threw or the wait was cancelled, the
    // inner one is the set-up's own failure.
    if (!outcome) co_return fail(Error::other("WebRTC setup task failed: " + outcome.error()));
    if (!*outcome) co_return fail(outcome->error());
    SetupHandoff handoff = std::move(**outcome);
    auto stream = handoff.take();
    if (!stream) co_return fail(Error::other("WebRTC setup handoff was empty"));
    // `delivered` is set before `pending` goes down. In the other order a close task could see no
    // pending hand-out and no delivery, and close the peer that is being returned here.
    stream->handoff_state->delivered.store(true, std::memory_order_release);
    stream->handoff_state->pending.fetch_sub(1, std::memory_order_acq_rel);
    co_return std::move(*stream);
}

// ---------------------------------------------------------------------------------------
// The set-up

Task<Result<SetupHandoff>> setup_task(std::string endpoint, std::uint64_t timeout_ms, bool relay_only) {
    ZLOG_DEBUG(kLogTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
    auto remote = read_remote(endpoint);
    if (!remote) co_return fail(remote.error());
    const bool answering = remote->has_value();

    // Only the answering side can look in the cache this early: its key comes from the remote
    // offer, while an offering side learns its fingerprint after its peer exists.
    if (answering) {
        const std::string key = session_key((*remote)->fingerprint, true);
        auto permit = co_await lock_sessions();
        if (!permit) co_return fail(permit.error());
        auto& entries = SESSIONS->entries;
        if (auto it = entries.find(key); it != entries.end()) {
            if (usable(it->second, relay_only)) {
                SetupHandoff cached = hand_out(it->second);
                permit->release();
                ZLOG_DEBUG(kLogTarget, "Start webrtc with cached peer");
                co_return std::move(cached);
            }
            ZLOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})", it->second.relay_only,
                       relay_only);
        }
    }

    // The limit follows whether an endpoint text was given, not `answering`.
    auto engine = setting_engine(!endpoint.empty());
    // Congestion control is disabled for every value of the option but exactly "Y", an unset
    // option included.
    sctp::set_congestion_control_disabled(config::get_option("allow-webrtc-congestion-control") != "Y");
    api::Api api(std::move(engine));
    auto configuration = peer_configuration(relay_only);

    PeerParts parts{std::make_shared<StateWatch>(ConnState::connecting())};
    auto [candidates_tx, candidates_rx] = CandidateQueue::make();
    auto created = co_await api.new_peer_connection(std::move(configuration));
    if (!created) co_return fail(created.error());
    std::shared_ptr<PeerConnection> peer = std::move(*created);

    // Runs without the cache lock, so a slow negotiation does not hold up other sessions. Two
    // set-ups for the same offer can therefore both get this far, which is why the cache is looked
    // at again below.
    auto negotiated = co_await negotiate(peer, parts, std::move(candidates_tx), *remote, relay_only);
    if (!negotiated) {
        co_await discard_peer(peer);
        co_return fail(negotiated.error());
    }
    warn_on_large_endpoint(negotiated->local_endpoint.size());
    WebRtcStream stream =
        new_stream(peer, parts, std::move(candidates_rx), std::move(*negotiated), timeout_ms, relay_only);

    const std::string key = session_key(stream.fingerprint, answering);
    auto permit = co_await lock_sessions();
    if (!permit) {
        co_await discard_peer(peer);
        co_return fail(permit.error());
    }
    auto& entries = SESSIONS->entries;
    if (auto it = entries.find(key); it != entries.end() && usable(it->second, relay_only)) {
        // Another set-up of the same session finished first: its peer is the one to use.
        SetupHandoff cached = hand_out(it->second);
        permit->release();
        start_close(std::move(peer));
        co_return std::move(cached);
    }
    // Replaces an entry that was found unusable. The cache keeps a copy that shares its cells with
    // the stream handed out, so a state change or a disconnect shows in both.
    entries.insert_or_assign(key, stream);
    SetupHandoff fresh = hand_out(stream);
    permit->release();
    co_return std::move(fresh);
}

// ---------------------------------------------------------------------------------------
// The session callbacks

void warn_on_large_endpoint(std::size_t length) {
    if (length <= kEndpointBudget) return;
    ZLOG_WARN(kLogTarget,
              "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never receive it",
              length, kEndpointBudget);
}

std::string candidate_json(const ice::CandidateInit& candidate) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("candidate");
    json::mapping::write(writer, candidate.candidate);
    writer.key("sdpMid");
    json::mapping::write(writer, candidate.sdp_mid);
    writer.key("sdpMLineIndex");
    json::mapping::write(writer, candidate.sdp_mline_index);
    writer.key("usernameFragment");
    json::mapping::write(writer, candidate.username_fragment);
    writer.end_object();
    return out;
}

void publish_state(StateWatch& watch, ConnState state) { watch.send(std::move(state)); }

Task<void> on_ice_candidate(std::shared_ptr<CandidateSink> sink, std::optional<ice::Candidate> candidate) {
    // Declared outside the locked block so that a sender taken out of the sink is destroyed after
    // the lock is released. If it is the last one, its end wakes the receiver.
    std::optional<CandidateQueue::Sender> sender;
    {
        std::lock_guard guard(sink->lock);
        if (!candidate) {
            // Gathering has ended: the queue ends once it is drained.
            sender = std::exchange(sink->sender, std::nullopt);
        } else {
            sender = sink->sender;
        }
    }
    if (!candidate || !sender) co_return;
    auto init = candidate->to_json();
    if (!init) {
        ZLOG_WARN(kLogTarget, "failed to convert local ICE candidate to JSON: {}", init.error().text());
        co_return;
    }
    sender->push(candidate_json(*init));
}

Task<void> ignore_ice_candidate(std::optional<ice::Candidate>) { co_return; }

// The stream counts as connected when the channel opens, not when the peer connection does, since
// only then can data be written.
Task<void> on_local_channel_open(std::shared_ptr<StateWatch> state) {
    ZLOG_DEBUG(kLogTarget, "Local data channel bootstrap open.");
    publish_state(*state, ConnState::connected());
    co_return;
}

Task<void> on_remote_channel_open(std::shared_ptr<StateWatch> state) {
    publish_state(*state, ConnState::connected());
    co_return;
}

Task<void> on_data_channel(RemoteChannelContext context, std::shared_ptr<DataChannel> channel) {
    // Reassembly relies on every chunk arriving and in order. A channel with a lifetime or a
    // retransmit limit may lose chunks, so it is turned away.
    const bool acceptable = channel->ordered() && !channel->max_packet_life_time() && !channel->max_retransmits();
    // The flag is touched only for an acceptable channel, so a rejected one does not use up the
    // single place.
    if (acceptable && !context.channel_accepted->exchange(true)) {
        ZLOG_DEBUG(kLogTarget, "Remote data channel {} ready", channel->label());
        {
            auto permit = co_await context.data_channel->lock.acquire();
            if (!permit) co_return;
            // Stored before the open handler is set, because that handler publishes Connected, and
            // obtain_raw_channel must then find this channel and not the placeholder.
            context.data_channel->value = channel;
        }
        channel->on_open([state = context.state] { return on_remote_channel_open(state); });
        co_return;
    }
    if (acceptable) {
        ZLOG_WARN(kLogTarget, "Ignoring extra WebRTC data channel {}", channel->label());
    } else {
        ZLOG_WARN(kLogTarget, "Rejecting WebRTC data channel {}: not ordered and fully reliable", channel->label());
    }
    auto holder = std::make_shared<std::shared_ptr<DataChannel>>(channel);
    channel->on_open([holder] { return start_rejected_close(holder); });
}

Task<void> on_peer_connection_state(PeerStateContext context, PeerConnectionState state) {
    const std::string name(peer_connection::to_string(state));
    ZLOG_DEBUG(kLogTarget, "WebRTC session peer connection state: {}", name);
    // Disconnected can pass, so it only keeps the cached peer from being handed out. Connected
    // takes that back; Failed and Closed are final and go on below.
    if (state == PeerConnectionState::Disconnected) context.disconnected->store(true, std::memory_order_release);
    if (state == PeerConnectionState::Connected) context.disconnected->store(false, std::memory_order_release);
    if (state != PeerConnectionState::Failed && state != PeerConnectionState::Closed) co_return;

    // Published before the closing steps, so waiting readers and senders are woken without waiting
    // for the channel to close.
    publish_state(*context.state, ConnState::closed(name));
    ZLOG_DEBUG(kLogTarget, "WebRTC session closing due to {}", name);
    std::shared_ptr<DataChannel> channel;
    {
        auto permit = co_await context.data_channel->lock.acquire();
        if (permit) channel = context.data_channel->value;
    }
    if (channel) {
        auto closed = co_await channel->close();
        (void)closed;
    }
    ZLOG_DEBUG(kLogTarget, "WebRTC session stream closed");

    auto peer = context.peer.lock();
    if (!peer) co_return;
    // Replaces the handler that holds the CandidateSink, so the sender in it can go and the
    // candidate queue can end.
    peer->on_ice_candidate(ignore_ice_candidate);
    auto permit = co_await lock_sessions();
    if (!permit) co_return;
    auto& entries = SESSIONS->entries;
    for (auto it = entries.begin(); it != entries.end();) {
        // Entries are matched by peer and not by key: a newer set-up may have stored another peer
        // under the same key, and that one must stay.
        if (it->second.peer_connection != peer) {
            ++it;
            continue;
        }
        ZLOG_DEBUG(kLogTarget, "WebRTC session removed key: {}", it->first);
        it = entries.erase(it);
    }
}

// The hook is read when a peer is built, so a change affects later set-ups only.
void set_setting_engine_adjustment(std::function<void(api::SettingEngine&)> adjust) {
    setting_engine_adjustment().set(std::move(adjust));
}

// ---------------------------------------------------------------------------------------
// Stream I/O

Task<Result<void>> wait_connected(const WebRtcStream& stream) {
    // A receiver of its own, so waiting here does not mark a state as seen for other users of the
    // stream.
    auto receiver = stream.state_rx;
    for (;;) {
        // Marks the state as seen before changed() is awaited; a change that comes between the two
        // still ends the wait.
        const ConnState state = receiver.borrow_and_update();
        switch (state.kind) {
            case ConnState::Kind::Connected: co_return Result<void>{};
            case ConnState::Kind::Closed: co_return fail(Error::other("WebRTC connection closed: " + state.reason));
            case ConnState::Kind::Connecting: break;
        }
        auto changed = co_await receiver.changed();
        if (!changed) co_return fail(changed.error());
    }
}

Task<Result<std::shared_ptr<RawChannel>>> obtain_raw_channel(const WebRtcStream& stream) {
    auto slot = stream.raw_channel;
    // Held until the raw channel is stored, so that callers arriving together detach the channel
    // once and share the result. The data channel's lock is taken inside this one; code that needs
    // both must keep that order.
    auto permit = co_await slot->lock.acquire();
    if (!permit) co_return fail(permit.error());
    if (slot->value) co_return slot->value;
    std::shared_ptr<DataChannel> channel;
    {
        auto channel_permit = co_await stream.data_channel->lock.acquire();
        if (!channel_permit) co_return fail(channel_permit.error());
        channel = stream.data_channel->value;
    }
    if (!channel) co_return fail(Error::other("the WebRTC stream has no data channel"));
    auto raw = channel->detach();
    if (!raw) co_return fail(raw.error());
    slot->value = *raw;
    co_return std::move(*raw);
}

Task<Result<void>> write_fragments(const WebRtcStream& stream, std::span<const std::uint8_t> bytes, bool& broken) {
    // Checked before any wait, so an oversized message fails at once and nothing of it is sent.
    if (bytes.size() > kMaxMessageSize) co_return fail(Error::invalid_input("Overflow"));
    auto connected = co_await wait_connected(stream);
    if (!connected) co_return fail(connected.error());
    auto raw = co_await obtain_raw_channel(stream);
    if (!raw) co_return fail(raw.error());
    co_return co_await send_chunks(**raw, bytes, broken);
}

Task<Result<std::optional<BytesMut>>> WebRtcStream::next() {
    using Received = Result<std::optional<BytesMut>>;
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    auto read_slot = read_state;
    {
        auto permit = co_await read_slot->lock.acquire();
        if (!permit) co_return fail(permit.error());
        // A message kept back from an abandoned receive comes first. It is older than anything
        // still on the channel, and it is returned even if the connection has closed since.
        if (auto held = std::exchange(read_slot->value.held, std::nullopt)) co_return std::move(held);
    }
    // A cancelled wait (the caller's time limit) is no failure of the stream.
    auto broken_stream = [this](const Error& error) {
        start_close(peer_connection);
        return Received(fail(Error::other(error.text())));
    };
    auto connected = co_await wait_connected(*this);
    if (!connected) {
        if (was_cancelled(cancellation)) co_return fail(connected.error());
        co_return broken_stream(connected.error());
    }
    auto raw = co_await obtain_raw_channel(*this);
    if (!raw) {
        if (was_cancelled(cancellation)) co_return fail(raw.error());
        co_return broken_stream(raw.error());
    }
    // Held until this call returns, across the reads, because the clones of a stream share one
    // buffer and one partial message.
    auto permit = co_await read_slot->lock.acquire();
    if (!permit) co_return fail(permit.error());
    ReadState& state = read_slot->value;
    // A message completed after the caller stopped waiting would be thrown away with the
    // abandoned receive: it is held for the next one instead.
    auto deliver = [&](BytesMut message) {
        if (!was_cancelled(cancellation)) return Received(std::optional<BytesMut>(std::move(message)));
        state.held = std::move(message);
        return Received(fail(Error::other("WebRTC receive abandoned")));
    };
    // A chunk that breaks the framing drops the partial message and closes the peer.
    auto refuse = [&](Error error) {
        state.reassembly = BytesMut();
        state.receive.clear();
        start_close(peer_connection);
        return Received(fail(std::move(error)));
    };
    for (;;) {
        // Each chunk is split off or cleared before the loop comes back here, so replacing the
        // buffer loses no bytes. A new one is made only when less than a full read window is left.
        if (state.receive.spare_capacity() < kReadWindow) state.receive = BytesMut(kReceiveBufferSize);
        const auto window = state.receive.spare().first(kReadWindow);
        auto read = co_await (*raw)->read(window);
        if (!read) {
            // A read that stopped waiting loses nothing: the partial message stays.
            if (was_cancelled(cancellation)) co_return fail(read.error());
            co_return refuse(Error::other("data channel read error: " + read.error().text()));
        }
        const std::size_t n = *read;
        // A read of zero bytes counts as the end of the stream. A partial message is dropped, and
        // the caller gets an empty optional, not an error.
        if (n == 0) {
            ZLOG_DEBUG(kLogTarget, "WebRTC data channel ended (reset or empty message)");
            state.reassembly = BytesMut();
            start_close(peer_connection);
            co_return std::nullopt;
        }
        bytes_received->fetch_add(n, std::memory_order_relaxed);
        state.receive.commit(n);
        const std::uint8_t header = state.receive[0];
        const std::size_t payload = n - 1;
        if (header != kFragEnd && header != kFragMore)
            co_return refuse(Error::invalid_data(
                fmt::format("WebRTC fragment header {} is neither FRAG_END nor FRAG_MORE", header)));
        if (header == kFragMore && payload == 0)
            co_return refuse(Error::invalid_data("WebRTC FRAG_MORE fragment carries no payload"));
        // Checked before anything is appended, and without the header byte. With a limit of 100
        // and 90 bytes collected, a payload of 10 passes and one of 11 closes the peer.
        if (state.reassembly.size() + payload > max_frame_size->load(std::memory_order_relaxed))
            co_return refuse(Error::invalid_data("WebRTC reassembled message exceeded maximum frame size"));
        // A message in a single chunk skips the reassembly buffer and is not appended to it: of 6
        // bytes read, the header is stepped over and 5 are delivered. A lone header gives an empty
        // message.
        if (header == kFragEnd && state.reassembly.empty()) {
            BytesMut message = state.receive.split_to(n);
            message.advance(1);
            co_return deliver(std::move(message));
        }
        state.reassembly.append(state.receive.span().subspan(1));
        state.receive.clear();
        if (header == kFragEnd) co_return deliver(std::exchange(state.reassembly, BytesMut()));
    }
}

Task<Result<void>> WebRtcStream::send_bytes(std::span<const std::uint8_t> bytes) {
    // Zero means no limit. Otherwise the connection, the gate and the write each get the whole
    // limit, so with 5000 a call can take up to about 15000 before it fails.
    const std::uint64_t limit = timeout_ms;
    if (limit != 0) {
        auto wait = wait_connected(*this);
        auto connected = co_await timeout(limit, std::move(wait));
        if (!connected) {
            if (is_deadline(connected.error())) co_return fail(Error::timed_out("WebRTC connect timeout"));
            co_return fail(connected.error());
        }
    }
    // The gate lets one message through at a time. Without it, chunks of two senders could mix,
    // and the receiver could not tell them apart, as the header carries no message number.
    auto gate = send_gate;
    Result<runtime::Gate::Permit> permit;
    if (limit != 0) {
        auto acquire = gate->acquire();
        permit = co_await timeout(limit, std::move(acquire));
    } else {
        permit = co_await gate->acquire();
    }
    if (!permit) {
        if (is_deadline(permit.error())) co_return fail(Error::timed_out("WebRTC send gate timeout"));
        co_return fail(Error::broken_pipe("WebRTC send gate closed: " + permit.error().text()));
    }
    bool broken = false;
    Result<void> written;
    try {
        auto write = write_fragments(*this, bytes, broken);
        if (limit != 0) {
            written = co_await timeout(limit, std::move(write));
        } else {
            written = co_await std::move(write);
        }
    } catch (...) {
        // Unwound mid-message: no other sender may write on this channel until it is closed.
        if (broken) start_close(peer_connection, std::move(*permit));
        throw;
    }
    if (!written && limit != 0 && is_deadline(written.error())) {
        // After a timeout the channel is given up whether or not `broken` is set. The permit goes
        // along to the close task, so the next sender gets in only after the peer is closed.
        start_close(peer_connection, std::move(*permit));
        co_return fail(Error::timed_out("WebRTC send timeout"));
    }
    if (!written && broken) {
        start_close(peer_connection, std::move(*permit));
        co_return fail(written.error());
    }
    // Reached on success and on failures that left no partial message. The permit is returned as
    // this frame ends, and the next sender can use the same channel.
    co_return written;
}

}  // namespace zelq_common::webrtc
