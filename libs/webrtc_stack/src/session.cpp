/*
 * Runs one data-channel peer connection by stacking ICE, DTLS and SCTP and mapping channels onto
 * SCTP streams. start() creates the ICE agent and must succeed before descriptions are built or
 * applied; the offer and answer then settle the roles and create DTLS, whose completed handshake
 * creates the association. Received datagrams climb from the agent through DTLS and SCTP to a
 * channel, while written messages wait in a shared outbox until send_queued hands them down.
 * Failures reported by the transports are posted as a later terminate(), which ends the channels
 * before the transports. User handlers are reached through the shared callback queue.
 */
#include "libs/webrtc_stack/src/session.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "libs/zelq_common/src/log.hpp"

namespace webrtc_stack::session {

namespace {

using data_channel::DataChannelState;
using data_channel::detail::Channel;
using peer_connection::PeerConnectionState;
using peer_connection::RtcSessionDescription;
using peer_connection::SdpType;

constexpr const char* kTarget = "webrtc::peer_connection";
// Both announced in our description and given to the association as its limit, so the peer is told
// exactly what is enforced.
constexpr std::size_t kMaxMessageSize = 262144;
// What received messages may hold, all channels of a connection together, before SCTP is
// left to hold the rest (and its receive window slows the peer).
constexpr std::size_t kReceiveQueueLimit = 1 << 20;
// Two of our own stacks on one host fill whole DTLS records: no network lies between them to
// drop or split large datagrams, and 13 times fewer packets cost 13 times fewer trips through
// every layer. Our description announces what we take.
constexpr std::size_t kOnHostDatagram = dtls::kMaxRecordPlaintext + 64;
constexpr std::string_view kMaxDatagramAttribute = "x-max-datagram-size";
// What writers may have queued beyond what SCTP has taken, all channels together.
constexpr std::size_t kSendQueueLimit = 256 * 1024;
// Datagrams beyond this number are dropped; DTLS repeats lost handshake flights.
constexpr std::size_t kEarlyDatagrams = 16;

// Matches both "UDP/DTLS/SCTP" and the older "DTLS/SCTP".
bool is_data_section(const sdp::MediaDescription& m) {
    return m.media == "application" && m.protocol.find("SCTP") != std::string::npos;
}

// An empty candidate reports the end of gathering. The handler is looked up when the callback
// runs, not when it is queued, so one set in between is still called. The handlers are taken by
// value because the coroutine may outlive its caller's copy.
runtime::Task<void> run_candidate(std::shared_ptr<Handlers> handlers, std::optional<ice::Candidate> candidate) {
    auto handler = handlers->get(handlers->ice_candidate);
    if (handler && *handler) co_await (*handler)(std::move(candidate));
}

runtime::Task<void> run_state(std::shared_ptr<Handlers> handlers, PeerConnectionState state) {
    auto handler = handlers->get(handlers->state);
    if (handler && *handler) co_await (*handler)(state);
}

runtime::Task<void> run_data_channel(std::shared_ptr<Handlers> handlers, std::shared_ptr<Channel> channel) {
    auto handler = handlers->get(handlers->data_channel);
    if (!handler || !*handler) co_return;
    auto handle = std::make_shared<data_channel::DataChannel>(std::move(channel));
    co_await (*handler)(std::move(handle));
}

}  // namespace

// Reads what the transports need from the first data-channel section. Missing credentials or
// fingerprints and unreadable port or size values fail the whole description, so the caller never
// gets half-filled parameters.
Result<RemoteParameters> remote_parameters(const sdp::SessionDescription& description) {
    const sdp::MediaDescription* section = nullptr;
    for (const auto& m : description.media_descriptions) {
        if (is_data_section(m)) {
            section = &m;
            break;
        }
    }
    if (section == nullptr) return fail(Error::invalid_data("the remote description has no data-channel section"));
    // ICE credentials and the setup role may stand at session level for all sections; a value in
    // the section itself takes precedence.
    auto lookup = [&](std::string_view key) {
        auto value = section->attribute(key);
        return value ? value : description.attribute(key);
    };
    RemoteParameters p;
    p.mid = section->attribute("mid").value_or("0");
    p.ufrag = lookup("ice-ufrag").value_or("");
    p.pwd = lookup("ice-pwd").value_or("");
    if (p.ufrag.empty() || p.pwd.empty()) return fail(Error::invalid_data("the remote description has no ICE credentials"));
    // One unreadable fingerprint rejects the description instead of being skipped.
    auto collect = [&](const std::vector<sdp::Attribute>& attributes) -> Result<void> {
        for (const auto& a : attributes) {
            if (a.key != "fingerprint" || !a.value) continue;
            auto fingerprint = dtls::parse_fingerprint(*a.value);
            if (!fingerprint) return fail(fingerprint.error());
            p.fingerprints.push_back(std::move(*fingerprint));
        }
        return {};
    };
    if (auto r = collect(section->attributes); !r) return fail(r.error());
    // Session-level fingerprints count only when the section has none; the two lists are never
    // merged.
    if (p.fingerprints.empty()) {
        if (auto r = collect(description.attributes); !r) return fail(r.error());
    }
    if (p.fingerprints.empty()) return fail(Error::invalid_data("the remote description has no DTLS fingerprint"));
    // A missing role reads as "actpass", which leaves the choice to us: both
    // set_remote_description paths then make us the DTLS client.
    p.setup = lookup("setup").value_or("actpass");
    // Read into a wider type first, so that 70000 is refused here and not cut down to 4464 by the
    // cast.
    if (auto port = section->attribute("sctp-port")) {
        auto value = sdp::parse_number<std::size_t>(*port);
        if (!value || *value > 0xffff) return fail(Error::invalid_data("invalid sctp-port " + *port));
        p.sctp_port = static_cast<std::uint16_t>(*value);
    }
    if (auto size = section->attribute("max-message-size")) {
        auto value = sdp::parse_number<std::size_t>(*size);
        if (!value) return fail(Error::invalid_data("invalid max-message-size " + *size));
        p.max_message_size = *value;
    }
    // Our own attribute: a value we cannot read only means large datagrams are not used.
    if (auto size = section->attribute(kMaxDatagramAttribute)) p.max_datagram_size = sdp::parse_number<std::size_t>(*size);
    // Candidates stay as text here; apply_remote decodes them, so a bad one does not fail the
    // description.
    for (const auto& a : section->attributes) {
        if (a.key == "candidate" && a.value) p.candidates.push_back(*a.value);
        if (a.key == "end-of-candidates") p.end_of_candidates = true;
    }
    return p;
}

Session::Session(peer_connection::EngineSettings settings, IceSetup ice, dtls::Certificate certificate, Shared shared)
    : settings_(std::move(settings)),
      ice_setup_(std::move(ice)),
      certificate_(std::move(certificate)),
      shared_(std::move(shared)),
      budget_(std::make_shared<data_channel::detail::ReceiveBudget>(kReceiveQueueLimit)),
      outbox_(std::make_shared<data_channel::detail::SendQueue>(kSendQueueLimit)) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&session_id_), sizeof session_id_);
    session_id_ >>= 2;  // a positive 62-bit number, as origin lines carry it
}

