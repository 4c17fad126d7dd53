#pragma once

// The CRC32c of SCTP packets, computed here rather than by the SCTP library: its table
// lookups cost a fifth of the stack thread at full speed, where the processor's own CRC32
// instruction takes a fraction of that.

#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc_stack::checksum {

// The checksum field of an SCTP common header: 4 bytes at offset 8.
inline constexpr std::size_t kSctpChecksumOffset = 8;
inline constexpr std::size_t kSctpCommonHeader = 12;

// The CRC32c of `bytes` as the SCTP library gives it: the value whose bytes, stored as they
// lie in memory, form the checksum field.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// Fills in the checksum field of an outgoing packet; shorter than a common header, it is
// left alone.
void seal_sctp_packet(std::span<std::uint8_t> packet);

// Whether an incoming packet is at least a common header long and its checksum holds. The
// field is zeroed while the sum is taken and put back after.
bool sctp_packet_intact(std::span<std::uint8_t> packet);

}  // namespace webrtc_stack::checksum
