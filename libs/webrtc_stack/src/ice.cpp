/*
 * Wraps a libnice agent with one stream and one component behind a small C++ interface, and
 * converts candidates between libnice structures, the stack's own Candidate type and SDP text.
 * Agent::create configures the agent, adds the stream and only then connects signals, so libnice
 * callbacks always find a complete Impl. From there control runs both ways: calls on Agent go down
 * to libnice, while its signals come back through the static functions of Impl into the caller's
 * Events. Destruction cuts that upward path first and lets the libnice object finish closing
 * without the Impl.
 */
#include "libs/webrtc_stack/src/ice.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <nice/agent.h>

#include "libs/webrtc_stack/src/engine.hpp"
#include "libs/webrtc_stack/src/sdp.hpp"
#include "libs/zelq_common/src/log.hpp"

namespace webrtc_stack::ice {

namespace {

constexpr const char* kTarget = "webrtc::ice";
constexpr guint kComponent = 1;
constexpr int kSocketBuffer = 4 << 20;  // the kernel caps it at its configured maximum

// One row ties together the three forms of a candidate type: the stack's enum, the word after
// "typ" in SDP, and libnice's enum. Every conversion in this file scans the same table, so a new
// type needs a row here or it falls back to host, or is rejected when parsing.
struct TypeName {
    CandidateType type;
    std::string_view name;
    NiceCandidateType nice;
};
constexpr std::array<TypeName, 4> kTypes{{
    {CandidateType::Host, "host", NICE_CANDIDATE_TYPE_HOST},
    {CandidateType::ServerReflexive, "srflx", NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE},
    {CandidateType::PeerReflexive, "prflx", NICE_CANDIDATE_TYPE_PEER_REFLEXIVE},
    {CandidateType::Relay, "relay", NICE_CANDIDATE_TYPE_RELAYED},
}};

// The size check comes first because std::equal reads as many characters from b as a has. The
// casts to unsigned char matter too: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string address_text(const NiceAddress& address) {
    std::array<char, NICE_ADDRESS_STRING_LEN> text{};
    nice_address_to_string(&address, text.data());
    return text.data();
}

CandidateType type_of(NiceCandidateType nice) {
    for (const auto& t : kTypes) {
        if (t.nice == nice) return t.type;
    }
    return CandidateType::Host;
}

NiceCandidateType nice_type_of(CandidateType type) {
    for (const auto& t : kTypes) {
        if (t.type == type) return t.nice;
    }
    return NICE_CANDIDATE_TYPE_HOST;
}

// Copies everything out of the libnice candidate, so the result stays valid after libnice frees or
// changes the original. With blank_relay_base, a relay candidate gets the wildcard address of its
// own IP version and port 0 in place of its real base.
Candidate from_nice(const NiceCandidate& c, bool blank_relay_base) {
    Candidate out;
    out.foundation = c.foundation;
    out.component = static_cast<std::uint16_t>(c.component_id);
    out.protocol = "udp";
    out.priority = c.priority;
    out.address = address_text(c.addr);
    out.port = static_cast<std::uint16_t>(nice_address_get_port(&c.addr));
    out.type = type_of(c.type);
    // A host candidate is its own base, so it gets no related address. For the other types the
    // base is copied only if libnice has filled it in.
    if (out.type != CandidateType::Host && nice_address_is_valid(&c.base_addr)) {
        if (out.type == CandidateType::Relay && blank_relay_base) {
            out.related_address = nice_address_ip_version(&c.addr) == 6 ? "::" : "0.0.0.0";
            out.related_port = 0;
        } else {
            out.related_address = address_text(c.base_addr);
            out.related_port = static_cast<std::uint16_t>(nice_address_get_port(&c.base_addr));
        }
    }
    return out;
}

// The bytes are already in network order on both sides, so they are copied without swapping. The
// port stays 0 from the zeroed sockaddr, which leaves the choice of port to libnice when the
// address is used for gathering.
void to_nice_address(const boost::asio::ip::address& address, NiceAddress& out) {
    nice_address_init(&out);
    if (address.is_v4()) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(&sin.sin_addr, bytes.data(), bytes.size());
        nice_address_set_from_sockaddr(&out, reinterpret_cast<const sockaddr*>(&sin));
    } else {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        auto v6 = address.to_v6();
        auto bytes = v6.to_bytes();
        std::memcpy(&sin6.sin6_addr, bytes.data(), bytes.size());
        // A link-local IPv6 address is ambiguous without its interface, so the scope goes along
        // with the bytes.
        sin6.sin6_scope_id = v6.scope_id();
        nice_address_set_from_sockaddr(&out, reinterpret_cast<const sockaddr*>(&sin6));
    }
}

