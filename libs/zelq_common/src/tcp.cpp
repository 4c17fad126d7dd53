#include "libs/zelq_common/src/tcp.hpp"

#include <string_view>
#include <utility>

#include <sys/socket.h>

#include <sodium.h>

#include "libs/zelq_common/src/byte_stream.hpp"

namespace zelq_common::tcp {

namespace {

constexpr std::string_view kDirectionLabel = QV_KEX_DIRECTION_LABEL;
static_assert(kDirectionLabel.size() == 8, "QV_KEX_DIRECTION_LABEL must be 8 bytes");
static_assert(crypto_secretbox_MACBYTES == kSealOverhead);
static_assert(crypto_secretbox_KEYBYTES == SessionKey::size());

void ensure_sodium() {
    [[maybe_unused]] static const int once = sodium_init();
}

// libsodium wants a valid pointer even for an empty message.
const std::uint8_t* nonnull(const std::uint8_t* p) {
    static const std::uint8_t empty = 0;
    return p != nullptr ? p : &empty;
}

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Wipes the hash state (it holds the keyed block) when the derivation leaves.
struct HashState {
    crypto_generichash_state state;
    ~HashState() { sodium_memzero(&state, sizeof state); }
};

}  // namespace

EncryptState::EncryptState(SessionKey send_key, std::optional<SessionKey> recv_key)
    : send_key_(std::move(send_key)), recv_key_(std::move(recv_key)) {}

EncryptState EncryptState::from_session_key(SessionKey& session_key) {
    return EncryptState(std::move(session_key), std::nullopt);
}

std::array<std::uint8_t, 24> nonce_for(std::uint64_t seq) {
    std::array<std::uint8_t, 24> nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return nonce;
}

bytes_codec::BytesMut EncryptState::seal(std::span<const std::uint8_t> plaintext) {
    ensure_sodium();
    ++send_seq_;
    const auto nonce = nonce_for(send_seq_);
    bytes_codec::BytesMut sealed(plaintext.size() + kSealOverhead);
    crypto_secretbox_easy(sealed.spare().data(), nonnull(plaintext.data()), plaintext.size(), nonce.data(),
                          send_key_.data());
    sealed.commit(plaintext.size() + kSealOverhead);
    return sealed;
}

Result<void> EncryptState::open(bytes_codec::BytesMut& buffer) {
    ensure_sodium();
    ++recv_seq_;
    const auto nonce = nonce_for(recv_seq_);
    const SessionKey& key = recv_key_ ? *recv_key_ : send_key_;
    if (buffer.size() < kSealOverhead ||
        crypto_secretbox_open_easy(buffer.data(), buffer.data(), buffer.size(), nonce.data(), key.data()) != 0)
        return fail(Error::other("decryption error"));
    buffer.truncate(buffer.size() - kSealOverhead);
    return {};
}

Result<SessionKey> derive_direction_key(const SessionKey& session_key, std::uint8_t direction,
                                        const KeyExchangeTranscript& transcript) {
    if (transcript.initiator_public_key.size() != 32 || transcript.responder_public_key.size() != 32)
        return fail(Error::invalid_input("key exchange transcript has a public key of the wrong length"));
    ensure_sodium();
    const auto announced = le32(transcript.announced_version);
    const auto version = le32(transcript.version);
    const auto* label = reinterpret_cast<const unsigned char*>(kDirectionLabel.data());
    HashState hash;
    SessionKey key;
    const bool ok =
        crypto_generichash_init(&hash.state, session_key.data(), session_key.size(), key.size()) == 0 &&
        crypto_generichash_update(&hash.state, label, kDirectionLabel.size()) == 0 &&
        crypto_generichash_update(&hash.state, &direction, 1) == 0 &&
        crypto_generichash_update(&hash.state, announced.data(), announced.size()) == 0 &&
        crypto_generichash_update(&hash.state, version.data(), version.size()) == 0 &&
        crypto_generichash_update(&hash.state, transcript.initiator_public_key.data(), 32) == 0 &&
        crypto_generichash_update(&hash.state, transcript.responder_public_key.data(), 32) == 0 &&
        crypto_generichash_final(&hash.state, key.data(), key.size()) == 0;
    if (!ok) return fail(Error::other("key derivation failed"));
    return key;
}

Result<EncryptState> derive_direction_keys(SessionKey& session_key, bool initiator,
                                           const KeyExchangeTranscript& transcript) {
    struct WipeOnExit {
        SessionKey& key;
        ~WipeOnExit() { key.wipe(); }
    } wipe{session_key};
    auto to_responder = derive_direction_key(session_key, 1, transcript);
    if (!to_responder) return fail(std::move(to_responder.error()));
    // A failure here drops (and so wipes) the first key.
    auto to_initiator = derive_direction_key(session_key, 2, transcript);
    if (!to_initiator) return fail(std::move(to_initiator.error()));
    if (initiator) return EncryptState(std::move(*to_responder), std::move(*to_initiator));
    return EncryptState(std::move(*to_initiator), std::move(*to_responder));
}

Result<boost::asio::ip::tcp::socket> new_socket(const boost::asio::any_io_executor& executor,
                                                const boost::asio::ip::tcp::endpoint& local) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(local.protocol(), ec);
    if (ec) return fail(byte_stream::io_error(ec));
    socket.non_blocking(true, ec);
    if (ec) return fail(byte_stream::io_error(ec));
    // Failures of the two reuse options do not matter: the bind below says what counts.
    socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    socket.bind(local, ec);
    if (ec) return fail(byte_stream::io_error(ec));
    return socket;
}

}  // namespace zelq_common::tcp
