#pragma once

// The peer connection of the data-channel stack: offer/answer as SDP text, ICE candidates
// trickled separately, data channels, connection-state events, close.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/webrtc/data_channel.hpp"
#include "libs/zelq_common/src/webrtc/ice.hpp"

namespace zelq_common::webrtc::engine {
class CallbackQueue;
}

namespace zelq_common::webrtc::session {
class Session;
struct Handlers;
}  // namespace zelq_common::webrtc::session

namespace zelq_common::webrtc::peer_connection {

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

}  // namespace zelq_common::webrtc::peer_connection