// Channels are ended first on either thread, so that whoever waits on one is released even when
// the transports cannot be torn down.
Session::~Session() {
    for (auto& [stream, channel] : channels_) channel->end();
    for (auto& channel : unopened_) channel->end();
    if (engine::on_engine_thread()) {
        release_transports();
        return;
    }
    // Only the stack thread may touch the transports, and their callbacks point here: a
    // session must never end elsewhere. Should it, leaking them is the safe way out.
    ZLOG_ERROR(kTarget, "WebRTC session released off the stack thread; its transports are leaked");
    (void)sctp_.release();
    (void)dtls_.release();
    (void)agent_.release();
}

// Takes the layers down from the top, since each one sends through the one below: SCTP through
// DTLS, and DTLS through the agent. A second call finds everything empty and does nothing, which
// matters because the destructor follows terminate().
void Session::release_transports() {
    sctp_.reset();  // aborts the association while DTLS can still carry the ABORT
    if (dtls_) dtls_->close();
    dtls_.reset();
    agent_.reset();
    if (ticker_ != 0) engine::remove_ticker(ticker_);
    ticker_ = 0;
}

// Needs the session to be owned by a shared_ptr already, because weak_from_this() is empty before
// that; this is why the work is not done in the constructor.
Result<void> Session::start() {
    // Readers give room back on their own threads; the reading resumes on the stack thread.
    budget_->set_resume([weak = weak_from_this()] {
        engine::post([weak] {
            if (auto self = weak.lock(); self && self->sctp_) self->sctp_->resume_receiving();
        });
    });
    // The outbox is shared with the channels and may outlive the session, hence the weak pointer.
    // It is locked only on the stack thread, after the post.
    outbox_->set_drain([weak = weak_from_this()] {
        engine::post([weak] {
            if (auto self = weak.lock()) self->send_queued();
        });
    });
    ice::AgentConfig config;
    config.relay_only = ice_setup_.relay_only;
    config.max_binding_requests = settings_.ice_max_binding_requests;
    for (const auto& address : ice::interface_addresses(settings_.include_loopback_candidate)) {
        // Without a filter every interface address is used.
        if (!settings_.ip_filter || settings_.ip_filter(address)) config.local_addresses.push_back(address);
    }
    config.stun_server = ice_setup_.stun;
    config.relays = ice_setup_.relays;
    config.keepalive = shared_.live;
    ice::Agent::Events events;
    // The agent's callbacks hold a plain `this`: the agent belongs to the session and is destroyed
    // with it on the stack thread. User handlers are queued and not called here, so they cannot
    // re-enter the agent.
    events.on_candidate = [this](ice::Candidate candidate) {
        shared_.callbacks->push([h = shared_.handlers, c = std::move(candidate)] { return run_candidate(h, c); });
    };
    events.on_gathering_done = [this] {
        shared_.callbacks->push([h = shared_.handlers] { return run_candidate(h, std::nullopt); });
    };
    events.on_state = [this](ice::AgentState state) { on_ice_state(state); };
    events.on_datagram = [this](std::span<const std::uint8_t> datagram) { on_datagram(datagram); };
    auto agent = ice::Agent::create(std::move(config), std::move(events));
    if (!agent) return fail(agent.error());
    agent_ = std::move(*agent);
    return {};
}

