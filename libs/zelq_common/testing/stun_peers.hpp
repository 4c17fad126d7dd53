#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/stun.hpp"

namespace zelq_common::testing {

using StunBytes = std::vector<std::uint8_t>;

// Builders of STUN messages, written from the wire layout independently of the codec.
StunBytes stun_attribute(std::uint16_t type, std::span<const std::uint8_t> value);  // padded to 4 bytes
// The value of MAPPED-ADDRESS (`xored` false) or XOR-MAPPED-ADDRESS.
StunBytes stun_address_value(const stun::Address& address, const stun::TransactionId& id, bool xored);
// A header (with the length of `attributes`) followed by `attributes`.
StunBytes stun_message(std::uint16_t type, const stun::TransactionId& id, std::span<const std::uint8_t> attributes);
// A Binding success response reporting `address` in XOR-MAPPED-ADDRESS.
StunBytes stun_success(const stun::TransactionId& id, const stun::Address& address);
// The transaction id of a request (its bytes 8 to 19); zeros when it is shorter.
stun::TransactionId stun_transaction_id(std::span<const std::uint8_t> request);

// Whether this machine can bind a UDP socket on [::1].
bool ipv6_loopback_available();

// A UDP peer on [::1] with a thread of its own: every datagram it receives goes to `script`,
// whose datagrams go back to the sender.
class ScriptedUdpPeer {
public:
    using Script = std::function<std::vector<StunBytes>(std::span<const std::uint8_t> request)>;

    explicit ScriptedUdpPeer(Script script);
    ~ScriptedUdpPeer();
    ScriptedUdpPeer(const ScriptedUdpPeer&) = delete;
    ScriptedUdpPeer& operator=(const ScriptedUdpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // "[::1]:<port>".
    std::string server() const;
    std::size_t requests() const { return requests_.load(); }

private:
    void serve();

    Script script_;
    platform::UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> requests_{0};
    std::thread thread_;
};

}  // namespace zelq_common::testing
