/*
 * Exercises the sealing of frames and the derivation of its keys in memory, with no sockets. A
 * session key becomes an EncryptState, either directly for version 0 or through
 * derive_direction_keys and a transcript for version 1. Sealing and opening then advance separate
 * counters that supply the nonces, so two ends stay in step only while frames are opened in the
 * order they were sealed. Some results are compared with direct libsodium calls, which pins the
 * wire format and not just agreement between the two ends. Key objects are wiped once used or
 * moved from, so the tests copy a key first when they still need it.
 */
#include "libs/zelq_common/src/tcp.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

namespace zelq_common::tcp {
namespace {

using bytes_codec::BytesMut;
using Bytes = std::vector<std::uint8_t>;

// Consecutive bytes starting at the seed, wrapping at 256. Equal seeds give equal keys, so each
// end can build its own, and at most one byte is zero, so all_zero tells a live key from a wiped
// one.
SessionKey key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed + i);
    return SessionKey(std::span<const std::uint8_t, 32>(raw));
}

// Starts at three times the seed: seed 1 gives 3, 4, 5 and seed 2 gives 6, 7, 8. The default of 32
// is the length a public key must have; other lengths serve the failure cases.
Bytes bytes_of(std::uint8_t seed, std::size_t n = 32) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed * 3 + i);
    return out;
}

// Both ends must derive from an identical transcript. The two public keys differ, so swapping them
// is a real change.
KeyExchangeTranscript transcript() { return {bytes_of(1), bytes_of(2), 1, 1}; }

bool all_zero(const SessionKey& key) {
    for (auto b : key.span())
        if (b != 0) return false;
    return true;
}

