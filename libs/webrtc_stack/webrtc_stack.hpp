#pragma once

// The data-channel stack: peer connections that negotiate one SCTP association over DTLS
// over ICE, with offer and answer as SDP text, ICE candidates trickled separately and data
// channels that carry whole messages. This is the stack's only header for its users; what
// lies under src/ is its own.

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace webrtc_stack {

using zelq_common::Error;
using zelq_common::ErrorKind;
using zelq_common::Result;
using zelq_common::fail;
namespace runtime = zelq_common::runtime;

namespace engine {
class CallbackQueue;
}

namespace session {
class Session;
struct Handlers;
}  // namespace session

// ---------------------------------------------------------------------------------------
// Session descriptions: lines are kept in their order, attributes are split into key and
// optional value, media sections keep their "m=" fields. Nothing here interprets a line.

namespace sdp {

// "a=key" (no value) or "a=key:value" (a value, possibly empty).
struct Attribute {
    std::string key;
    std::optional<std::string> value;

    bool operator==(const Attribute&) const = default;
};

// Any other line, such as "c=IN IP4 0.0.0.0": its type letter and the text after "=".
struct Field {
    char type;
    std::string value;

    bool operator==(const Field&) const = default;
};

struct MediaDescription {
    std::string media;  // "application", "audio", ...
    std::uint16_t port = 9;
    std::optional<std::uint16_t> port_count;
    std::string protocol;  // "UDP/DTLS/SCTP"
    std::vector<std::string> formats;
    std::vector<Field> fields;
    std::vector<Attribute> attributes;

    // The value of the first attribute named `key` that has a value.
    std::optional<std::string> attribute(std::string_view key) const;
    bool has_attribute(std::string_view key) const;
};

struct SessionDescription {
    std::vector<Field> fields;  // "v=" first, then "o=", "s=", "t=" ... as written
    std::vector<Attribute> attributes;
    std::vector<MediaDescription> media_descriptions;

    std::optional<std::string> attribute(std::string_view key) const;
};

// A decimal number that fills all of `text`, within T's range.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Lines end with "\n" or "\r\n"; empty lines are skipped. The first line must be "v=0".
Result<SessionDescription> parse(std::string_view text);

// Every line ended with "\r\n".
std::string marshal(const SessionDescription& description);

}  // namespace sdp

// ---------------------------------------------------------------------------------------
// ICE candidates in their SDP text form

namespace ice {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

// "host", "srflx", "prflx", "relay".
std::string_view to_string(CandidateType type);

// The JSON-shaped form of a candidate, member for member: {"candidate", "sdpMid",
// "sdpMLineIndex", "usernameFragment"}; an absent optional is written as null.
struct CandidateInit {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;

    bool operator==(const CandidateInit&) const = default;
};

struct Candidate {
    std::string foundation;
    std::uint16_t component = 1;
    std::string protocol = "udp";
    std::uint32_t priority = 0;
    std::string address;
    std::uint16_t port = 0;
    CandidateType type = CandidateType::Host;
    std::optional<std::string> related_address;
    std::uint16_t related_port = 0;

    // "<foundation> <component> udp <priority> <address> <port> typ <type> [raddr <a> rport <p>]".
    std::string marshal() const;

    // "candidate:" + marshal(), sdpMid "", sdpMLineIndex 0, no username fragment.
    Result<CandidateInit> to_json() const;

    // Accepts the line with or without "a=" and "candidate:"; unknown extension pairs
    // ("generation 0", ...) are skipped.
    static Result<Candidate> unmarshal(std::string_view line);

    bool operator==(const Candidate&) const = default;
};

struct CandidatePair {
    Candidate local;
    Candidate remote;
};

}  // namespace ice

// ---------------------------------------------------------------------------------------
// Data channels

namespace data_channel {

struct DataChannelInit {
    bool ordered = true;
    std::optional<std::uint16_t> max_packet_life_time;  // milliseconds
    std::optional<std::uint16_t> max_retransmits;
    std::string protocol;
};

enum class DataChannelState { Connecting, Open, Closing, Closed };

std::string_view to_string(DataChannelState state);

namespace detail {
struct Channel;
}

// A detached channel: whole messages in and out, without the channel's event handlers.
class RawChannel {
public:
    explicit RawChannel(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

    // Reads the next whole message into `buffer` and gives its length; 0 when the message was
    // empty or the channel has ended (and stays 0 from then on). A message longer than the
    // buffer fails the read and stays queued. A channel that the stack closed because the
    // peer broke its rules (a message over our max-message-size) gives that error once,
    // after the messages queued before it.
    runtime::Task<Result<std::size_t>> read(std::span<std::uint8_t> buffer);

    // Sends one whole binary message; done when the stack has queued it, which waits while
    // the connection has more queued than SCTP takes. A message that was queued when the
    // connection ended is lost; the next write fails.
    runtime::Task<Result<std::size_t>> write(std::span<const std::uint8_t> message);

    runtime::Task<Result<void>> close();

private:
    std::shared_ptr<detail::Channel> channel_;
};

class DataChannel {
public:
    using OpenHandler = std::function<runtime::Task<void>()>;

    explicit DataChannel(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

    // A channel of no connection: it never opens, and closing it does nothing.
    static std::shared_ptr<DataChannel> placeholder();

    const std::string& label() const;
    bool ordered() const;
    std::optional<std::uint16_t> max_packet_life_time() const;
    std::optional<std::uint16_t> max_retransmits() const;
    const std::string& protocol() const;
    std::optional<std::uint16_t> id() const;
    DataChannelState ready_state() const;

    // Called once when the channel opens; at once when it is already open.
    void on_open(OpenHandler handler);

    runtime::Task<Result<void>> close();

    // The raw handle; needs detached data channels in the setting engine and an opened channel.
    Result<std::shared_ptr<RawChannel>> detach() const;

private:
    std::shared_ptr<detail::Channel> channel_;
};

}  // namespace data_channel

// ---------------------------------------------------------------------------------------
// The peer connection

namespace peer_connection {

struct IceServer {
    std::vector<std::string> urls;  // "stun:host:port", "turn:host:port", "turns:host:port"
    std::string username;
    std::string credential;
};

enum class IceTransportPolicy { All, Relay };

struct Configuration {
    std::vector<IceServer> ice_servers;
    IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
};

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

// "offer", "pranswer", "answer", "rollback", and "Unspecified".
std::string_view to_string(SdpType type);
// The inverse of to_string; any other text is Unspecified.
SdpType sdp_type_from_string(std::string_view text);

struct RtcSessionDescription {
    SdpType sdp_type = SdpType::Unspecified;
    std::string sdp;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view to_string(PeerConnectionState state);

using IpFilter = std::function<bool(const boost::asio::ip::address&)>;

// What the setting engine fixes for every peer connection built from it.
struct EngineSettings {
    bool detach_data_channels = false;
    IpFilter ip_filter;  // an address is gathered from when this gives true; none keeps all
    std::optional<std::uint16_t> ice_max_binding_requests;
    bool include_loopback_candidate = false;
};

using IceCandidateHandler = std::function<runtime::Task<void>(std::optional<ice::Candidate>)>;
using DataChannelHandler = std::function<runtime::Task<void>(std::shared_ptr<data_channel::DataChannel>)>;
using StateHandler = std::function<runtime::Task<void>(PeerConnectionState)>;

// The states run: new, connecting (ICE checks), connected (DTLS up), disconnected (ICE lost
// its pair for a while), and one of the two ends: failed (ICE, DTLS or SCTP failed, or the
// peer's certificate did not match) or closed (closed here or by the peer). Handlers run one
// after another, on the executor of the task that created the connection.
class PeerConnection {
public:
    // Use api::Api::new_peer_connection.
    static runtime::Task<Result<std::shared_ptr<PeerConnection>>> create(EngineSettings settings,
                                                                          Configuration configuration);

    // Returns at once; the stack closes the connection in the background and sends no
    // further events.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Called with each local candidate as it is gathered, and with none once gathering ends.
    void on_ice_candidate(IceCandidateHandler handler);
    void on_data_channel(DataChannelHandler handler);
    void on_peer_connection_state_change(StateHandler handler);

    // Ordered and fully reliable.
    runtime::Task<Result<std::shared_ptr<data_channel::DataChannel>>> create_data_channel(std::string label);
    runtime::Task<Result<std::shared_ptr<data_channel::DataChannel>>> create_data_channel(
        std::string label, data_channel::DataChannelInit init);
    runtime::Task<Result<RtcSessionDescription>> create_offer();
    runtime::Task<Result<RtcSessionDescription>> create_answer();
    // Starts gathering.
    runtime::Task<Result<void>> set_local_description(RtcSessionDescription description);
    runtime::Task<Result<void>> set_remote_description(RtcSessionDescription description);
    // An empty candidate text means the peer has gathered all of its candidates.
    runtime::Task<Result<void>> add_ice_candidate(ice::CandidateInit candidate);
    runtime::Task<Result<std::optional<ice::CandidatePair>>> selected_candidate_pair();
    // Closes the channels and the connection and tells the peer; the state becomes closed.
    runtime::Task<Result<void>> close();

    PeerConnectionState connection_state() const { return state_->load(); }

private:
    PeerConnection() = default;

    std::shared_ptr<session::Session> session_;  // used on the stack thread only
    std::shared_ptr<session::Handlers> handlers_;
    std::shared_ptr<engine::CallbackQueue> callbacks_;
    std::shared_ptr<std::atomic<PeerConnectionState>> state_;
};

// Peer connections whose resources are not yet all released (closing ones included).
std::size_t live_peer_connections();

}  // namespace peer_connection

// ---------------------------------------------------------------------------------------
// The entry point: a setting engine fixes how every peer connection built through the API
// behaves.

namespace api {

class SettingEngine {
public:
    // Data channels are read and written through raw handles (DataChannel::detach).
    void detach_data_channels() { settings_.detach_data_channels = true; }
    // ICE gathers only from local addresses for which `filter` gives true.
    void set_ip_filter(peer_connection::IpFilter filter) { settings_.ip_filter = std::move(filter); }
    // How often one binding request is sent before its candidate pair counts as failed.
    void set_ice_max_binding_requests(std::uint16_t count) { settings_.ice_max_binding_requests = count; }
    // Loopback addresses are left out of gathering unless this is set.
    void set_include_loopback_candidate(bool include) { settings_.include_loopback_candidate = include; }

    const peer_connection::EngineSettings& settings() const { return settings_; }

private:
    peer_connection::EngineSettings settings_;
};

class Api {
public:
    explicit Api(SettingEngine engine) : settings_(engine.settings()) {}

    // The connection's handlers run on the executor of the task that awaits this.
    runtime::Task<Result<std::shared_ptr<peer_connection::PeerConnection>>> new_peer_connection(
        peer_connection::Configuration configuration) const {
        return peer_connection::PeerConnection::create(settings_, std::move(configuration));
    }

private:
    peer_connection::EngineSettings settings_;
};

}  // namespace api

// ---------------------------------------------------------------------------------------
// SCTP

namespace sctp {

// Process-wide: while set, associations set up from then on run without congestion control.
void set_congestion_control_disabled(bool disabled);
bool congestion_control_disabled();

}  // namespace sctp

}  // namespace webrtc_stack