// Every channel gets the same budget and outbox, which is what makes the two queue limits count
// for the connection as a whole. The id and the peer's limit are filled in later, once a stream is
// known.
std::shared_ptr<Channel> Session::new_channel(std::string label, data_channel::DataChannelInit init) {
    auto channel = std::make_shared<Channel>();
    channel->label = std::move(label);
    channel->options = std::move(init);
    channel->detachable = settings_.detach_data_channels;
    channel->host = std::static_pointer_cast<data_channel::detail::ChannelHost>(shared_from_this());
    channel->callbacks = shared_.callbacks;
    channel->budget = budget_;
    channel->outbox = outbox_;
    return channel;
}

// May be called before the connection is up. The channel is then returned still connecting and
// waits in unopened_ until on_sctp_up gives it a stream.
Result<std::shared_ptr<Channel>> Session::create_data_channel(std::string label, data_channel::DataChannelInit init) {
    if (terminated_) return fail(Error::broken_pipe("the peer connection is closed"));
    // DATA_CHANNEL_OPEN carries both lengths in 16-bit fields.
    if (label.size() > 0xffff || init.protocol.size() > 0xffff)
        return fail(Error::invalid_input("data channel label or protocol is too long"));
    if (init.max_retransmits && init.max_packet_life_time)
        return fail(Error::invalid_input("a data channel takes either max_retransmits or max_packet_life_time"));
    auto channel = new_channel(std::move(label), std::move(init));
    // The number of streams is known only once the association is up, so an association that
    // exists but is still connecting also sends the channel to the waiting list.
    if (sctp_ && sctp_->outbound_streams() > 0) {
        // With no stream left the channel comes back already closed, and not as an error.
        open_channel(channel);
    } else {
        unopened_.push_back(channel);
    }
    return channel;
}

// An offer leaves the DTLS role open with "actpass". An answer states the role that
// set_remote_description chose: Server gives "passive", any other "active".
std::string Session::build_description(bool offer) const {
    const auto credentials = agent_->local_credentials();
    std::string setup = "actpass";
    if (!offer) setup = dtls_role_ == dtls::Role::Server ? "passive" : "active";
    sdp::SessionDescription d;
    d.fields = {{'v', "0"}, {'o', fmt::format("- {} 2 IN IP4 0.0.0.0", session_id_)}, {'s', "-"}, {'t', "0 0"}};
    // Only the data section is bundled; rejected sections of an answer are left out of the group.
    d.attributes = {{"group", "BUNDLE " + mid_}};
    auto data_section = [&] {
        sdp::MediaDescription m;
        m.media = "application";
        m.port = 9;
        m.protocol = "UDP/DTLS/SCTP";
        m.formats = {"webrtc-datachannel"};
        m.fields = {{'c', "IN IP4 0.0.0.0"}};
        m.attributes = {{"ice-ufrag", credentials.ufrag},
                        {"ice-pwd", credentials.pwd},
                        {"ice-options", "trickle"},
                        {"fingerprint", certificate_.fingerprint()},
                        {"setup", setup},
                        {"mid", mid_},
                        {"sctp-port", std::to_string(sctp::kDefaultPort)},
                        {"max-message-size", std::to_string(kMaxMessageSize)},
                        {std::string(kMaxDatagramAttribute), std::to_string(kOnHostDatagram)}};
        return m;
    };
    // Without a remote description there is nothing to mirror, so the single data section is the
    // whole description.
    if (offer || !remote_description_) {
        d.media_descriptions.push_back(data_section());
        return sdp::marshal(d);
    }
    // An answer has one section per offered one, in order; only the data channels are taken.
    bool taken = false;
    for (const auto& offered : remote_description_->media_descriptions) {
        // For an offer of audio, application and video the answer has audio with port 0,
        // application with port 9 and video with port 0. A second data section is refused like any
        // other, since one association serves the connection.
        if (!taken && is_data_section(offered)) {
            d.media_descriptions.push_back(data_section());
            taken = true;
            continue;
        }
        // Port 0 refuses a section. Its media, protocol, formats and mid are copied so that the
        // offerer can match it to its own.
        sdp::MediaDescription rejected;
        rejected.media = offered.media;
        rejected.port = 0;
        rejected.protocol = offered.protocol;
        rejected.formats = offered.formats;
        rejected.fields = {{'c', "IN IP4 0.0.0.0"}};
        if (auto mid = offered.attribute("mid")) rejected.attributes.push_back({"mid", *mid});
        d.media_descriptions.push_back(std::move(rejected));
    }
    return sdp::marshal(d);
}

// Changes no state, so it may be called again until an answer is applied; the offer takes effect
// in set_local_description.
Result<RtcSessionDescription> Session::create_offer() {
    if (terminated_) return fail(Error::broken_pipe("the peer connection is closed"));
    if (negotiated_ || signaling_ == Signaling::HaveRemoteOffer)
        return fail(Error::other("renegotiation is not supported"));
    return RtcSessionDescription{SdpType::Offer, build_description(true)};
}