// Each call uses up one send nonce of the state, so even a frame that is thrown away moves the
// sequence on.
BytesMut sealed_text(EncryptState& state, std::string_view text) {
    return state.seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Seals `text` on one side and opens it on the other.
void expect_delivered(EncryptState& from, EncryptState& to, std::string_view text) {
    // Both states advance here, so calls for one pair must follow the order in which the frames
    // would travel.
    BytesMut frame = sealed_text(from, text);
    EXPECT_EQ(frame.size(), text.size() + kSealOverhead);
    // Opening works in place: on success the frame itself shrinks to the plain text, which is why
    // the frame is compared below.
    auto opened = to.open(frame);
    ASSERT_TRUE(opened.has_value()) << text;
    EXPECT_EQ(frame.view(), text);
}

// The two ends of one key exchange of the given version, as the rendezvous client and the
// server side build them.
std::pair<EncryptState, EncryptState> ends_of(std::uint32_t version) {
    if (version == 0) {
        // Two equal keys are needed because from_session_key wipes the one it is given. In version
        // 0 one key serves both directions.
        SessionKey a = key_of(9), b = key_of(9);
        return {EncryptState::from_session_key(a), EncryptState::from_session_key(b)};
    }
    SessionKey a = key_of(9), b = key_of(9);
    // The flag names the side. The initiator's sending key has to be the responder's receiving key
    // and the other way round, so exactly one end passes true.
    auto initiator = derive_direction_keys(a, true, transcript());
    auto responder = derive_direction_keys(b, false, transcript());
    EXPECT_TRUE(initiator.has_value() && responder.has_value());
    return {std::move(*initiator), std::move(*responder)};
}

TEST(Sealing, BothEndsOpenEachOthersFramesForEachVersion) {
    for (std::uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        auto [initiator, responder] = ends_of(version);
        expect_delivered(initiator, responder, "first from the client");
        expect_delivered(responder, initiator, "first from the server");
        // An empty message still makes a frame of kSealOverhead bytes and still counts in both
        // sequences.
        expect_delivered(responder, initiator, "");
        expect_delivered(initiator, responder, "second from the client");
        // Two frames went each way, and the counters for sending and receiving move independently.
        EXPECT_EQ(initiator.send_seq(), 2u);
        EXPECT_EQ(initiator.recv_seq(), 2u);
        EXPECT_EQ(responder.send_seq(), 2u);
    }
}

TEST(Sealing, VersionZeroFirstNonceIsOneThenZeros) {
    SessionKey key = key_of(5);
    // Taken before from_session_key wipes the original; the direct libsodium calls below need the
    // key.
    const SessionKey copy = key;
    EncryptState state = EncryptState::from_session_key(key);
    EXPECT_TRUE(all_zero(key)) << "the caller's copy is taken and wiped";
    BytesMut frame = sealed_text(state, "hello");

    // The counter is raised before use, so the first nonce carries 1, not 0: byte 0 is 1 and the
    // other 23 stay zero.
    std::array<std::uint8_t, 24> nonce{};
    nonce[0] = 1;
    // sodium_init gives 0 the first time, 1 if the library was already set up, and a negative
    // value on failure.
    ASSERT_EQ(sodium_init() >= 0, true);
    std::vector<std::uint8_t> plain(frame.size() - crypto_secretbox_MACBYTES);
    ASSERT_EQ(crypto_secretbox_open_easy(plain.data(), frame.data(), frame.size(), nonce.data(), copy.data()), 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "hello");

    // The same key and the same first nonce open the peer's first message.
    std::array<std::uint8_t, 5> text{'w', 'o', 'r', 'l', 'd'};
    std::vector<std::uint8_t> box(text.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(box.data(), text.data(), text.size(), nonce.data(), copy.data());
    BytesMut incoming = BytesMut::copy_from(box);
    // The state has already sealed one frame, yet this opens with nonce 1, because receiving has
    // its own counter.
    ASSERT_TRUE(state.open(incoming).has_value());
    EXPECT_EQ(incoming.view(), "world");
}

TEST(Sealing, OutOfOrderFramesFailAndSoDoesEveryLaterOne) {
    auto [sender, receiver] = ends_of(1);
    BytesMut one = sealed_text(sender, "one");
    BytesMut two = sealed_text(sender, "two");
    BytesMut three = sealed_text(sender, "three");
    const Error decryption = Error::other("decryption error");
    // A failed open still uses up a receive number. Frame two, sealed with 2, is tried with 1;
    // three, sealed with 3, is tried with 2; one, sealed with 1, is tried with 3. None can match
    // again, and the counter ends at 3.
    auto skipped = receiver.open(two);
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error(), decryption);
    EXPECT_EQ(two.size(), 3 + kSealOverhead) << "a frame that does not open is left alone";
    EXPECT_FALSE(receiver.open(three).has_value());
    EXPECT_FALSE(receiver.open(one).has_value());
    EXPECT_EQ(receiver.recv_seq(), 3u);
}

TEST(Sealing, ShortAlteredAndForeignFramesFail) {
    // All shorter than the 16-byte authentication tag, so they must be turned down before any
    // length is reduced by it.
    for (std::size_t length : {0, 1, 15}) {
        auto [sender, receiver] = ends_of(1);
        BytesMut frame = BytesMut::copy_from(bytes_of(4, length));
        auto result = receiver.open(frame);
        ASSERT_FALSE(result.has_value()) << length;
        EXPECT_EQ(result.error(), Error::other("decryption error"));
    }
    {
        auto [sender, receiver] = ends_of(1);
        BytesMut frame = sealed_text(sender, "altered");
        // One flipped bit in the last byte is enough for the authentication to fail.
        frame.data()[frame.size() - 1] ^= 1;
        EXPECT_FALSE(receiver.open(frame).has_value());
    }
    {
        // Version 1 keys differ per direction: a side cannot open its own frames.
        auto [initiator, responder] = ends_of(1);
        BytesMut frame = sealed_text(initiator, "echo");
        EXPECT_FALSE(initiator.open(frame).has_value());
    }
}

TEST(DirectionKeys, TranscriptChangesChangeBothKeys) {
    const SessionKey session = key_of(7);
    // Derives the keys for directions 1 and 2 from the same session key, so any difference between
    // two results comes from the transcript alone.
    auto keys_for = [&](const KeyExchangeTranscript& t) {
        auto one = derive_direction_key(session, 1, t);
        auto two = derive_direction_key(session, 2, t);
        EXPECT_TRUE(one.has_value() && two.has_value());
        return std::pair{*one, *two};
    };
    const auto base = keys_for(transcript());
    // The direction number is part of the hashed input, which separates the two keys of one
    // exchange.
    EXPECT_FALSE(base.first == base.second);

    // Each variant changes one aspect of the transcript: who holds which key, the announced
    // version, or the version used.
    KeyExchangeTranscript swapped = transcript();
    std::swap(swapped.initiator_public_key, swapped.responder_public_key);
    KeyExchangeTranscript announced = transcript();
    announced.announced_version = 2;
    KeyExchangeTranscript version_zero = transcript();
    version_zero.version = 0;
    for (const auto& changed : {swapped, announced, version_zero}) {
        const auto keys = keys_for(changed);
        EXPECT_FALSE(keys.first == base.first);
        EXPECT_FALSE(keys.second == base.second);
    }
}

TEST(DirectionKeys, KeyIsKeyedBlake2bOfTheTranscript) {
    const SessionKey session = key_of(7);
    const auto t = transcript();
    // Rebuilds the hashed input by hand: label, direction byte, two version numbers, then both
    // public keys. Changing this layout would leave the two ends with different keys.
    Bytes input;
    const std::string_view label = QV_KEX_DIRECTION_LABEL;
    input.insert(input.end(), label.begin(), label.end());
    input.push_back(2);
    // The two versions, both 1, as 32-bit little-endian numbers.
    input.insert(input.end(), {1, 0, 0, 0, 1, 0, 0, 0});
    input.insert(input.end(), t.initiator_public_key.begin(), t.initiator_public_key.end());
    input.insert(input.end(), t.responder_public_key.begin(), t.responder_public_key.end());
    // 8 for the label, 1 for the direction, 8 for the versions and 2 * 32 for the keys make 81.
    ASSERT_EQ(input.size(), 81u);
    std::array<std::uint8_t, 32> expected{};
    // crypto_generichash is BLAKE2b; the session key goes in as its key, not as part of the
    // message.
    crypto_generichash(expected.data(), expected.size(), input.data(), input.size(), session.data(), session.size());
    auto key = derive_direction_key(session, 2, t);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(*key == SessionKey(std::span<const std::uint8_t, 32>(expected)));
}

TEST(DirectionKeys, WrongLengthKeysFailAndTheSessionKeyIsWipedEitherWay) {
    struct Case {
        std::size_t initiator_length;
        std::size_t responder_length;
    } cases[] = {{32, 31}, {33, 32}, {0, 32}};
    for (const auto& c : cases) {
        SessionKey session = key_of(3);
        KeyExchangeTranscript t = transcript();
        t.initiator_public_key = bytes_of(1, c.initiator_length);
        t.responder_public_key = bytes_of(2, c.responder_length);
        auto state = derive_direction_keys(session, true, t);
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().text(), "key exchange transcript has a public key of the wrong length");
        // The session key is gone after a failure as well, so a caller cannot try again with the
        // same object.
        EXPECT_TRUE(all_zero(session));
    }
    SessionKey session = key_of(3);
    ASSERT_TRUE(derive_direction_keys(session, true, transcript()).has_value());
    EXPECT_TRUE(all_zero(session));
}

TEST(EncryptStateKeys, MovingWipesTheSource) {
    auto [initiator, responder] = ends_of(1);
    // Copied before the move, since the source's key is zero afterwards.
    const SessionKey send = initiator.send_key();
    EncryptState moved = std::move(initiator);
    EXPECT_TRUE(all_zero(initiator.send_key()));
    // The moved-from state is read on purpose. Its receiving key is still present but zeroed, not
    // reset to none.
    ASSERT_TRUE(initiator.recv_key().has_value());
    EXPECT_TRUE(all_zero(*initiator.recv_key()));
    EXPECT_TRUE(moved.send_key() == send);

    SessionKey other = key_of(1);
    EncryptState replaced = EncryptState::from_session_key(other);
    // Assigning over a state that already holds a key must replace that key and wipe the source
    // just as construction does.
    replaced = std::move(moved);
    EXPECT_TRUE(all_zero(moved.send_key()));
    expect_delivered(replaced, responder, "still works after two moves");
}

}  // namespace
}  // namespace zelq_common::tcp