NiceRelayType relay_type(RelayTransport transport) {
    switch (transport) {
        case RelayTransport::Tcp: return NICE_RELAY_TYPE_TURN_TCP;
        case RelayTransport::Tls: return NICE_RELAY_TYPE_TURN_TLS;
        case RelayTransport::Udp: break;
    }
    return NICE_RELAY_TYPE_TURN_UDP;
}

}  // namespace

std::string_view to_string(CandidateType type) {
    for (const auto& t : kTypes) {
        if (t.type == type) return t.name;
    }
    return "host";
}

// Writes eight fixed fields, with "typ" seventh and the type name eighth, followed by the optional
// raddr and rport pair. unmarshal relies on the same positions.
std::string Candidate::marshal() const {
    std::string line = fmt::format("{} {} {} {} {} {} typ {}", foundation, component, protocol, priority, address,
                                   port, to_string(type));
    if (related_address) line += fmt::format(" raddr {} rport {}", *related_address, related_port);
    return line;
}

Result<CandidateInit> Candidate::to_json() const {
    // marshal would still produce a line with an empty address, but with a gap where a field
    // belongs, so such a candidate is stopped here.
    if (address.empty()) return fail(Error::invalid_data("ICE candidate has no address"));
    return CandidateInit{"candidate:" + marshal(), std::string(), 0, std::nullopt};
}

// Accepts a whole SDP attribute line, the bare "candidate:" form or just the fields; the prefixes
// are removed in that order, so "a=candidate:" loses both. Error texts quote the line after this
// stripping.
Result<Candidate> Candidate::unmarshal(std::string_view line) {
    if (line.starts_with("a=")) line.remove_prefix(2);
    if (line.starts_with("candidate:")) line.remove_prefix(10);
    auto parts = sdp::split_fields(line);
    auto invalid = [&](std::string_view what) {
        return fail(Error::invalid_input(fmt::format("invalid ICE candidate ({}): {}", what, line)));
    };
    // Indexes 0 to 7 are read without further checks below, so this test has to come before them.
    if (parts.size() < 8) return invalid("too few fields");
    Candidate c;
    c.foundation = std::string(parts[0]);
    auto component = sdp::parse_number<std::uint16_t>(parts[1]);
    if (!component) return invalid("component");
    c.component = *component;
    if (!iequals(parts[2], "udp")) return invalid("only udp is supported");
    c.protocol = "udp";
    auto priority = sdp::parse_number<std::uint32_t>(parts[3]);
    if (!priority) return invalid("priority");
    c.priority = *priority;
    c.address = std::string(parts[4]);
    auto port = sdp::parse_number<std::uint16_t>(parts[5]);
    if (!port) return invalid("port");
    c.port = *port;
    if (parts[6] != "typ") return invalid("typ");
    auto type = std::find_if(kTypes.begin(), kTypes.end(), [&](const TypeName& t) { return t.name == parts[7]; });
    if (type == kTypes.end()) return invalid("type");
    c.type = type->type;
    // Extensions come as name and value pairs after the fixed fields, and unknown names are
    // skipped along with their value. With 10 fields the loop reads the pair 8 and 9; with 11 it
    // stops at i = 10, since 11 < 11 is false, and the lone last name is ignored.
    for (std::size_t i = 8; i + 1 < parts.size(); i += 2) {
        if (parts[i] == "raddr") {
            c.related_address = std::string(parts[i + 1]);
        } else if (parts[i] == "rport") {
            auto rport = sdp::parse_number<std::uint16_t>(parts[i + 1]);
            if (!rport) return invalid("rport");
            c.related_port = *rport;
        }
    }
    return c;
}

