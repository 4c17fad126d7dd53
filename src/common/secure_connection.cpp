/*
 * Secures a rendezvous connection from the side that receives the server's signed key offer. The
 * offer is checked against the trusted Ed25519 key, a fresh session key is sealed to the box key
 * it contains, and the reply carries the sealed key back. Only after that reply has been sent is
 * the session key handed to the stream, since the reply itself must travel before encryption
 * starts. Session keys that are not handed over are wiped on the failure paths.
 */
#include "src/common/secure_connection.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <sodium.h>

#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/src/secret.hpp"

namespace common {

namespace {

namespace rendezvous = zelq_common::rendezvous;
using zelq_common::Error;
using zelq_common::fail;
using zelq_common::stream::Stream;
using BoxKey = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kLogTarget = "libquorvane::common";

// The static makes sodium_init run once, however many threads call this. It has to precede the
// other libsodium calls, so both public entry points that use the library begin with it; the
// helpers rely on that.
void ensure_sodium() {
    [[maybe_unused]] static const int once = sodium_init();
}

// The 32-byte key of a standard, padded Base64 text; nothing for any other text.
std::optional<std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES>> decode_server_key(std::string_view text) {
    const auto decoded = zelq_common::password_security::base64_decode(text);
    // The length is checked before the copy, which would otherwise overrun or only partly fill the
    // fixed array.
    if (!decoded || decoded->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return key;
}

// The content of an Ed25519 signed message (signature first), or nothing when it does not verify.
std::optional<std::vector<std::uint8_t>> open_signed(const std::vector<std::uint8_t>& signed_message,
                                                     std::span<const std::uint8_t, crypto_sign_PUBLICKEYBYTES> key) {
    // Also protects the subtraction below: a 63-byte message would wrap around to an enormous
    // size. Exactly 64 bytes is allowed and means a signature over empty content.
    if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
    std::vector<std::uint8_t> content(signed_message.size() - crypto_sign_BYTES);
    unsigned long long length = 0;
    if (crypto_sign_open(content.data(), &length, signed_message.data(), signed_message.size(), key.data()) != 0) {
        return std::nullopt;
    }
    content.resize(static_cast<std::size_t>(length));
    return content;
}

// The server's box key from its offer, once its signature, and the signed parameters where
// they are required, check out against the trusted key.
Result<BoxKey> verify_offer(const rendezvous::KeyExchangeMessage& offer,
                            std::span<const std::uint8_t, crypto_sign_PUBLICKEYBYTES> key) {
    // Exactly one key is expected in an offer, while the reply built in answer_key_exchange
    // carries two.
    if (offer.keys().size() != 1) return fail(Error::invalid_data("Handshake failed: invalid key exchange message"));
    const auto content = open_signed(offer.keys().front(), key);
    if (!content) return fail(Error::invalid_data("Signature mismatch in key exchange"));
    if (content->size() != BoxKey{}.size()) return fail(Error::invalid_data("Wrong their public length in key exchange"));
    BoxKey box_key{};
    std::copy(content->begin(), content->end(), box_key.begin());

    // The server flags with the key's otherwise unused top bit that it signs its parameters.
    if ((box_key[31] & 0x80) == 0 && offer.signed_params().empty()) return box_key;
    // Reached when the flag is set or when parameters were sent without it, so parameters that are
    // present are always checked. If the flag is set but they are empty, open_signed yields
    // nothing.
    auto params = zelq_common::stream::parse_key_exchange_params(open_signed(offer.signed_params(), key));
    if (!params) return fail(Error::invalid_data("Missing or invalid signed key exchange parameters"));
    // The sizes are compared first so that std::equal cannot read past a shorter key. The offer's
    // version field lies outside the signature over the key; comparing it with the signed copy is
    // what exposes a changed version.
    if (params->public_key.size() != box_key.size() ||
        !std::equal(box_key.begin(), box_key.end(), params->public_key.begin()) ||
        params->version != offer.version()) {
        return fail(Error::invalid_data("Key exchange version or public key does not match its signature"));
    }
    return box_key;
}

// The stream's next message; a read error counts as an ended stream.
Task<std::optional<zelq_common::bytes_codec::BytesMut>> next_or_none(Stream& stream) {
    // There are two layers here: the outer one is empty at the end of the stream, the inner one
    // holds a message or a read error.
    auto next = co_await stream.next();
    if (!next || !*next) co_return std::nullopt;
    co_return std::move(**next);
}

}  // namespace

// The key text comes from this process's own options when `local` is set, otherwise from the map
// that `ask_user_side` returns. A missing or empty entry falls back to the built-in key.
Task<std::string> server_key(bool local, UserOptionsQuery ask_user_side) {
    std::string key;
    if (local) {
        key = zelq_common::config::get_option("key");
    } else {
        const zelq_common::config::StringMap options = co_await ask_user_side();
        if (auto found = options.find("key"); found != options.end()) key = found->second;
    }
    co_return key.empty() ? std::string(QV_RENDEZVOUS_SERVER_KEY) : key;
}

// Makes a new key pair and a new session key on each call. The result holds the session key in the
// clear for the stream, and its sealed form and the public key for the peer.
std::optional<SealedSessionKey> seal_session_key(std::span<const std::uint8_t, 32> their_public_key) {
    ensure_sodium();
    SealedSessionKey out;
    zelq_common::SecretArray<crypto_box_SECRETKEYBYTES> own_secret_key;
    crypto_box_keypair(out.own_public_key.data(), own_secret_key.data());
    randombytes_buf(out.session_key.data(), out.session_key.size());
    // A zero nonce is safe: the sealing key pair serves this one message only.
    const std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
    // Sealing adds a 16-byte authenticator, so the 32-byte session key becomes 48 bytes.
    static_assert(std::tuple_size_v<decltype(SealedSessionKey::sealed_key)> == crypto_box_MACBYTES + 32);
    const int sealed = crypto_box_easy(out.sealed_key.data(), out.session_key.data(), out.session_key.size(),
                                       nonce.data(), their_public_key.data(), own_secret_key.data());
    // Wiped before the result is examined, so the secret key is gone on both paths.
    own_secret_key.wipe();
    // crypto_box_easy fails when the peer's public key gives no usable shared secret, for example
    // a low-order point.
    if (sealed != 0) {
        out.session_key.wipe();
        return std::nullopt;
    }
    return out;
}

namespace detail {

Task<Result<void>> answer_key_exchange(Stream& stream, SealedSessionKey& sealed, std::array<std::uint8_t, 32> their_public_key,
                                       std::uint32_t announced_version, std::uint64_t timeout_ms) {
    // Answers with the highest version known here that the server also announced: 0 stays 0, and 1
    // or 3 both give 1.
    const std::uint32_t version = announced_version != 0 ? 1 : 0;
    rendezvous::KeyExchangeMessage reply;
    // The order matters to the receiver: first the public key needed for opening, then the sealed
    // session key.
    reply.add_keys(Bytes(sealed.own_public_key.begin(), sealed.own_public_key.end()));
    reply.add_keys(Bytes(sealed.sealed_key.begin(), sealed.sealed_key.end()));
    reply.set_version(version);
    rendezvous::RendezvousEnvelope envelope;
    envelope.set_key_exchange_message(std::move(reply));

    auto send = stream.send(envelope);
    auto sent = co_await zelq_common::timeout(timeout_ms, std::move(send));
    if (!sent) {
        // The stream has not taken the key at this point, so it is wiped here.
        sealed.session_key.wipe();
        co_return fail(std::move(sent.error()));
    }
    // Records both public keys and both version numbers as this side saw them, the announced one
    // unchanged even when a lower one was chosen.
    const zelq_common::tcp::KeyExchangeTranscript transcript{
        .initiator_public_key = Bytes(sealed.own_public_key.begin(), sealed.own_public_key.end()),
        .responder_public_key = Bytes(their_public_key.begin(), their_public_key.end()),
        .announced_version = announced_version,
        .version = version,
    };
    // The stream takes the key; moving it out leaves the holder wiped whatever set_key answers.
    co_return stream.set_key(std::move(sealed.session_key), true, transcript);
}

}  // namespace detail

// True means the session key is in place. False means the stream ended or its first message was no
// key exchange, so no key was set; the caller must tell this apart from an error. `timeout_ms`
// applies to the read and to the send separately, so the whole exchange may take up to twice as
// long.
Task<Result<bool>> secure_rendezvous_connection(Stream& stream, std::string key_text, bool log_success,
                                                std::uint64_t timeout_ms) {
    ensure_sodium();
    const auto key = decode_server_key(key_text);
    if (!key) co_return fail(Error::invalid_input("Handshake failed: invalid public key from rendezvous server"));

    auto next = next_or_none(stream);
    auto frame = co_await zelq_common::timeout(timeout_ms, std::move(next));
    // A timeout is an error, unlike an ended stream, which the next line turns into false.
    if (!frame) co_return fail(std::move(frame.error()));
    if (!*frame) co_return false;
    auto envelope = rendezvous::RendezvousEnvelope::parse_from_bytes((*frame)->span());
    if (!envelope || !envelope->key_exchange_message()) co_return false;

    // A reference into `envelope`, which therefore has to stay alive until the version has been
    // read for the reply.
    const rendezvous::KeyExchangeMessage& offer = *envelope->key_exchange_message();
    const auto box_key = verify_offer(offer, *key);
    if (!box_key) co_return fail(box_key.error());

    auto sealed = seal_session_key(*box_key);
    if (!sealed) co_return fail(Error::invalid_data("Handshake failed: unusable public key in key exchange"));
    auto answered = detail::answer_key_exchange(stream, *sealed, *box_key, offer.version(), timeout_ms);
    // set_key's own verdict comes back through here too, so success is logged only once the stream
    // has accepted the key.
    if (auto done = co_await std::move(answered); !done) co_return fail(std::move(done.error()));
    if (log_success) ZLOG_INFO(kLogTarget, "Connection secured");
    co_return true;
}

}  // namespace common
