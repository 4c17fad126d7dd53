#pragma once

// The ICE agent that gathers, checks and carries datagrams over one component (libnice, on
// the stack thread); candidates themselves are in the stack's interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libs/webrtc_stack/webrtc_stack.hpp"

namespace webrtc_stack::ice {

// The local addresses of the machine's interfaces that are up; loopback ones only when asked.
std::vector<boost::asio::ip::address> interface_addresses(bool include_loopback);

// Whether datagrams on the pair go straight to a socket of this host: neither end is a relay
// and the remote address is one of the machine's own.
bool reaches_this_host(const CandidatePair& pair);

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

}  // namespace webrtc_stack::ice