Result<RtcSessionDescription> Session::create_answer() {
    if (terminated_) return fail(Error::broken_pipe("the peer connection is closed"));
    if (signaling_ != Signaling::HaveRemoteOffer) return fail(Error::other("create_answer needs a remote offer"));
    return RtcSessionDescription{SdpType::Answer, build_description(false)};
}

Result<void> Session::set_local_description(const RtcSessionDescription& description) {
    if (terminated_) return fail(Error::broken_pipe("the peer connection is closed"));
    // The text is checked for syntax only. What it says is not applied: the agent, the certificate
    // and the constants keep their own values, so editing the text does not reconfigure the
    // session.
    if (auto parsed = sdp::parse(description.sdp); !parsed) return fail(parsed.error());
    switch (description.sdp_type) {
        case SdpType::Offer:
            if (negotiated_ || signaling_ == Signaling::HaveRemoteOffer)
                return fail(Error::other("renegotiation is not supported"));
            signaling_ = Signaling::HaveLocalOffer;
            // The offering side controls the choice of the ICE pair; apply_remote sets the
            // opposite for an answerer.
            agent_->set_controlling(true);
            start_gathering();
            return {};
        case SdpType::Answer: {
            if (signaling_ != Signaling::HaveRemoteOffer)
                return fail(Error::other("a local answer needs a remote offer"));
            signaling_ = Signaling::Stable;
            negotiated_ = true;
            start_gathering();
            // The role is set here, because HaveRemoteOffer is entered only together with it in
            // set_remote_description.
            return start_dtls(*dtls_role_);
        }
        default:
            return fail(Error::invalid_input(fmt::format("unsupported local description type {}",
                                                         peer_connection::to_string(description.sdp_type))));
    }
}

Result<void> Session::set_remote_description(const RtcSessionDescription& description) {
    if (terminated_) return fail(Error::broken_pipe("the peer connection is closed"));
    switch (description.sdp_type) {
        case SdpType::Offer: {
            if (negotiated_ || signaling_ != Signaling::Stable) return fail(Error::other("renegotiation is not supported"));
            // Applied before the state changes, so a rejected offer leaves signaling stable and
            // another one can be tried.
            if (auto applied = apply_remote(description); !applied) return applied;
            signaling_ = Signaling::HaveRemoteOffer;
            // The answerer takes the client role unless the offer insists on it.
            dtls_role_ = remote_->setup == "active" ? dtls::Role::Server : dtls::Role::Client;
            return {};
        }
        case SdpType::Answer: {
            if (signaling_ != Signaling::HaveLocalOffer) return fail(Error::other("a remote answer needs a local offer"));
            if (auto applied = apply_remote(description); !applied) return applied;
            signaling_ = Signaling::Stable;
            negotiated_ = true;
            // Our offer said "actpass", so the peer has chosen: "active" makes it the client and
            // us the server, anything else makes us the client.
            return start_dtls(remote_->setup == "active" ? dtls::Role::Server : dtls::Role::Client);
        }
        default:
            return fail(Error::invalid_input(fmt::format("unsupported remote description type {}",
                                                         peer_connection::to_string(description.sdp_type))));
    }
}

// Parsing and checking are finished before the agent is touched, so a description that cannot be
// read leaves it as it was. Only rejected credentials can fail after that point.
Result<void> Session::apply_remote(const RtcSessionDescription& description) {
    auto parsed = sdp::parse(description.sdp);
    if (!parsed) return fail(parsed.error());
    auto parameters = remote_parameters(*parsed);
    if (!parameters) return fail(parameters.error());
    if (description.sdp_type == SdpType::Offer) {
        // The answer must name the section by the offerer's mid, so ours is replaced before
        // build_description uses it.
        mid_ = parameters->mid;
        agent_->set_controlling(false);
    }
    if (auto set = agent_->set_remote_credentials(parameters->ufrag, parameters->pwd); !set) return set;
    for (const auto& line : parameters->candidates) {
        auto candidate = ice::Candidate::unmarshal(line);
        if (!candidate || candidate->component != 1) continue;  // not ours to use
        if (auto added = agent_->add_remote_candidate(*candidate); !added)
            ZLOG_DEBUG(kTarget, "remote candidate skipped: {}", added.error().text());
    }
    if (parameters->end_of_candidates) agent_->remote_gathering_done();
    // Moved last, since the steps above still read the parameters. A set remote_ is also what lets
    // add_ice_candidate through.
    remote_description_ = std::move(*parsed);
    remote_ = std::move(*parameters);
    return {};
}

// Takes candidates that trickle in after the remote description. Unlike in apply_remote, an
// undecodable one is an error here, because the caller passed exactly that one.
Result<void> Session::add_ice_candidate(const ice::CandidateInit& init) {
    if (terminated_) return fail(Error::broken_pipe("the peer connection is closed"));
    if (!remote_) return fail(Error::other("the remote description is not set"));
    // An empty candidate string is the usual mark for the end of the peer's candidates.
    if (init.candidate.empty()) {
        agent_->remote_gathering_done();
        return {};
    }
    auto candidate = ice::Candidate::unmarshal(init.candidate);
    if (!candidate) return fail(candidate.error());
    if (candidate->component != 1) return {};  // a component this connection does not have
    // Browsers hide their host addresses behind mDNS names by default. None is resolved here;
    // the peer's checks still reach us, and its address is learned from them.
    if (candidate->address.ends_with(".local")) {
        ZLOG_DEBUG(kTarget, "remote candidate with an mDNS name skipped: {}", candidate->address);
        return {};
    }
    return agent_->add_remote_candidate(*candidate);
}

