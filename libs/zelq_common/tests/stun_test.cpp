// The STUN Binding codec against messages built from the wire layout by hand.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/stun.hpp"
#include "libs/zelq_common/testing/stun_peers.hpp"

namespace zelq_common::stun {
namespace {

namespace ip = boost::asio::ip;
using testing::StunBytes;
using testing::stun_address_value;
using testing::stun_attribute;
using testing::stun_message;

// Twelve different values, so a shifted or reversed copy of the id shows up.
const TransactionId kId{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};

// make_address throws on text that is not an address, so a typo in a test fails at once.
Address address(const char* ip, std::uint16_t port) { return Address(ip::make_address(ip), port); }

// Keeps the order given, which matters where a case depends on which attribute comes first.
StunBytes concat(std::initializer_list<StunBytes> parts) {
    StunBytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(StunCodec, BindingRequestCarriesCookieIdAndPaddedSoftware) {
    const auto request = binding_request(kId, "abcde");
    // 20 header bytes, a 4-byte attribute header and "abcde" padded to 8.
    ASSERT_EQ(request.size(), 32u);
    // The first two bytes are the message type in network byte order, 0x0001 for a Binding
    // request.
    EXPECT_EQ(request[0], 0x00);
    EXPECT_EQ(request[1], 0x01);
    EXPECT_EQ(request[2], 0x00);
    EXPECT_EQ(request[3], 12);  // the attributes' length
    // The fixed magic cookie follows the length, and the 12-byte transaction id comes right after
    // it.
    EXPECT_EQ(StunBytes(request.begin() + 4, request.begin() + 8), (StunBytes{0x21, 0x12, 0xA4, 0x42}));
    EXPECT_EQ(StunBytes(request.begin() + 8, request.begin() + 20), StunBytes(kId.begin(), kId.end()));
    // The attribute's length field says 5, the unpadded size, while three zero bytes fill it up to
    // a multiple of 4.
    EXPECT_EQ(StunBytes(request.begin() + 20, request.end()),
              (StunBytes{0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    EXPECT_NE(new_transaction_id(), new_transaction_id());
}

TEST(StunCodec, ReadsTheReportedAddress) {
    struct Case {
        const char* name;
        StunBytes attributes;
        // Empty when the message decodes but reports no address, which is not an error.
        std::optional<Address> reported;
    };
    const Address v6 = address("2001:db8::1234:5678", 40001);
    const Address v4 = address("203.0.113.7", 5678);
    // Differs from the other two in both address and port, so picking the wrong attribute cannot
    // pass.
    const Address other = address("2001:db8::99", 1);
    // For IPv6 the mask is the cookie followed by the transaction id, so the value decodes only
    // with the id of the same message.
    const auto xor_v6 = stun_attribute(kXorMappedAddress, stun_address_value(v6, kId, true));
    const auto xor_v4 = stun_attribute(kXorMappedAddress, stun_address_value(v4, kId, true));
    const auto plain_other = stun_attribute(kMappedAddress, stun_address_value(other, kId, false));
    // Three bytes take one byte of padding, so an address behind this attribute is found only if
    // the decoder skips the padding as well.
    const auto software = stun_attribute(kSoftware, StunBytes{'x', 'y', 'z'});
    const Case cases[] = {
        {"XOR-MAPPED IPv6", xor_v6, v6},
        {"XOR-MAPPED IPv4", xor_v4, v4},
        {"MAPPED only", plain_other, other},
        {"XOR-MAPPED wins over an earlier MAPPED", concat({plain_other, software, xor_v6}), v6},
        {"the first XOR-MAPPED counts", concat({xor_v6, xor_v4}), v6},
        {"unknown attributes are skipped", concat({software, stun_attribute(0x802b, StunBytes(20, 7)), xor_v4}), v4},
        {"no address attribute", software, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = decode(stun_message(kBindingSuccess, kId, c.attributes));
        // The error text is evaluated only when the assertion fails, so a successful answer is
        // never asked for its error.
        ASSERT_TRUE(answer.has_value()) << answer.error().text();
        EXPECT_EQ(answer->type, kBindingSuccess);
        EXPECT_EQ(answer->transaction_id, kId);
        EXPECT_EQ(answer->reported(), c.reported);
    }
}

TEST(StunCodec, RefusesMalformedMessages) {
    // 44 bytes in all: a 20-byte header, a 4-byte attribute header and a 20-byte IPv6 value. The
    // offsets patched below follow from that: 3 is the low byte of the message length, 5 lies in
    // the cookie, 23 is the low byte of the attribute length and 25 is the address family.
    const auto good = stun_message(kBindingSuccess, kId,
                                   stun_attribute(kXorMappedAddress, stun_address_value(address("::1", 1), kId, true)));
    auto with = [&](std::size_t at, std::uint8_t value) {
        // Works on a copy, so each case differs from the valid message in one byte only.
        StunBytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        const char* name;
        StunBytes bytes;
        const char* error;
    };
    // The numbers in the texts come from the layout. Cutting 4 bytes leaves 40 while the header
    // still announces 24 after its own 20. An attribute claiming 24 bytes has only 20 left. A
    // one-byte value is reported as 1 byte, not as its padded size, and a value too short to hold
    // a family is reported as family 0.
    const Case cases[] = {
        {"empty", {}, "STUN message too short: 0 bytes"},
        {"short header", StunBytes(good.begin(), good.begin() + 19), "STUN message too short: 19 bytes"},
        {"wrong cookie", with(5, 0x13), "STUN message without the magic cookie"},
        {"not STUN (top bits)", with(0, 0x41), "not a STUN message: type 0x4101"},
        {"truncated datagram", StunBytes(good.begin(), good.end() - 4),
         "STUN message length 24 does not match the 40 bytes received"},
        {"length not a multiple of 4", with(3, 23), "STUN message length 23 does not match the 44 bytes received"},
        {"attribute past the end", with(23, 24), "STUN attribute 0x0020 of 24 bytes runs past the end of the message"},
        {"empty address after an empty attribute",
         stun_message(kBindingSuccess, kId, StunBytes{0x80, 0x22, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00}),
         "malformed STUN address attribute 0x0020: family 0, 0 bytes"},
        {"address of the wrong family", with(25, 0x03), "malformed STUN address attribute 0x0020: family 3, 20 bytes"},
        {"IPv6 family with IPv4 length",
         stun_message(kBindingSuccess, kId, stun_attribute(kMappedAddress, StunBytes{0, 2, 0, 1, 1, 2, 3, 4})),
         "malformed STUN address attribute 0x0001: family 2, 8 bytes"},
        {"address value cut short", stun_message(kBindingSuccess, kId, stun_attribute(kMappedAddress, StunBytes{0})),
         "malformed STUN address attribute 0x0001: family 0, 1 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = decode(c.bytes);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind(), ErrorKind::InvalidData);
        // Comparing the whole text shows that the intended check refused the message, since every
        // case shares the same error kind.
        EXPECT_EQ(answer.error().text(), c.error);
    }
}

}  // namespace
}  // namespace zelq_common::stun
