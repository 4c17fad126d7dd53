#pragma once

// ICE candidates in their SDP text form, and the agent that gathers, checks and carries
// datagrams over one component (libnice, on the stack thread).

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

namespace zelq_common::webrtc::ice {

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

// The local addresses of the machine's interfaces that are up; loopback ones only when asked.
std::vector<boost::asio::ip::address> interface_addresses(bool include_loopback);

struct ServerAddress {
    std::string ip;
    std::uint16_t port = 3478;
};

enum class RelayTransport { Udp, Tcp, Tls };

struct RelayServer {
    ServerAddress server;
    std::string username;
    std::string password;
    RelayTransport transport = RelayTransport::Udp;
};

struct AgentConfig {
    // Only relay candidates are gathered and used; relay candidates then carry a blank
    // related address, so the host address never leaves the machine.
    bool relay_only = false;
    // Transmissions of one binding request before its pair counts as failed.
    std::optional<std::uint32_t> max_binding_requests;
    // Exactly the addresses gathered from; none means no host candidates at all.
    std::vector<boost::asio::ip::address> local_addresses;
    std::optional<ServerAddress> stun_server;
    std::vector<RelayServer> relays;
    // Held until the agent has finished closing (its TURN allocations released).
    std::shared_ptr<void> keepalive;
};

enum class AgentState { Disconnected, Gathering, Connecting, Connected, Ready, Failed };

// One ICE agent with one stream of one component. Stack thread only; every event is
// delivered synchronously from inside the stack thread's loop.
class Agent {
public:
    struct Events {
        std::function<void(Candidate)> on_candidate;
        std::function<void()> on_gathering_done;
        std::function<void(AgentState)> on_state;
        std::function<void(std::span<const std::uint8_t>)> on_datagram;
    };

    static Result<std::unique_ptr<Agent>> create(AgentConfig config, Events events);
    // Stops every event at once; the agent itself closes in the background.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    struct Credentials {
        std::string ufrag;
        std::string pwd;
    };
    Credentials local_credentials() const;

    void set_controlling(bool controlling);
    // Gathering ends with on_gathering_done, at once when there is no local address.
    void gather();
    Result<void> set_remote_credentials(const std::string& ufrag, const std::string& pwd);
    Result<void> add_remote_candidate(const Candidate& candidate);
    void remote_gathering_done();
    bool send(std::span<const std::uint8_t> datagram);
    std::optional<CandidatePair> selected_pair() const;

private:
    struct Impl;
    explicit Agent(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelq_common::webrtc::ice
