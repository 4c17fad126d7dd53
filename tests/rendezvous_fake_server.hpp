#pragma once

// A fake rendezvous server on loopback: it offers the signed key exchange as a script says
// (or something else first), keys itself as the responder with libsodium, and answers the
// client's first sealed message.

#include <sodium.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"

namespace common::testing {

using Bytes = std::vector<std::uint8_t>;

std::string base64(const Bytes& bytes);

// The rendezvous server's long-term signing key and its box key pair of one connection.
struct ServerKeys {
    Bytes sign_public = Bytes(crypto_sign_PUBLICKEYBYTES);
    Bytes sign_secret = Bytes(crypto_sign_SECRETKEYBYTES);
    Bytes box_public = Bytes(crypto_box_PUBLICKEYBYTES);
    Bytes box_secret = Bytes(crypto_box_SECRETKEYBYTES);

    ServerKeys();
    std::string key_text() const { return base64(sign_public); }
    Bytes sign(const Bytes& content) const;
};

// The parameters' encoded form: the kind tag, field 1 the key, field 2 the version.
Bytes params_blob(const Bytes& public_key, std::uint32_t version);

enum class First { Offer, ServerList, NotAnEnvelope, Close, Silent, Nothing };
enum class Params { None, Matching, OtherVersion, OtherKey, Unsigned, Untagged };

// The reply to the client's first sealed message; none keeps the server silent.
using Answer = std::function<std::optional<Bytes>(std::span<const std::uint8_t> message)>;

// "pong " followed by the message.
std::optional<Bytes> pong(std::span<const std::uint8_t> message);

// What the fake server does: its first message and, for an offer, how it is made.
struct Script {
    First first = First::Offer;
    std::uint32_t version = 1;
    std::size_t key_count = 1;
    std::size_t box_key_length = 32;
    bool top_bit = false;
    bool zero_box_key = false;  // a point of small order
    bool forge_signature = false;
    Params params = Params::None;
    Answer answer = pong;
};

// What the fake server saw of the client's answer.
struct Observed {
    std::mutex lock;
    std::vector<std::size_t> reply_key_sizes;
    std::optional<std::uint32_t> reply_version;
    bool reply_has_params = false;
    std::string opened;  // the client's first sealed message as the server opened it
    std::vector<Bytes> clear_frames;  // what came in the clear when no exchange was offered
};

zelq_common::rendezvous::RendezvousEnvelope offer_envelope(const ServerKeys& keys, const Script& script);

struct FakeServer {
    ServerKeys keys;
    Script script;
    std::shared_ptr<Observed> observed = std::make_shared<Observed>();
    std::unique_ptr<zelq_common::testing::LoopbackServer> server;

    explicit FakeServer(Script s);
};

}  // namespace common::testing