// Empty until ICE has connected once. ice_connected_ is not cleared on a later disconnect, so from
// then on the answer is whatever pair the agent holds.
std::optional<ice::CandidatePair> Session::selected_pair() const {
    if (!agent_ || !ice_connected_) return std::nullopt;
    return agent_->selected_pair();
}

void Session::start_gathering() {
    // A repeated local offer must not gather a second time.
    if (gathering_started_) return;
    gathering_started_ = true;
    agent_->gather();
}

// Needs remote_, whose fingerprints the transport is created with. The role is stored first
// because free_stream and on_ice_state read it; on the offering side it is not known before this
// call.
Result<void> Session::start_dtls(dtls::Role role) {
    dtls_role_ = role;
    dtls::Transport::Events events;
    events.send_datagram = [this](std::span<const std::uint8_t> datagram) { return agent_ && agent_->send(datagram); };
    events.on_connected = [this] { on_dtls_connected(); };
    events.on_failed = [this](std::string reason) {
        ZLOG_DEBUG(kTarget, "peer connection failed: {}", reason);
        terminate_later(PeerConnectionState::Failed);
    };
    // Data that arrives before the association exists is dropped; SCTP repeats its handshake
    // packets.
    events.on_data = [this](std::span<std::uint8_t> data) {
        if (sctp_) sctp_->receive_packet(data);
    };
    events.on_closed = [this] { terminate_later(PeerConnectionState::Closed); };
    auto transport = dtls::Transport::create(certificate_, role, remote_->fingerprints, std::move(events));
    if (!transport) return fail(transport.error());
    dtls_ = std::move(*transport);
    ticker_ = engine::add_ticker([this] {
        if (dtls_) dtls_->tick();
    });
    // A moved-from vector has no promised contents, hence the clear. The replay comes after dtls_
    // is set, and a failure in it only posts a terminate, so the transport stays alive through the
    // loop.
    auto early = std::move(early_datagrams_);
    early_datagrams_.clear();
    for (const auto& datagram : early) dtls_->receive(datagram);
    // The client speaks first and needs a working path. If ICE is not connected yet, on_ice_state
    // starts the handshake later; the server just waits for the peer's first flight.
    if (role == dtls::Role::Client && ice_connected_) dtls_->start();
    return {};
}

// ICE alone never makes the connection Connected for the first time: that takes the DTLS handshake
// in on_dtls_connected. From here it only drops to Disconnected and comes back.
void Session::on_ice_state(ice::AgentState state) {
    switch (state) {
        case ice::AgentState::Connecting:
            if (state_ == PeerConnectionState::New) set_state(PeerConnectionState::Connecting);
            if (ice_connected_ && state_ == PeerConnectionState::Connected) set_state(PeerConnectionState::Disconnected);
            break;
        case ice::AgentState::Connected:
        case ice::AgentState::Ready:
            ice_connected_ = true;
            // Both agent states lead here, so this start can be reached more than once for one
            // transport.
            if (dtls_ && dtls_role_ == dtls::Role::Client) dtls_->start();
            // ICE may recover while the handshake is still unfinished; the state must then wait
            // for on_dtls_connected.
            if (state_ == PeerConnectionState::Disconnected && dtls_ && dtls_->connected())
                set_state(PeerConnectionState::Connected);
            break;
        case ice::AgentState::Failed:
            ZLOG_DEBUG(kTarget, "peer connection failed: ICE found no working candidate pair");
            terminate_later(PeerConnectionState::Failed);
            break;
        default:
            if (ice_connected_ && state_ == PeerConnectionState::Connected) set_state(PeerConnectionState::Disconnected);
            break;
    }
}

void Session::on_datagram(std::span<const std::uint8_t> datagram) {
    // Only DTLS records (first byte 20 to 63) belong to this layer.
    if (datagram.empty() || datagram[0] < 20 || datagram[0] > 63) return;
    // Until both descriptions are set there is no transport, and up to 16 datagrams are copied,
    // because the span is only lent for this call. start_dtls replays them in order.
    if (dtls_) {
        dtls_->receive(datagram);
    } else if (early_datagrams_.size() < kEarlyDatagrams) {
        // The peer's first flight can beat our remote description; keep it for the handshake.
        early_datagrams_.emplace_back(datagram.begin(), datagram.end());
    }
}

// Large datagrams need both the peer's announcement and a selected pair that stays on this host;
// otherwise the size for a network path is used. Needs remote_ to be set.
std::size_t Session::datagram_size() const {
    if (!remote_->max_datagram_size || !agent_) return dtls::kPathDatagram;
    auto pair = agent_->selected_pair();
    if (!pair || !ice::reaches_this_host(*pair)) return dtls::kPathDatagram;
    // An announced 0 is raised to kPathDatagram, and a value above our own limit is cut to
    // kOnHostDatagram.
    return std::clamp(*remote_->max_datagram_size, dtls::kPathDatagram, kOnHostDatagram);
}