// Returns an empty list if the system cannot enumerate interfaces, so callers cannot tell that
// failure from a machine with no usable address.
std::vector<boost::asio::ip::address> interface_addresses(bool include_loopback) {
    std::vector<boost::asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface may be listed without any address, so the pointer is tested before its
        // family is read.
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        if ((i->ifa_flags & IFF_LOOPBACK) != 0 && !include_loopback) continue;
        boost::asio::ip::address address;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
            address = boost::asio::ip::address_v4(bytes);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
            address = boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id);
        } else {
            continue;
        }
        // The same address can appear on more than one entry; only its first appearance is kept,
        // in the system's order.
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    freeifaddrs(list);
    return out;
}

// Loopback addresses are included in the comparison because a peer on the same machine may be
// reached through one. An address that does not parse as an IP address counts as not local. The
// interfaces are read afresh on each call, so the answer follows network changes.
bool reaches_this_host(const CandidatePair& pair) {
    if (pair.local.type == CandidateType::Relay || pair.remote.type == CandidateType::Relay) return false;
    boost::system::error_code ec;
    auto remote = boost::asio::ip::make_address(pair.remote.address, ec);
    if (ec) return false;
    const auto own = interface_addresses(true);
    return std::find(own.begin(), own.end(), remote) != own.end();
}

// The state behind Agent, and the user data of each libnice callback. The callbacks are static
// because GLib calls plain C functions; each recovers its Impl from the data pointer, so the Impl
// must stay at one heap address until they are detached.
struct Agent::Impl {
    // Holds the reference from nice_agent_new_full. It is given back in on_closed, or in create
    // when adding the stream fails, and not by the destructor of Impl.
    NiceAgent* agent = nullptr;
    guint stream = 0;
    // Kept after creation because relay_only filters later candidates, local_addresses decides how
    // gathering starts, and keepalive is handed over at destruction.
    AgentConfig config;
    Events events;
    bool gathering_done = false;

