#pragma once

// The client half of STUN Binding: the request that asks a server which address it sees, and
// the reader of its answer. Only what the public-address probe needs is read.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::stun {

using Address = boost::asio::ip::udp::endpoint;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;

inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kSoftware = 0x8022;

// 96 random bits from the system's entropy source.
TransactionId new_transaction_id();

// A Binding request carrying `software` as its SOFTWARE attribute.
std::vector<std::uint8_t> binding_request(const TransactionId& id, std::string_view software);

// What one received message says.
struct Answer {
    std::uint16_t type = 0;
    TransactionId transaction_id{};
    std::optional<Address> xor_mapped;  // the first XOR-MAPPED-ADDRESS, already un-XORed
    std::optional<Address> mapped;      // the first MAPPED-ADDRESS

    // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS, else none.
    std::optional<Address> reported() const { return xor_mapped ? xor_mapped : mapped; }
};

// Reads one datagram. A message that is short, lacks the magic cookie, has a length that
// differs from what arrived, an attribute that runs past the end or an address attribute of
// the wrong shape is an error; attributes of other types are skipped.
Result<Answer> decode(std::span<const std::uint8_t> datagram);

}  // namespace zelq_common::stun
