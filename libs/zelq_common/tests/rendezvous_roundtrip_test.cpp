/*
 * Tests the envelope codec against itself with random input, where the peer test uses libprotobuf.
 * One test writes random envelopes, reads them back and then surrounds the same bytes with unknown
 * fields; the other damages valid frames and looks at those that still parse. Both hand what they
 * parsed to expect_stable, which checks that writing and parsing again changes nothing. The
 * generators are seeded with constants, so a failure can be repeated, and messages print the frame
 * in hex.
 */
#include "libs/zelq_common/src/rendezvous.hpp"

#include <gtest/gtest.h>

#include <random>

#include "libs/zelq_common/tests/rendezvous_test_support.hpp"

namespace zelq_common::rendezvous {
namespace {

using testing::dump;
using testing::fill_random;
using testing::hex;
using testing::to_hex;

RendezvousEnvelope random_envelope(std::mt19937_64& rng) {
    RendezvousEnvelope envelope;
    const auto& alternatives = RendezvousEnvelope::desc().fields;
    // About one envelope in eight stays without a payload, so the empty envelope is covered as
    // well.
    if (rng() % 8 != 0) {
        const auto& f = alternatives[rng() % alternatives.size()];
        fill_random(envelope.reset_payload(static_cast<Payload>(f.number)), rng, 1);
    }
    return envelope;
}

// Unknown fields of every kind, a known number with a foreign wire type and a group.
Bytes random_unknown_fields(std::mt19937_64& rng) {
    static const Bytes kPieces[] = {hex("18 05"),          hex("1d 01 02 03 04"),    hex("09 01 02 03 04 05 06 07 08"),
                                    hex("0a 02 ff 00"),    hex("a0 01 07"),          hex("f2 01 00"),
                                    hex("0b 08 01 0c"),    hex("f8 ff ff ff 0f 00"), hex("c8 01 01")};
    Bytes out;
    for (auto count = rng() % 4; count > 0; --count) {
        const Bytes& piece = kPieces[rng() % std::size(kPieces)];
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

void mutate(Bytes& frame, std::mt19937_64& rng) {
    // Picks a position from 0 up to and including the size, so an insertion can also land behind
    // the last byte. An empty frame gives 0 and avoids nothing but the draw.
    const auto at = [&] { return frame.empty() ? 0 : rng() % (frame.size() + 1); };
    switch (rng() % 6) {
        case 0:
            // Flips exactly one bit, whereas the next case replaces a whole byte, possibly with
            // the same value.
            if (!frame.empty()) frame[rng() % frame.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (!frame.empty()) frame[rng() % frame.size()] = static_cast<std::uint8_t>(rng());
            break;
        case 2: frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at()), static_cast<std::uint8_t>(rng())); break;
        case 3:
            if (!frame.empty()) frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(rng() % frame.size()));
            break;
        // Cuts the frame to a prefix; when the position drawn equals the size, the frame stays as
        // it was.
        case 4: frame.resize(at()); break;
        default: {
            const Bytes extra = random_unknown_fields(rng);
            frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at()), extra.begin(), extra.end());
            break;
        }
    }
}

// Whatever parses writes back to bytes that parse to the same envelope, and those bytes are
// a fixed point of parse-then-write.
void expect_stable(const RendezvousEnvelope& envelope, const Bytes& from) {
    const auto bytes = envelope.write_to_bytes();
    ASSERT_TRUE(bytes);
    auto again = RendezvousEnvelope::parse_from_bytes(*bytes);
    ASSERT_TRUE(again) << again.error().text() << " after " << to_hex(from);
    EXPECT_EQ(*again, envelope) << dump(*again) << " vs " << dump(envelope) << " from " << to_hex(from);
    // The comparison is with the first rewrite and not with the input, which may hold unknown
    // fields or an order that our writer does not produce.
    EXPECT_EQ(*again->write_to_bytes(), *bytes) << to_hex(from);
}

TEST(RendezvousRoundTrip, RandomFramesKeepTheirPayload) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 3000; ++i) {
        const RendezvousEnvelope original = random_envelope(rng);
        const Bytes frame = *original.write_to_bytes();
        auto read = RendezvousEnvelope::parse_from_bytes(frame);
        ASSERT_TRUE(read) << read.error().text() << " on " << to_hex(frame);
        ASSERT_EQ(*read, original) << to_hex(frame);

        const Bytes framed = testing::concat({random_unknown_fields(rng), frame, random_unknown_fields(rng)});
        auto with_unknown = RendezvousEnvelope::parse_from_bytes(framed);
        ASSERT_TRUE(with_unknown) << with_unknown.error().text() << " on " << to_hex(framed);
        // Unknown fields before and after the frame must not change which payload is held.
        EXPECT_EQ(with_unknown->payload_case(), original.payload_case());
        expect_stable(*with_unknown, framed);
    }
}

TEST(RendezvousRoundTrip, MutatedFramesThatParseAreStable) {
    std::mt19937_64 rng(7);
    int accepted = 0;
    for (int i = 0; i < 30000; ++i) {
        Bytes frame = *random_envelope(rng).write_to_bytes();
        for (auto edits = 1 + rng() % 3; edits > 0; --edits) mutate(frame, rng);
        auto read = RendezvousEnvelope::parse_from_bytes(frame);
        // A damaged frame may be refused; the property concerns only those that the parser
        // accepts.
        if (!read) continue;
        ++accepted;
        expect_stable(*read, frame);
        // An ASSERT inside expect_stable leaves only that function, so the loop has to look for
        // the failure itself or it would go on through the remaining frames.
        if (::testing::Test::HasFailure()) return;
    }
    // The mutations must leave enough frames readable for the property to say something.
    EXPECT_GT(accepted, 3000);
}

}  // namespace
}  // namespace zelq_common::rendezvous
