#pragma once

// The stack-thread side of one peer connection: negotiation, ICE agent, DTLS transport,
// SCTP association and the data channels on it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/webrtc_stack/src/data_channel.hpp"
#include "libs/webrtc_stack/src/dtls.hpp"
#include "libs/webrtc_stack/src/engine.hpp"
#include "libs/webrtc_stack/src/ice.hpp"
#include "libs/webrtc_stack/src/sctp.hpp"
#include "libs/webrtc_stack/src/sdp.hpp"
#include "libs/webrtc_stack/webrtc_stack.hpp"

namespace webrtc_stack::session {

// The handlers of one peer connection. A handler may be replaced at any time; a call in
// progress keeps the old one until it returns.
struct Handlers {
    template <class F>
    std::shared_ptr<const F> get(const std::shared_ptr<const F>& slot) {
        std::lock_guard guard(lock);
        return slot;
    }
    template <class F>
    void set(std::shared_ptr<const F>& slot, F handler) {
        auto fresh = std::make_shared<const F>(std::move(handler));
        std::shared_ptr<const F> old;
        std::lock_guard guard(lock);
        old = std::move(slot);
        slot = std::move(fresh);
    }

    std::mutex lock;
    std::shared_ptr<const peer_connection::IceCandidateHandler> ice_candidate;
    std::shared_ptr<const peer_connection::DataChannelHandler> data_channel;
    std::shared_ptr<const peer_connection::StateHandler> state;
};

// ICE servers resolved to addresses.
struct IceSetup {
    std::optional<ice::ServerAddress> stun;
    std::vector<ice::RelayServer> relays;
    bool relay_only = false;
};

// What the remote description fixes.
struct RemoteParameters {
    std::string mid = "0";
    std::string ufrag;
    std::string pwd;
    std::vector<dtls::Fingerprint> fingerprints;
    std::string setup = "actpass";
    std::uint16_t sctp_port = sctp::kDefaultPort;
    std::size_t max_message_size = 65536;  // 0: no limit
    // The largest datagram the peer says it takes; only our own stack says so.
    std::optional<std::size_t> max_datagram_size;
    std::vector<std::string> candidates;
    bool end_of_candidates = false;
};

// Reads the data-channel section of a remote description.
Result<RemoteParameters> remote_parameters(const sdp::SessionDescription& description);

class Session final : public data_channel::detail::ChannelHost, public std::enable_shared_from_this<Session> {
public:
    struct Shared {
        std::shared_ptr<engine::CallbackQueue> callbacks;
        std::shared_ptr<Handlers> handlers;
        std::shared_ptr<std::atomic<peer_connection::PeerConnectionState>> state;
        std::shared_ptr<void> live;
    };

    Session(peer_connection::EngineSettings settings, IceSetup ice, dtls::Certificate certificate, Shared shared);
    ~Session() override;

    // Stack thread only, from here on.
    Result<void> start();
    Result<std::shared_ptr<data_channel::detail::Channel>> create_data_channel(std::string label,
                                                                                data_channel::DataChannelInit init);
    Result<peer_connection::RtcSessionDescription> create_offer();
    Result<peer_connection::RtcSessionDescription> create_answer();
    Result<void> set_local_description(const peer_connection::RtcSessionDescription& description);
    Result<void> set_remote_description(const peer_connection::RtcSessionDescription& description);
    Result<void> add_ice_candidate(const ice::CandidateInit& candidate);
    std::optional<ice::CandidatePair> selected_pair() const;
    // Ends the connection: the peer is told, every channel ends, the state becomes `final`
    // (an event only while the owner listens).
    void terminate(peer_connection::PeerConnectionState final_state);

    void close_channel(const std::shared_ptr<data_channel::detail::Channel>& channel,
                       engine::Reply<void> reply) override;

private:
    enum class Signaling { Stable, HaveLocalOffer, HaveRemoteOffer };

    std::string build_description(bool offer) const;
    Result<void> apply_remote(const peer_connection::RtcSessionDescription& description);
    void start_gathering();
    Result<void> start_dtls(dtls::Role role);
    void on_ice_state(ice::AgentState state);
    void on_datagram(std::span<const std::uint8_t> datagram);
    void on_dtls_connected();
    // The largest datagram the connection sends once DTLS is up.
    std::size_t datagram_size() const;
    void on_sctp_up();
    void on_sctp_message(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> message);
    void on_dcep(std::uint16_t stream, std::span<const std::uint8_t> message);
    // The peer broke our max-message-size: the channel ends with an error and is closed.
    void on_oversized(std::uint16_t stream);
    void on_incoming_reset(const std::vector<std::uint16_t>& streams);
    void on_outgoing_reset(const std::vector<std::uint16_t>& streams);
    void open_channel(const std::shared_ptr<data_channel::detail::Channel>& channel);
    // What the writers queued, on to SCTP.
    void send_queued();
    sctp::Outgoing outgoing(const std::shared_ptr<data_channel::detail::Channel>& channel,
                            std::vector<std::uint8_t> message);
    // Ends a channel for good with `error`, for its readers, and resets its stream.
    void end_channel_with(const std::shared_ptr<data_channel::detail::Channel>& channel, Error error);
    // SCTP refused a message that its writer already counted as written.
    void on_send_failed(const std::shared_ptr<data_channel::detail::Channel>& channel, const Error& error);
    std::size_t peer_message_limit() const { return remote_ ? remote_->max_message_size : 65536; }
    std::optional<std::uint16_t> free_stream() const;
    void forget_if_reset(std::uint16_t stream);
    std::shared_ptr<data_channel::detail::Channel> new_channel(std::string label, data_channel::DataChannelInit init);
    void terminate_later(peer_connection::PeerConnectionState final_state);
    void set_state(peer_connection::PeerConnectionState state);
    void release_transports();

    peer_connection::EngineSettings settings_;
    IceSetup ice_setup_;
    dtls::Certificate certificate_;
    Shared shared_;
    std::shared_ptr<data_channel::detail::ReceiveBudget> budget_;
    std::shared_ptr<data_channel::detail::SendQueue> outbox_;
    std::uint64_t session_id_ = 0;

    std::unique_ptr<ice::Agent> agent_;
    std::unique_ptr<dtls::Transport> dtls_;
    std::unique_ptr<sctp::Association> sctp_;
    std::uint64_t ticker_ = 0;

    Signaling signaling_ = Signaling::Stable;
    bool negotiated_ = false;
    bool gathering_started_ = false;
    std::optional<sdp::SessionDescription> remote_description_;
    std::optional<RemoteParameters> remote_;
    std::string mid_ = "0";

    peer_connection::PeerConnectionState state_ = peer_connection::PeerConnectionState::New;
    bool ice_connected_ = false;
    bool terminated_ = false;
    std::vector<std::vector<std::uint8_t>> early_datagrams_;
    std::optional<dtls::Role> dtls_role_;

    std::vector<std::shared_ptr<data_channel::detail::Channel>> unopened_;
    std::map<std::uint16_t, std::shared_ptr<data_channel::detail::Channel>> channels_;
};

}  // namespace webrtc_stack::session