// Builds the SCTP layer on the finished handshake. The datagram size is set on DTLS before the
// association exists, so that its first packet already finds the right limit.
void Session::on_dtls_connected() {
    set_state(PeerConnectionState::Connected);
    const std::size_t datagram = datagram_size();
    ZLOG_DEBUG(kTarget, "datagrams of up to {} bytes", datagram);
    dtls_->set_datagram_size(datagram);
    // A packet travels in one DTLS record, so the record's overhead comes off and the record's
    // plaintext limit caps the rest. With the on-host datagram of kMaxRecordPlaintext + 64, an
    // overhead of up to 64 bytes leaves room for a full record.
    const std::size_t packet = std::min(datagram - dtls::kRecordOverhead, dtls::kMaxRecordPlaintext);
    sctp::Association::Events events;
    events.send_packet = [this](std::span<const std::uint8_t> packet) { return dtls_ && dtls_->send(packet); };
    events.on_up = [this] { on_sctp_up(); };
    events.on_message = [this](std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> message) {
        on_sctp_message(stream, ppid, std::move(message));
    };
    events.on_oversized = [this](std::uint16_t stream) { on_oversized(stream); };
    // Asked before each read. Once it refuses, the budget's resume hook from start() is what gets
    // the reading going again.
    events.may_receive = [this] { return budget_->admit(); };
    events.on_incoming_reset = [this](const std::vector<std::uint16_t>& streams) { on_incoming_reset(streams); };
    events.on_outgoing_reset = [this](const std::vector<std::uint16_t>& streams) { on_outgoing_reset(streams); };
    events.on_lost = [this](sctp::Loss loss, const std::string& reason) {
        ZLOG_DEBUG(kTarget, "peer connection ended: {}", reason);
        terminate_later(loss == sctp::Loss::ClosedByPeer ? PeerConnectionState::Closed : PeerConnectionState::Failed);
    };
    auto association =
        sctp::Association::create(std::move(events), sctp::kDefaultPort, remote_->sctp_port, kMaxMessageSize, packet);
    if (!association) {
        ZLOG_DEBUG(kTarget, "peer connection failed: {}", association.error().text());
        terminate_later(PeerConnectionState::Failed);
        return;
    }
    // Association events come from the loop and never from inside create, so on_sctp_up finds
    // sctp_ already set.
    sctp_ = std::move(*association);
}

// Opens the waiting channels in the order they were created; a DTLS client with three of them
// gives them streams 0, 2 and 4, as long as the peer has taken none of these.
void Session::on_sctp_up() {
    auto waiting = std::move(unopened_);
    unopened_.clear();
    for (auto& channel : waiting) open_channel(channel);
}

// Returns the lowest free stream of our parity: a client using 0 and 2 gets 4. Needs sctp_ to be
// set.
std::optional<std::uint16_t> Session::free_stream() const {
    // The DTLS client opens even streams, the server odd ones, so both may open at once.
    const std::uint16_t first = dtls_role_ == dtls::Role::Client ? 0 : 1;
    // The counter is wider than a stream number on purpose: with 65535 streams, a 16-bit 65534
    // plus 2 would wrap to 0 and the loop might never end.
    for (std::uint32_t s = first; s < sctp_->outbound_streams(); s += 2) {
        if (!channels_.contains(static_cast<std::uint16_t>(s))) return static_cast<std::uint16_t>(s);
    }
    return std::nullopt;
}

// Gives the channel a stream and announces it to the peer. The channel counts as open at once,
// without waiting for the acknowledgement; outgoing() makes up for that by keeping early messages
// ordered.
void Session::open_channel(const std::shared_ptr<Channel>& channel) {
    if (channel->state != DataChannelState::Connecting) return;  // closed before the association came up
    auto stream = free_stream();
    if (!stream) {
        ZLOG_WARN(kTarget, "no free SCTP stream for data channel {}", channel->label);
        // Set before end(), for the reason given in end_channel_with.
        channel->state = DataChannelState::Closed;
        channel->end();
        return;
    }
    channel->id = *stream;
    channel->peer_limit = peer_message_limit();
    channels_[*stream] = channel;
    sctp::Outgoing open;
    open.stream = *stream;
    open.ppid = sctp::kPpidDcep;
    open.data = data_channel::dcep::encode(data_channel::dcep::open_for(channel->label, channel->options));
    // DATA_CHANNEL_OPEN is handed over before the state turns Open. send_queued drops messages of
    // channels that are not open, so no message can get ahead of it on the stream.
    sctp_->send(std::move(open));
    channel->state = DataChannelState::Open;
    channel->announce_open();
}

void Session::on_sctp_message(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> message) {
    // Handled before the channel lookup, because an OPEN names a stream that has no channel yet.
    if (ppid == sctp::kPpidDcep) {
        on_dcep(stream, message);
        return;
    }
    auto it = channels_.find(stream);
    if (it == channels_.end()) {
        ZLOG_DEBUG(kTarget, "message on stream {} without a data channel dropped", stream);
        return;
    }
    // These identifiers carry a filler byte in place of an empty message; it is removed so the
    // reader sees zero bytes. The other identifiers are treated alike, so text and binary messages
    // both arrive as plain bytes.
    if (ppid == sctp::kPpidStringEmpty || ppid == sctp::kPpidBinaryEmpty) message.clear();
    it->second->deliver(std::move(message));
}