    // Reached both from the libnice signal and directly from gather. The flag is set before the
    // event runs, so a nested or repeated call returns early; it is never cleared, so one agent
    // reports the end of gathering at most once.
    static void on_gathering_done(NiceAgent*, guint, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->gathering_done) return;
        self->gathering_done = true;
        if (self->events.on_gathering_done) self->events.on_gathering_done();
    }

    static void on_new_candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (candidate == nullptr || candidate->stream_id != self->stream) return;
        // A forced relay still reports its host sockets; only relay candidates may leave.
        if (self->config.relay_only && candidate->type != NICE_CANDIDATE_TYPE_RELAYED) return;
        if (self->events.on_candidate) self->events.on_candidate(from_nice(*candidate, self->config.relay_only));
    }

    static void on_state(NiceAgent*, guint stream, guint, guint state, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (stream != self->stream || !self->events.on_state) return;
        AgentState mapped = AgentState::Disconnected;
        switch (static_cast<NiceComponentState>(state)) {
            case NICE_COMPONENT_STATE_DISCONNECTED: mapped = AgentState::Disconnected; break;
            case NICE_COMPONENT_STATE_GATHERING: mapped = AgentState::Gathering; break;
            case NICE_COMPONENT_STATE_CONNECTING: mapped = AgentState::Connecting; break;
            case NICE_COMPONENT_STATE_CONNECTED: mapped = AgentState::Connected; break;
            case NICE_COMPONENT_STATE_READY: mapped = AgentState::Ready; break;
            case NICE_COMPONENT_STATE_FAILED: mapped = AgentState::Failed; break;
            // A state without a counterpart in AgentState produces no event, rather than being
            // reported as Disconnected.
            default: return;
        }
        self->events.on_state(mapped);
    }

    // A burst of a full congestion window (or of no congestion control at all) must not
    // overflow the kernel's default datagram buffers of the socket that carries the data.
    static void on_selected_pair(NiceAgent* agent, guint stream, guint component, gchar*, gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (stream != self->stream) return;
        GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
        if (socket == nullptr) return;  // not a plain UDP socket (a relayed pair)
        const int fd = g_socket_get_fd(socket);
        // The results are ignored on purpose of the flow: if the kernel refuses a size, the socket
        // carries on with the buffers it has.
        for (int option : {SO_RCVBUF, SO_SNDBUF}) setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
        // libnice returns the socket with a reference of its own for the caller, which is released
        // here; the agent keeps the socket open.
        g_object_unref(socket);
    }

    static void on_receive(NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The span points straight into libnice's receive buffer, so a handler that needs the
        // bytes after it returns must copy them. Empty datagrams are not passed on.
        if (self->events.on_datagram && length > 0)
            self->events.on_datagram({reinterpret_cast<const std::uint8_t*>(buffer), length});
    }

    static void drop_datagram(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

    // The last reference goes when the close has released the TURN allocations.
    static void on_closed(GObject* source, GAsyncResult*, gpointer data) {
        auto* keepalive = static_cast<std::shared_ptr<void>*>(data);
        g_object_unref(source);
        delete keepalive;
    }
};

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Agent>> Agent::create(AgentConfig config, Events events) {
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->events = std::move(events);
    auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    impl->agent = nice_agent_new_full(engine::main_context(), NICE_COMPATIBILITY_RFC5245, options);
    if (impl->agent == nullptr) return fail(Error::other("failed to create the ICE agent"));
    auto* agent = impl->agent;
    g_object_set(agent, "ice-tcp", FALSE, "upnp", FALSE, "force-relay", impl->config.relay_only ? TRUE : FALSE,
                 nullptr);
    if (impl->config.max_binding_requests) {
        // The clamp keeps the count from 1 to 99: a request for 0 becomes 1, and 150 becomes 99.
        // The variable is a guint because g_object_set takes variadic arguments and reads the
        // property at exactly that width.
        guint count = std::clamp<std::uint32_t>(*impl->config.max_binding_requests, 1, 99);
        g_object_set(agent, "stun-max-retransmissions", count, nullptr);
    }
    if (impl->config.stun_server) {
        g_object_set(agent, "stun-server", impl->config.stun_server->ip.c_str(), "stun-server-port",
                     static_cast<guint>(impl->config.stun_server->port), nullptr);
    }
    for (const auto& address : impl->config.local_addresses) {
        NiceAddress nice;
        to_nice_address(address, nice);
        nice_agent_add_local_address(agent, &nice);
    }
    // Stream ids start at 1, so 0 signals failure. The relay settings and the receive callback
    // below need this id, hence the stream is added before them.
    impl->stream = nice_agent_add_stream(agent, 1);
    if (impl->stream == 0) {
        g_object_unref(agent);
        return fail(Error::other("failed to add the ICE stream"));
    }
    for (const auto& relay : impl->config.relays) {
        nice_agent_set_relay_info(agent, impl->stream, kComponent, relay.server.ip.c_str(), relay.server.port,
                                  relay.username.c_str(), relay.password.c_str(),
                                  relay_type(relay.transport));
    }
    // The callbacks get the raw Impl pointer, which remains valid when the unique_ptr moves into
    // the Agent, since only ownership changes and not the address.
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&Impl::on_gathering_done), impl.get());
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(&Impl::on_new_candidate), impl.get());
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(&Impl::on_state), impl.get());
    g_signal_connect(agent, "new-selected-pair", G_CALLBACK(&Impl::on_selected_pair), impl.get());
    nice_agent_attach_recv(agent, impl->stream, kComponent, engine::main_context(), &Impl::on_receive, impl.get());
    return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

Agent::~Agent() {
    auto* agent = impl_->agent;
    // The handlers were registered with the Impl as their data, and it is freed when this
    // destructor ends. They are disconnected here, and the receive callback is replaced next, so
    // that nothing reaches it while the agent is still closing.
    g_signal_handlers_disconnect_by_data(agent, impl_.get());
    // Still reading, with nobody to hand data to: libnice stops polling its sockets without a
    // receiver, and the TURN server's answers to the deallocations would go unread.
    nice_agent_attach_recv(agent, impl_->stream, kComponent, engine::main_context(), &Impl::drop_datagram, nullptr);
    // The keepalive moves into its own heap-allocated shared_ptr, because the close outlives the
    // Impl that held it. on_closed deletes that pointer and drops the agent's reference.
    nice_agent_close_async(agent, &Impl::on_closed, new std::shared_ptr<void>(std::move(impl_->config.keepalive)));
}

