/*
 * Plays the server's part of the signed key exchange over loopback, so that a client can be run
 * against good, malformed and absent offers. The handler built in the FakeServer constructor sends
 * whatever the script puts first; for an offer it goes on to serve_answer, which opens the
 * client's reply, switches the stream to encryption and answers one message. What the client sent
 * is stored in Observed under its lock, because a test may read it while the server is still
 * running.
 */
#include "tests/rendezvous_fake_server.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "libs/zelq_common/src/tcp.hpp"

namespace common::testing {

namespace rendezvous = zelq_common::rendezvous;
namespace tcp = zelq_common::tcp;
using Socket = boost::asio::ip::tcp::socket;

std::string base64(const Bytes& bytes) {
    // The length macro counts the terminating NUL as well: 32 bytes need 44 characters, so the
    // buffer starts at 45.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

ServerKeys::ServerKeys() {
    // A repeated sodium_init returns 1, so only a negative result is a failure and several
    // ServerKeys can be made in one process.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(sign_public.data(), sign_secret.data());
    crypto_box_keypair(box_public.data(), box_secret.data());
}

// Uses libsodium's combined form: the 64-byte signature comes first and the content follows
// unchanged, so a 32-byte box key becomes 96 bytes.
Bytes ServerKeys::sign(const Bytes& content) const {
    Bytes signed_message(crypto_sign_BYTES + content.size());
    crypto_sign(signed_message.data(), nullptr, content.data(), content.size(), sign_secret.data());
    return signed_message;
}

// The parameters' encoded form: the kind tag, field 1 the key, field 2 the version.
Bytes params_blob(const Bytes& public_key, std::uint32_t version) {
    const std::string_view tag = QV_KEX_PARAMS_TAG;
    Bytes out(tag.begin(), tag.end());
    // 0x0A is field 1 with a length-delimited value. The length is written as a single byte, which
    // is a complete varint only for keys shorter than 128 bytes.
    out.push_back(0x0A);
    out.push_back(static_cast<std::uint8_t>(public_key.size()));
    out.insert(out.end(), public_key.begin(), public_key.end());
    out.push_back(0x10);
    // The version is a varint, lowest seven bits first, with the high bit set on all bytes but the
    // last: 300 becomes 0xAC 0x02.
    for (; version >= 0x80; version >>= 7) out.push_back(static_cast<std::uint8_t>(version | 0x80));
    out.push_back(static_cast<std::uint8_t>(version));
    return out;
}

std::optional<Bytes> pong(std::span<const std::uint8_t> message) {
    const std::string_view prefix = "pong ";
    Bytes out(prefix.begin(), prefix.end());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// The order of the steps decides what each script tests: changes to the box key come before
// signing, so the signature covers them, while the forged bit comes after it. The flag bit sits in
// byte 31, so top_bit needs a box_key_length of at least 32.
rendezvous::RendezvousEnvelope offer_envelope(const ServerKeys& keys, const Script& script) {
    Bytes box_key = keys.box_public;
    box_key.resize(script.box_key_length, 0x5A);
    if (script.top_bit) box_key[31] |= 0x80;
    if (script.zero_box_key) std::fill(box_key.begin(), box_key.end(), 0);
    Bytes signed_key = keys.sign(box_key);
    // Byte 3 lies inside the leading 64-byte signature, so the key behind it stays intact and the
    // signature alone is wrong.
    if (script.forge_signature) signed_key[3] ^= 0x01;

    rendezvous::KeyExchangeMessage offer;
    for (std::size_t i = 0; i < script.key_count; ++i) offer.add_keys(signed_key);
    offer.set_version(script.version);
    switch (script.params) {
        case Params::None: break;
        case Params::Matching: offer.set_signed_params(keys.sign(params_blob(box_key, script.version))); break;
        case Params::OtherVersion: offer.set_signed_params(keys.sign(params_blob(box_key, script.version + 1))); break;
        case Params::OtherKey: offer.set_signed_params(keys.sign(params_blob(Bytes(32, 0x11), script.version))); break;
        case Params::Unsigned: offer.set_signed_params(params_blob(box_key, script.version)); break;
        case Params::Untagged: {
            Bytes blob = params_blob(box_key, script.version);
            // The tag is altered before signing, so the signature still verifies and the wrong tag
            // is the only reason to refuse the parameters.
            blob[0] ^= 0x20;
            offer.set_signed_params(keys.sign(blob));
            break;
        }
    }
    rendezvous::RendezvousEnvelope envelope;
    envelope.set_key_exchange_message(std::move(offer));
    return envelope;
}

// The server side of the exchange, with libsodium: opens the sealed session key, keys itself
// as the responder from its own view of the transcript, opens one message and answers it.
namespace {

// advertised_key must equal, byte for byte, the key the client was given, flag bit included,
// because it goes into the transcript from which both sides derive their keys. An unexpected reply
// ends the coroutine without an answer.
zelq_common::runtime::Task<void> serve_answer(tcp::FramedStream& stream, const ServerKeys& keys, Bytes advertised_key,
                                              std::uint32_t announced, const Answer& respond, Observed& observed) {
    auto frame = co_await stream.next();
    if (!frame || !*frame) co_return;
    auto reply = rendezvous::RendezvousEnvelope::parse_from_bytes((*frame)->span());
    if (!reply || !reply->key_exchange_message()) co_return;
    const auto& answer = *reply->key_exchange_message();
    {
        // Recorded before the shape checks below, so a test can also see a reply that they turn
        // away. The inner scope releases the lock before the next co_await.
        std::lock_guard guard(observed.lock);
        for (const auto& key : answer.keys()) observed.reply_key_sizes.push_back(key.size());
        observed.reply_version = answer.version();
        observed.reply_has_params = !answer.signed_params().empty();
    }
    if (answer.keys().size() != 2 || answer.keys()[0].size() != 32) co_return;
    const Bytes& client_key = answer.keys()[0];
    const Bytes& sealed = answer.keys()[1];
    // The 16-byte authenticator and the 32-byte session key make 48 bytes.
    if (sealed.size() != crypto_box_MACBYTES + 32) co_return;
    std::array<std::uint8_t, 32> raw{};
    // The nonce has to be the one the client sealed with. X25519 ignores the top bit of a public
    // key, so box_secret also opens a reply sealed to the flagged form of box_public.
    const std::array<std::uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
    if (crypto_box_open_easy(raw.data(), sealed.data(), sealed.size(), zero_nonce.data(), client_key.data(),
                             keys.box_secret.data()) != 0) {
        co_return;
    }
    tcp::SessionKey session_key{std::span<const std::uint8_t, 32>(raw)};
    sodium_memzero(raw.data(), raw.size());
    // A nonzero announced version is run as version 1, but the transcript keeps both numbers:
    // announcing 7 gives 7 and 1.
    const std::uint32_t version = announced != 0 ? 1 : 0;
    const tcp::KeyExchangeTranscript transcript{client_key, advertised_key, announced, version};
    if (version == 0) {
        stream.set_encrypt(tcp::EncryptState::from_session_key(session_key));
    } else {
        auto state = tcp::derive_direction_keys(session_key, false, transcript);
        if (!state) co_return;
        stream.set_encrypt(std::move(*state));
    }

    // The encryption state has to be set before this read, since the client's next message arrives
    // sealed.
    auto message = co_await stream.next();
    if (!message || !*message) co_return;
    {
        std::lock_guard guard(observed.lock);
        observed.opened = std::string((*message)->view());
    }
    const auto answer_bytes = respond((*message)->span());
    if (answer_bytes) (void)co_await stream.send_bytes(*answer_bytes);
    (void)co_await stream.next();  // until the client goes
}

}  // namespace

// The handler captures this, so the object must stay at its address while the server exists.
// server is the last member and is therefore destroyed first, before the keys, script and
// observations that the handler uses.
FakeServer::FakeServer(Script s) : script(std::move(s)) {
        server = std::make_unique<zelq_common::testing::LoopbackServer>([this](Socket socket) -> zelq_common::runtime::Task<void> {
            boost::system::error_code ec;
            const auto local = socket.local_endpoint(ec);
            tcp::FramedStream stream(zelq_common::byte_stream::ByteStream::wrap(std::move(socket)), local);
            auto send = [&stream](const rendezvous::RendezvousEnvelope& envelope) -> zelq_common::runtime::Task<bool> {
                auto bytes = envelope.write_to_bytes();
                co_return bytes && co_await stream.send_bytes(*bytes);
            };
            switch (script.first) {
                case First::Offer: {
                    const auto offer = offer_envelope(keys, script);
                    if (!co_await send(offer)) co_return;
                    // Repeats the flag bit that offer_envelope set, so that the server's
                    // transcript holds the same key as the client's.
                    Bytes advertised = keys.box_public;
                    if (script.top_bit) advertised[31] |= 0x80;
                    co_await serve_answer(stream, keys, advertised, script.version, script.answer, *observed);
                    co_return;
                }
                // Sends no offer and waits for an answer at once; the client must already hold
                // box_public and use the script's version.
                case First::Nothing:
                    co_await serve_answer(stream, keys, keys.box_public, script.version, script.answer, *observed);
                    co_return;
                case First::ServerList: {
                    rendezvous::RendezvousEnvelope list;
                    rendezvous::ServerListUpdate update;
                    update.set_serial(9);
                    list.set_server_list_update(std::move(update));
                    rendezvous::RendezvousEnvelope probe;
                    rendezvous::NatProbeResponse response;
                    response.set_port(4242);
                    probe.set_nat_probe_response(std::move(response));
                    if (!co_await send(list) || !co_await send(probe)) co_return;
                    break;
                }
                case First::NotAnEnvelope: {
                    const Bytes garbage{0xFF, 0xFF, 0xFF};
                    if (!co_await stream.send_bytes(garbage)) co_return;
                    break;
                }
                case First::Close: co_return;
                case First::Silent: break;
            }
            // Until the client goes, keeping whatever it sends in the clear.
            for (;;) {
                auto frame = co_await stream.next();
                if (!frame || !*frame) co_return;
                // Taken after the wait and released at the end of the pass, so the lock is not
                // held while the coroutine is suspended.
                std::lock_guard guard(observed->lock);
                observed->clear_frames.emplace_back((*frame)->span().begin(), (*frame)->span().end());
            }
        });
}

}  // namespace common::testing
