/*
 * Builds STUN Binding requests and decodes the answers as plain byte work in network order, with
 * no I/O. A caller draws an id with new_transaction_id, passes it to binding_request, and gives
 * the datagram that comes back to decode. The header is checked in full before the attributes are
 * walked, and the transaction id found there unmasks XORed IPv6 addresses. Comparing the id and
 * message type with what was asked is left to the caller, who gets both in the Answer.
 */
#include "libs/zelq_common/src/stun.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace zelq_common::stun {

namespace {

namespace ip = boost::asio::ip;

constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;
constexpr std::size_t kAttributeHeader = 4;

// Needs at least two bytes, as the span is indexed without a check; callers cut exact pieces. 01
// BB reads as 443.
std::uint16_t read16(std::span<const std::uint8_t> at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t read32(std::span<const std::uint8_t> at) {
    // The bytes are widened to unsigned 32 bits first, since shifting a promoted int by 24 could
    // reach its sign bit.
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

// Rounds up to a multiple of four: 0 stays 0, 5 becomes 8 and 8 stays 8.
std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// The cookie and the transaction id: what an XORed address is masked with.
std::array<std::uint8_t, 16> xor_mask(const TransactionId& id) {
    std::array<std::uint8_t, 16> mask{};
    // Highest byte first, so the mask starts with 21 12 A4 42.
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    return mask;
}

// The value of MAPPED-ADDRESS or XOR-MAPPED-ADDRESS: a reserved byte, the family, the port
// and four or sixteen address bytes.
Result<Address> read_address(std::uint16_t type, std::span<const std::uint8_t> value, const TransactionId& id) {
    const bool xored = type == kXorMappedAddress;
    const std::uint8_t family = value.size() >= 2 ? value[1] : 0;
    // 1 + 1 + 2 + 4 = 8 bytes for IPv4 and 1 + 1 + 2 + 16 = 20 for IPv6. A value too short to hold
    // a family counts as family 0, gets 0 here and is rejected, so the fixed offsets below are in
    // range.
    const std::size_t expected = family == kFamilyV4 ? 8 : family == kFamilyV6 ? 20 : 0;
    if (expected == 0 || value.size() != expected)
        return fail(ErrorKind::InvalidData,
                    fmt::format("malformed STUN address attribute 0x{:04x}: family {}, {} bytes", type, family,
                                value.size()));
    const auto mask = xor_mask(id);
    std::uint16_t port = read16(value.subspan(2, 2));
    // The port is masked with the upper half of the cookie, 0x2112: 0x20A9 on the wire is 0x01BB,
    // port 443.
    if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    if (family == kFamilyV4) {
        std::uint32_t v4 = read32(value.subspan(4, 4));
        if (xored) v4 ^= kMagicCookie;
        return Address(ip::address_v4(v4), port);
    }
    ip::address_v6::bytes_type v6{};
    // The mask's first four bytes are the cookie and the other twelve the transaction id, so a
    // wrong id yields a wrong IPv6 address and not an error.
    for (std::size_t i = 0; i < v6.size(); ++i) v6[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xored ? mask[i] : 0));
    return Address(ip::address_v6(v6), port);
}

}  // namespace

TransactionId new_transaction_id() {
    // A function-local static runs the initialization once, before the first draw, even with
    // several threads calling.
    [[maybe_unused]] static const int once = sodium_init();
    TransactionId id{};
    randombytes_buf(id.data(), id.size());
    return id;
}

std::vector<std::uint8_t> binding_request(const TransactionId& id, std::string_view software) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + kAttributeHeader + padded(software.size()));
    put16(out, kBindingRequest);
    // Counts what follows the 20-byte header, padding included, while the attribute's own length
    // below leaves the padding out. A 5-byte software name gives 4 + 8 = 12 here, 5 there, and 32
    // bytes in total.
    put16(out, static_cast<std::uint16_t>(kAttributeHeader + padded(software.size())));
    put32(out, kMagicCookie);
    out.insert(out.end(), id.begin(), id.end());
    put16(out, kSoftware);
    put16(out, static_cast<std::uint16_t>(software.size()));
    out.insert(out.end(), software.begin(), software.end());
    // Appends the zero padding, up to three bytes.
    out.resize(kHeaderSize + kAttributeHeader + padded(software.size()), 0);
    return out;
}

Result<Answer> decode(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kHeaderSize)
        return fail(ErrorKind::InvalidData, fmt::format("STUN message too short: {} bytes", datagram.size()));
    Answer answer;
    answer.type = read16(datagram.subspan(0, 2));
    // The top two bits of a STUN message type are zero, so other traffic on the same socket can be
    // told apart here.
    if ((answer.type & 0xC000) != 0)
        return fail(ErrorKind::InvalidData, fmt::format("not a STUN message: type 0x{:04x}", answer.type));
    const std::size_t length = read16(datagram.subspan(2, 2));
    if (read32(datagram.subspan(4, 4)) != kMagicCookie)
        return fail(ErrorKind::InvalidData, "STUN message without the magic cookie");
    // The size must match exactly: both a cut-off datagram and one with trailing bytes are
    // refused. Padded attributes make a valid length a multiple of four.
    if (length % 4 != 0 || kHeaderSize + length != datagram.size())
        return fail(ErrorKind::InvalidData, fmt::format("STUN message length {} does not match the {} bytes received",
                                                        length, datagram.size()));
    std::copy_n(datagram.begin() + 8, answer.transaction_id.size(), answer.transaction_id.begin());

    auto rest = datagram.subspan(kHeaderSize);
    while (!rest.empty()) {
        if (rest.size() < kAttributeHeader) return fail(ErrorKind::InvalidData, "truncated STUN attribute header");
        const std::uint16_t type = read16(rest.subspan(0, 2));
        const std::size_t value_length = read16(rest.subspan(2, 2));
        // Uses the padded length, so the last attribute must bring its padding too. This test
        // keeps both subspan calls below within the message.
        if (kAttributeHeader + padded(value_length) > rest.size())
            return fail(ErrorKind::InvalidData,
                        fmt::format("STUN attribute 0x{:04x} of {} bytes runs past the end of the message", type,
                                    value_length));
        const auto value = rest.subspan(kAttributeHeader, value_length);
        std::optional<Address>* slot = type == kXorMappedAddress ? &answer.xor_mapped
                                       : type == kMappedAddress  ? &answer.mapped
                                                                 : nullptr;
        if (slot != nullptr) {
            auto address = read_address(type, value, answer.transaction_id);
            // One malformed address fails the whole message, even if a good one was read before
            // it.
            if (!address) return fail(address.error());
            // A repeated attribute is still parsed, but the first address of each kind is kept.
            if (!*slot) *slot = *address;
        }
        // Advances by at least the four header bytes, even for an empty value, so the loop ends.
        rest = rest.subspan(kAttributeHeader + padded(value_length));
    }
    return answer;
}

}  // namespace zelq_common::stun
