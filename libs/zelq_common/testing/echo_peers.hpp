#pragma once

#include <optional>

#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"

namespace zelq_common::testing {

// The far side of a key exchange: the session key and the transcript that the connecting
// side installs with Stream::set_key (initiator). The peer keys itself as the responder.
struct ResponderKey {
    tcp::SessionKey key;
    tcp::KeyExchangeTranscript transcript;
};

tcp::EncryptState responder_state(const ResponderKey& key);

// A session key and a version-1 transcript for tests.
ResponderKey test_key(std::uint32_t version);

// Echoes every framed message; with a key it opens each one and seals the reply.
LoopbackServer::Handler framed_echo(std::optional<ResponderKey> key = std::nullopt);

// A WebSocket server that echoes every message as a binary one (opened and sealed again
// with a key).
LoopbackServer::Handler websocket_echo(std::optional<ResponderKey> key = std::nullopt);

// A WebSocket server that completes the handshake and then never reads.
LoopbackServer::Handler websocket_never_reads();

}  // namespace zelq_common::testing