// Handles the two control messages of data channels: an acknowledgement of a channel we opened,
// and the peer's request to open one. Others are ignored.
void Session::on_dcep(std::uint16_t stream, std::span<const std::uint8_t> message) {
    if (message.empty()) return;
    if (message[0] == data_channel::dcep::kAck) {
        if (auto it = channels_.find(stream); it != channels_.end()) it->second->acknowledged = true;
        return;
    }
    if (message[0] != data_channel::dcep::kOpen) return;
    auto open = data_channel::dcep::decode_open(message);
    if (!open) {
        ZLOG_DEBUG(kTarget, "bad DATA_CHANNEL_OPEN on stream {}: {}", stream, open.error().text());
        return;
    }
    // A repeated OPEN must not replace a channel that is in use; it gets no acknowledgement
    // either.
    if (channels_.contains(stream)) {
        ZLOG_DEBUG(kTarget, "DATA_CHANNEL_OPEN on stream {} already in use ignored", stream);
        return;
    }
    auto channel = new_channel(open->label, data_channel::dcep::options_of(*open));
    channel->id = stream;
    channel->peer_limit = peer_message_limit();
    // The peer opened this channel and so knows it already; there is no acknowledgement to wait
    // for before sending unordered.
    channel->acknowledged = true;
    channel->state = DataChannelState::Open;
    channels_[stream] = channel;
    sctp::Outgoing ack;
    ack.stream = stream;
    ack.ppid = sctp::kPpidDcep;
    ack.data = {data_channel::dcep::kAck};
    sctp_->send(std::move(ack));
    // Queued before the opening is announced, so that the application is handed the channel first.
    shared_.callbacks->push([h = shared_.handlers, channel] { return run_data_channel(h, channel); });
    channel->announce_open();
}

// The channel is ended and not just the message dropped: a reader would otherwise miss a message
// without knowing.
void Session::on_oversized(std::uint16_t stream) {
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    auto channel = it->second;
    end_channel_with(channel, Error::invalid_data(fmt::format(
                                  "data channel {} closed: the peer sent a message over the max-message-size of {} bytes",
                                  channel->label, kMaxMessageSize)));
}

// Ends a channel with an error its users can see and resets its stream, unless a reset was
// requested earlier; then only the error is passed on. With a reset due, the channel must already
// have a stream id.
void Session::end_channel_with(const std::shared_ptr<Channel>& channel, Error error) {
    ZLOG_WARN(kTarget, "{}", error.text());
    // The state first, here and wherever a channel ends: a writer woken by the end must not
    // find the channel still open.
    const bool reset = !channel->reset_requested && sctp_;
    if (reset) {
        channel->reset_requested = true;
        channel->state = DataChannelState::Closing;
    }
    channel->end_with(std::move(error));
    if (reset) sctp_->reset_stream(static_cast<std::uint16_t>(channel->id.load()));
}

void Session::on_send_failed(const std::shared_ptr<Channel>& channel, const Error& error) {
    // The failure was posted, so by now the channel may be closing or the session over; an ending
    // already under way keeps its own reason.
    if (terminated_ || channel->state.load() != DataChannelState::Open) return;
    end_channel_with(channel, Error(error.kind(), fmt::format("data channel {} closed: a message could not be sent: {}",
                                                              channel->label, error.text())));
}

// A stream closes in two halves. This is the peer's half; if ours was not requested yet, it is
// requested here.
void Session::on_incoming_reset(const std::vector<std::uint16_t>& streams) {
    for (auto stream : streams) {
        auto it = channels_.find(stream);
        if (it == channels_.end()) continue;
        auto& channel = it->second;
        channel->reset_incoming_seen = true;
        const bool reset = !channel->reset_requested;
        if (reset) {
            // The peer closed the channel; closing our direction completes it.
            channel->reset_requested = true;
            channel->state = DataChannelState::Closing;
        }
        channel->end();
        if (reset && sctp_) sctp_->reset_stream(stream);
        // Last in the loop, since it may erase the map entry that `channel` refers to. That
        // happens when we closed first and our own reset is already done.
        forget_if_reset(stream);
    }
}

void Session::on_outgoing_reset(const std::vector<std::uint16_t>& streams) {
    for (auto stream : streams) {
        auto it = channels_.find(stream);
        if (it == channels_.end()) continue;
        it->second->reset_outgoing_done = true;
        forget_if_reset(stream);
    }
}

// The stream number is freed only when both directions are reset. Reusing it after one half could
// let messages of the old channel reach the new one.
void Session::forget_if_reset(std::uint16_t stream) {
    auto it = channels_.find(stream);
    if (it == channels_.end() || !it->second->reset_incoming_seen || !it->second->reset_outgoing_done) return;
    it->second->state = DataChannelState::Closed;
    channels_.erase(it);  // the stream may carry a new channel now
}