// libnice allocates both strings for the caller, so they are copied and then freed. Starting from
// null makes a failed call yield empty strings, and g_free accepts null.
Agent::Credentials Agent::local_credentials() const {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(impl_->agent, impl_->stream, &ufrag, &pwd);
    Credentials out{ufrag ? ufrag : "", pwd ? pwd : ""};
    g_free(ufrag);
    g_free(pwd);
    return out;
}

void Agent::set_controlling(bool controlling) {
    g_object_set(impl_->agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

void Agent::gather() {
    // Given no local addresses, libnice would look up the machine's interfaces by itself, so
    // gathering is not started at all. The event then fires before gather returns.
    if (impl_->config.local_addresses.empty()) {
        Impl::on_gathering_done(impl_->agent, impl_->stream, impl_.get());
        return;
    }
    if (!nice_agent_gather_candidates(impl_->agent, impl_->stream)) {
        ZLOG_WARN(kTarget, "ICE gathering could not start");
        // A failed start still reports the end of gathering, so a caller waiting for it is not
        // left hanging.
        Impl::on_gathering_done(impl_->agent, impl_->stream, impl_.get());
    }
}

Result<void> Agent::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
    if (!nice_agent_set_remote_credentials(impl_->agent, impl_->stream, ufrag.c_str(), pwd.c_str()))
        return fail(Error::invalid_input("invalid remote ICE credentials"));
    return {};
}

// Builds a temporary libnice candidate from the parsed one. libnice copies what it accepts, so the
// temporary is freed here on both the success and the failure path.
Result<void> Agent::add_remote_candidate(const Candidate& candidate) {
    NiceCandidate* c = nice_candidate_new(nice_type_of(candidate.type));
    c->stream_id = impl_->stream;
    c->component_id = kComponent;
    c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    c->priority = candidate.priority;
    // The foundation is a fixed-size array in libnice; a longer one is cut to fit and still ends
    // with a null character.
    g_strlcpy(c->foundation, candidate.foundation.c_str(), sizeof c->foundation);
    if (!nice_address_set_from_string(&c->addr, candidate.address.c_str())) {
        nice_candidate_free(c);
        return fail(Error::invalid_input("ICE candidate address is not an IP address: " + candidate.address));
    }
    // The port is set after the address because parsing the text overwrites the whole address
    // structure, port included.
    nice_address_set_port(&c->addr, candidate.port);
    // The related address is optional information: if it does not parse, the candidate is still
    // added without a base.
    if (candidate.related_address && nice_address_set_from_string(&c->base_addr, candidate.related_address->c_str()))
        nice_address_set_port(&c->base_addr, candidate.related_port);
    GSList* list = g_slist_append(nullptr, c);
    const int added = nice_agent_set_remote_candidates(impl_->agent, impl_->stream, kComponent, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    // libnice returns the number of candidates added, and a negative value on failure. A result of
    // 0 is therefore not treated as an error.
    if (added < 0) return fail(Error::invalid_input("the ICE agent refused the candidate " + candidate.marshal()));
    return {};
}

void Agent::remote_gathering_done() { nice_agent_peer_candidate_gathering_done(impl_->agent, impl_->stream); }

// libnice returns the number of bytes sent or a negative value. On false the datagram is not kept
// here for another try.
bool Agent::send(std::span<const std::uint8_t> datagram) {
    return nice_agent_send(impl_->agent, impl_->stream, kComponent, static_cast<guint>(datagram.size()),
                           reinterpret_cast<const gchar*>(datagram.data())) >= 0;
}

// Both pointers refer to candidates that libnice still owns, so they are copied and not freed.
// Under relay_only the local side has its related address blanked, as in the candidate events; the
// remote side is reported as libnice holds it.
std::optional<CandidatePair> Agent::selected_pair() const {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(impl_->agent, impl_->stream, kComponent, &local, &remote) || !local || !remote)
        return std::nullopt;
    return CandidatePair{from_nice(*local, impl_->config.relay_only), from_nice(*remote, false)};
}

}  // namespace webrtc_stack::ice
