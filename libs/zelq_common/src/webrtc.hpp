#pragma once

// The WebRTC transport: endpoint texts that carry a whole session description, the ICE
// server list, a dedicated I/O runtime on which every peer is set up and closed, the
// process-wide cache of peers with its reuse rules, and whole messages over one data channel
// cut into chunks.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "libs/webrtc_stack/webrtc_stack.hpp"
#include "libs/zelq_common/src/bytes_codec.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace zelq_common::webrtc {

// The data-channel stack's parts, by their short names.
namespace api = ::webrtc_stack::api;
namespace data_channel = ::webrtc_stack::data_channel;
namespace ice = ::webrtc_stack::ice;
namespace peer_connection = ::webrtc_stack::peer_connection;
namespace sctp = ::webrtc_stack::sctp;
namespace sdp = ::webrtc_stack::sdp;

inline constexpr std::string_view kLogTarget = "zelq_common::webrtc";

// ---------------------------------------------------------------------------------------
// Endpoint text and ICE servers

inline constexpr std::string_view kEndpointScheme = "webrtc://";

// "webrtc://" + Base64 of {"ice_policy":"all","sdp":...,"type":...} ("ice_policy" only when
// every kind of candidate may be used); candidate lines are left out, every line ends CR LF.
Result<std::string> encode_endpoint(const peer_connection::RtcSessionDescription& description, bool relay_only);

// The JSON text an endpoint carries (possibly empty); interpreting it is the caller's.
Result<std::string> parse_endpoint(std::string_view endpoint);

// The JSON session description of an endpoint: its "type" and "sdp"; other members are
// ignored.
Result<peer_connection::RtcSessionDescription> read_session_description(std::string_view json);

// The first "fingerprint" attribute with a value: session level first, then the
// "application" media sections in order.
Result<std::string> sdp_fingerprint(std::string_view sdp);

// The built-in public STUN servers, "stun:host:port", on the ports 3478, 19302, 3478 and 443
// (the hosts are build settings).
extern const std::array<std::string, 4> DEFAULT_ICE_SERVERS;

// The ICE server list from the option "ice-servers" (comma-separated stun:, stuns:, turn: and
// turns: URLs); bad entries are skipped, some with a warning. Without any STUN URL the
// built-in public STUN servers come first.
std::vector<peer_connection::IceServer> ice_servers(std::string_view option);

// The ICE gathering filter: every address but IPv6 link-local (fe80::/10).
bool ice_address_allowed(const boost::asio::ip::address& address);

// ---------------------------------------------------------------------------------------
// Chunks on the data channel: one header byte, then up to 60000 bytes of the message.

inline constexpr std::uint8_t kFragEnd = 0;
inline constexpr std::uint8_t kFragMore = 1;
inline constexpr std::size_t kMaxChunkPayload = 60000;
inline constexpr std::size_t kMaxMessageSize = 0x3FFFFFFF;
inline constexpr std::size_t kReadWindow = 65536;
inline constexpr std::size_t kReceiveBufferSize = 262144;

// ---------------------------------------------------------------------------------------
// The record of one transport

struct ConnState {
    enum class Kind { Connecting, Connected, Closed };
    Kind kind = Kind::Connecting;
    std::string reason;  // Closed only: "failed" or "closed"

    static ConnState connecting() { return {}; }
    static ConnState connected() { return {Kind::Connected, {}}; }
    static ConnState closed(std::string reason) { return {Kind::Closed, std::move(reason)}; }
    bool operator==(const ConnState&) const = default;
};

using StateWatch = runtime::Watch<ConnState>;

// An unbounded queue of texts with any number of senders (copies share one sending end) and
// one receiver. It ends once the sending end is gone and what it held was read; a text sent
// after the receiver has gone is dropped.
class CandidateQueue {
    struct State;
    struct SendingEnd;

public:
    class Sender {
    public:
        void push(std::string text) const;

    private:
        friend class CandidateQueue;
        explicit Sender(std::shared_ptr<SendingEnd> end) : end_(std::move(end)) {}
        std::shared_ptr<SendingEnd> end_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver();

        // The next text; none once the queue has ended. Fails only when the task is cancelled.
        runtime::Task<Result<std::optional<std::string>>> next();