// Moves all queued messages to the association in one call. Each message taken must be settled
// exactly once, or writers would lose that room for good: dropped ones here, sent ones in their
// `done` callback.
void Session::send_queued() {
    std::vector<sctp::Outgoing> batch;
    for (auto& item : outbox_->take()) {
        const std::size_t length = item.message.size();
        auto channel = item.channel.lock();
        // The writer saw the channel open; what closed it since then takes the message with it.
        if (terminated_ || !sctp_ || !channel || channel->state.load() != DataChannelState::Open) {
            outbox_->settle(length);
            continue;
        }
        batch.push_back(outgoing(channel, std::move(item.message)));
    }
    if (!batch.empty()) sctp_->send(std::move(batch));
}

sctp::Outgoing Session::outgoing(const std::shared_ptr<Channel>& sending, std::vector<std::uint8_t> message) {
    const Channel& channel = *sending;
    // Read before the message is moved away. It is the size the outbox counted: an empty message
    // settles 0 bytes although one filler byte is sent.
    const std::size_t length = message.size();
    sctp::Outgoing out;
    out.stream = static_cast<std::uint16_t>(channel.id.load());
    if (message.empty()) {
        // SCTP carries no empty message; a single byte under its own identifier stands for one.
        out.ppid = sctp::kPpidBinaryEmpty;
        out.data = {0};
    } else {
        out.ppid = sctp::kPpidBinary;
        out.data = std::move(message);
    }
    // An unordered message could overtake the DATA_CHANNEL_OPEN and reach a peer that does not
    // know the stream yet. Order is therefore kept until the peer has acknowledged the channel.
    out.ordered = channel.options.ordered || !channel.acknowledged;
    if (channel.options.max_retransmits) out.max_retransmits = *channel.options.max_retransmits;
    if (channel.options.max_packet_life_time) out.max_lifetime_ms = *channel.options.max_packet_life_time;
    // The outbox is held by a shared pointer, so room is given back even when the callback comes
    // after the session has gone; session and channel are only watched.
    out.done = [outbox = outbox_, length, session = weak_from_this(),
                weak = std::weak_ptr<Channel>(sending)](const Result<void>& taken) {
        outbox->settle(length);
        // A lost association ends the whole connection, and its readers learn of that anyway.
        if (taken || taken.error().kind() == zelq_common::ErrorKind::BrokenPipe) return;
        // Its writer went on long ago: the channel ends with the failure, so that no message is
        // lost unseen. Later, outside the association's own call that reports it.
        engine::post([session, weak, error = taken.error()] {
            auto self = session.lock();
            auto channel = weak.lock();
            if (self && channel) self->on_send_failed(channel, error);
        });
    };
    return out;
}

void Session::close_channel(const std::shared_ptr<Channel>& channel, engine::Reply<void> reply) {
    const auto state = channel->state.load();
    // Closed here, nobody reads it any more: what it holds would keep the whole connection
    // from receiving.
    channel->end();
    channel->drop_unread();
    // Closing twice, or closing after the peer did, succeeds without a second reset.
    if (state == DataChannelState::Closing || state == DataChannelState::Closed) {
        reply({});
        return;
    }
    const int id = channel->id.load();
    // A negative id means the channel never got a stream. There is nothing to reset, so it goes
    // straight to Closed and leaves the waiting list.
    if (id < 0 || !sctp_ || terminated_) {
        std::erase(unopened_, channel);
        channel->state = DataChannelState::Closed;
        reply({});
        return;
    }
    channel->state = DataChannelState::Closing;
    channel->reset_requested = true;
    sctp_->reset_stream(static_cast<std::uint16_t>(id));
    // Answers without waiting for the peer. The channel stays in channels_, holding its stream,
    // until forget_if_reset has seen both halves.
    reply({});
}

void Session::terminate_later(PeerConnectionState final_state) {
    // Called from inside the transports' own calls, which must not see them destroyed.
    engine::post([weak = weak_from_this(), final_state] {
        if (auto self = weak.lock()) self->terminate(final_state);
    });
}

void Session::terminate(PeerConnectionState final_state) {
    // Failed and then Closed ends in Closed, but Closed and then Failed stays Closed.
    if (terminated_) {
        // A close after a failure still ends in closed.
        if (final_state == PeerConnectionState::Closed) set_state(final_state);
        return;
    }
    // Set before anything is torn down; the public calls and send_queued check it and refuse from
    // here on.
    terminated_ = true;
    for (auto& [stream, channel] : channels_) {
        channel->state = DataChannelState::Closed;
        channel->end();
    }
    for (auto& channel : unopened_) {
        channel->state = DataChannelState::Closed;
        channel->end();
    }
    channels_.clear();
    unopened_.clear();
    outbox_->clear();  // after the channels closed: a writer that waited for room sees the end
    release_transports();
    // Reported last, when the channels have ended and the transports are gone.
    set_state(final_state);
}

void Session::set_state(PeerConnectionState state) {
    // A repeated state causes no second callback.
    if (state_ == state) return;
    state_ = state;
    // Stored before the callback is queued, so a handler that reads the state does not find one
    // older than the state it was called with.
    shared_.state->store(state);
    ZLOG_DEBUG(kTarget, "peer connection state: {}", peer_connection::to_string(state));
    shared_.callbacks->push([h = shared_.handlers, state] { return run_state(h, state); });
}

}  // namespace webrtc_stack::session
