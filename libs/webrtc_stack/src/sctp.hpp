#pragma once

// SCTP over the DTLS transport (usrsctp with its AF_CONN sockets, driven from the stack
// thread without threads of its own).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/webrtc_stack/webrtc_stack.hpp"

namespace webrtc_stack::sctp {

// The congestion-control switch is in the stack's interface. The SCTP library has no such
// mode, so an association without it starts with a congestion window far above any flight,
// no burst limit and a large receive buffer.

// Payload protocol identifiers of data channels.
inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint16_t kDefaultPort = 5000;

struct Outgoing {
    std::uint16_t stream = 0;
    std::uint32_t ppid = kPpidBinary;
    std::vector<std::uint8_t> data;  // never empty
    bool ordered = true;
    std::optional<std::uint32_t> max_retransmits;
    std::optional<std::uint32_t> max_lifetime_ms;
    // Called once the association has taken the message, or with the reason it never will.
    std::function<void(Result<void>)> done;
};

enum class Loss {
    ClosedByPeer,  // the peer aborted on purpose or shut the association down
    Failed,
};

// One association. Stack thread only. Events are delivered from the stack thread's loop,
// never from inside a call into this class, and stop when it is destroyed.
//
// Received data is taken from the SCTP library only while `may_receive` allows it: what the
// library keeps meanwhile shrinks the receive window it announces, and so slows the peer.
class Association {
public:
    struct Events {
        std::function<bool(std::span<const std::uint8_t>)> send_packet;
        std::function<void()> on_up;
        std::function<void(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> message)> on_message;
        // A message on `stream` grew past the largest we take; the rest of it is dropped.
        std::function<void(std::uint16_t stream)> on_oversized;
        std::function<void(std::vector<std::uint16_t> streams)> on_incoming_reset;
        std::function<void(std::vector<std::uint16_t> streams)> on_outgoing_reset;
        std::function<void(Loss loss, std::string reason)> on_lost;
        // Asked before each read; false stops reading until resume_receiving(). None: always.
        std::function<bool()> may_receive;
    };

    // `max_message_size` is the largest message taken whole (the one our description
    // announces); `max_packet_size` the largest packet handed to send_packet.
    static Result<std::unique_ptr<Association>> create(Events events, std::uint16_t local_port,
                                                       std::uint16_t remote_port, std::size_t max_message_size,
                                                       std::size_t max_packet_size);
    // Aborts a live association; queued messages fail.
    ~Association();
    Association(const Association&) = delete;
    Association& operator=(const Association&) = delete;

    // The packet is the caller's to change: its checksum is checked in place.
    void receive_packet(std::span<std::uint8_t> packet);
    void send(Outgoing message);
    // In order; messages of one call may share packets.
    void send(std::vector<Outgoing> messages);
    // Resets the outgoing stream once every message queued on it has been taken.
    void reset_stream(std::uint16_t stream);
    // Reading goes on after may_receive had stopped it.
    void resume_receiving();
    // Streams we may send on, known once the association is up.
    std::uint16_t outbound_streams() const;

private:
    struct Impl;
    explicit Association(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace webrtc_stack::sctp