    private:
        friend class CandidateQueue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void close();
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make();
};

// Hand-over accounting shared by every clone of one peer's stream.
struct HandoffState {
    std::atomic<std::size_t> pending{0};
    std::atomic<bool> delivered{false};
    std::atomic<bool> abandoned{false};
};

// A value behind an async mutex.
template <class T>
struct AsyncSlot {
    runtime::Gate lock;
    T value{};
};

struct ReadState {
    bytes_codec::BytesMut reassembly;
    bytes_codec::BytesMut receive;
    // A whole message that arrived while its receive was being abandoned (a time limit ran
    // out at the same moment); the next receive hands it out.
    std::optional<bytes_codec::BytesMut> held;
};

struct CandidateSlot {
    std::mutex lock;
    std::optional<CandidateQueue::Receiver> receiver;
};

using ChannelSlot = AsyncSlot<std::shared_ptr<data_channel::DataChannel>>;
using RawChannelSlot = AsyncSlot<std::shared_ptr<data_channel::RawChannel>>;

// One transport over one peer connection. Copying it clones it: `fingerprint`, `timeout_ms`
// and `relay_only` are copied, everything else is shared (the state receiver is copied with
// the version it has seen).
class WebRtcStream {
public:
    // A stream of no peer, already closed: only a placeholder to move a stream into.
    WebRtcStream();
    explicit WebRtcStream(StateWatch::Receiver state) : state_rx(std::move(state)) {}

    // Offers a new session (empty endpoint, or one whose text is empty) or answers the remote
    // offer in `endpoint`. The set-up runs on the I/O runtime; a caller that stops waiting
    // leaves it running, and a peer nobody took is closed as abandoned.
    static runtime::Task<Result<WebRtcStream>> connect(std::string endpoint, std::uint64_t timeout_ms,
                                                       bool relay_only);

    // The next whole message; none once the channel has ended. A wait that is cancelled
    // (a receive time-out) loses nothing and leaves the stream usable.
    runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> next();

    // Sends one whole message; each step is limited by `timeout_ms` when it is not 0.
    runtime::Task<Result<void>> send_bytes(std::span<const std::uint8_t> bytes);

    std::string fingerprint;
    std::shared_ptr<peer_connection::PeerConnection> peer_connection;
    std::shared_ptr<ChannelSlot> data_channel;
    std::shared_ptr<RawChannelSlot> raw_channel;
    StateWatch::Receiver state_rx;
    std::shared_ptr<CandidateSlot> local_candidates;
    std::shared_ptr<runtime::Gate> send_gate;
    std::shared_ptr<AsyncSlot<ReadState>> read_state;
    std::shared_ptr<std::atomic<bool>> secured;
    std::shared_ptr<HandoffState> handoff_state;
    std::shared_ptr<const std::string> local_endpoint;
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_received;
    std::shared_ptr<std::atomic<bool>> disconnected;
    std::shared_ptr<std::atomic<std::size_t>> max_frame_size;
    std::uint64_t timeout_ms = 0;
    bool relay_only = false;
};

// Done once the state is Connected; "WebRTC connection closed: <reason>" once it is Closed.
runtime::Task<Result<void>> wait_connected(const WebRtcStream& stream);

// The detached handle of the stream's data channel, made on first use.
runtime::Task<Result<std::shared_ptr<data_channel::RawChannel>>> obtain_raw_channel(const WebRtcStream& stream);

// Sends the chunks of one message; `broken` is set when it fails after a chunk went out.
runtime::Task<Result<void>> write_fragments(const WebRtcStream& stream, std::span<const std::uint8_t> bytes,
                                            bool& broken);

// The result of a set-up. Released while it still holds its stream, it applies the
// abandoned-peer rule: the last untaken hand-out of a peer nobody took closes that peer.
class SetupHandoff {
public:
    SetupHandoff() = default;
    explicit SetupHandoff(WebRtcStream stream) : stream_(std::move(stream)) {}
    SetupHandoff(SetupHandoff&& other) noexcept : stream_(std::exchange(other.stream_, std::nullopt)) {}
    SetupHandoff& operator=(SetupHandoff&& other) noexcept;
    SetupHandoff(const SetupHandoff&) = delete;
    SetupHandoff& operator=(const SetupHandoff&) = delete;
    ~SetupHandoff() { drop(); }

    std::optional<WebRtcStream> take() { return std::exchange(stream_, std::nullopt); }
    bool holds_stream() const { return stream_.has_value(); }

private:
    void drop();
    std::optional<WebRtcStream> stream_;
};

// ---------------------------------------------------------------------------------------
// The I/O runtime: two threads named "webrtc-io", built on first use; a failure to build it
// is logged once and final.

class IoRuntime {
public:
    explicit IoRuntime(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    const boost::asio::any_io_executor& executor() const { return executor_; }
    // Starts `task` on the runtime; nobody waits for it.
    void spawn(runtime::Task<void> task) const;

private:
    boost::asio::any_io_executor executor_;
};

// None when the runtime could not be built.
IoRuntime* io_runtime();

// Starts `close_peer` on the I/O runtime and returns at once. Without a runtime nothing is
// started and `permit` is given back at once.
void start_close(std::shared_ptr<peer_connection::PeerConnection> peer, runtime::Gate::Permit permit = {});

runtime::Task<void> close_peer(std::shared_ptr<peer_connection::PeerConnection> peer, runtime::Gate::Permit permit);
runtime::Task<void> close_abandoned_peer(WebRtcStream stream);
runtime::Task<void> close_rejected_channel(std::shared_ptr<data_channel::DataChannel> channel);

// ---------------------------------------------------------------------------------------
// The peer cache: key text ("<fingerprint>:offer" or "<fingerprint>:answer") to a clone of
// the peer's stream. Every use of `entries` happens while `lock` is held.

struct SessionCache {
    runtime::Gate lock;
    std::map<std::string, WebRtcStream, std::less<>> entries;
};

namespace detail {
SessionCache& sessions();
}  // namespace detail

inline constexpr config::Lazy<SessionCache> SESSIONS{&detail::sessions};

std::string session_key(std::string_view fingerprint, bool answering);

// The reuse rule: the same relay choice, not abandoned, not disconnected, not closed.
bool usable(const WebRtcStream& cached, bool relay_only);

// ---------------------------------------------------------------------------------------
// The set-up and the session callbacks

// Runs on the I/O runtime only.
runtime::Task<Result<SetupHandoff>> setup_task(std::string endpoint, std::uint64_t timeout_ms, bool relay_only);

// The warning for a local endpoint longer than 1024 bytes, which a single UDP datagram of
// a signalling path may not carry.
void warn_on_large_endpoint(std::size_t length);

// {"candidate":...,"sdpMid":...,"sdpMLineIndex":...,"usernameFragment":...}, compact.
std::string candidate_json(const ice::CandidateInit& candidate);

void publish_state(StateWatch& watch, ConnState state);

// What the ICE-candidate handler holds: the sending end until gathering ends.
struct CandidateSink {
    std::mutex lock;
    std::optional<CandidateQueue::Sender> sender;
};

// What the remote data-channel handler holds.
struct RemoteChannelContext {
    std::shared_ptr<StateWatch> state;
    std::shared_ptr<ChannelSlot> data_channel;
    std::shared_ptr<std::atomic<bool>> channel_accepted;
};

// What the peer-connection state handler holds; never a strong reference to the peer.
struct PeerStateContext {
    std::shared_ptr<ChannelSlot> data_channel;
    std::shared_ptr<StateWatch> state;
    std::weak_ptr<peer_connection::PeerConnection> peer;
    std::shared_ptr<std::atomic<bool>> disconnected;
};

runtime::Task<void> on_ice_candidate(std::shared_ptr<CandidateSink> sink, std::optional<ice::Candidate> candidate);
runtime::Task<void> ignore_ice_candidate(std::optional<ice::Candidate> candidate);
runtime::Task<void> on_local_channel_open(std::shared_ptr<StateWatch> state);
runtime::Task<void> on_data_channel(RemoteChannelContext context, std::shared_ptr<data_channel::DataChannel> channel);
runtime::Task<void> on_remote_channel_open(std::shared_ptr<StateWatch> state);
runtime::Task<void> on_peer_connection_state(PeerStateContext context, peer_connection::PeerConnectionState state);

// Tests gather from loopback only: applied to the setting engine of every new peer after the
// transport's own settings. An empty function removes it.
void set_setting_engine_adjustment(std::function<void(api::SettingEngine&)> adjust);

}  // namespace zelq_common::webrtc
