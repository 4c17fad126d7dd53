#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::verifier {

// TLS SignatureScheme code points.
enum class SignatureScheme : std::uint16_t {
    RsaPkcs1Sha1 = 0x0201,
    EcdsaSha1 = 0x0203,
    RsaPkcs1Sha256 = 0x0401,
    EcdsaSecp256r1Sha256 = 0x0403,
    RsaPkcs1Sha384 = 0x0501,
    EcdsaSecp384r1Sha384 = 0x0503,
    RsaPkcs1Sha512 = 0x0601,
    EcdsaSecp521r1Sha512 = 0x0603,
    RsaPssRsaeSha256 = 0x0804,
    RsaPssRsaeSha384 = 0x0805,
    RsaPssRsaeSha512 = 0x0806,
    Ed25519 = 0x0807,
    Ed448 = 0x0808,
};

// The server certificate verifier that accepts everything: the accepting configuration
// of the portable TLS, for users who allow invalid certificates.
struct NoVerifier {
    static constexpr std::string_view name() { return "NoVerifier"; }
    // The schemes it offers the server, in this order.
    static std::span<const SignatureScheme> supported_verify_schemes();
    static constexpr bool requires_raw_public_keys() { return false; }
    static constexpr std::span<const std::string_view> root_hint_subjects() { return {}; }

    // Every check passes without looking at anything.
    static constexpr bool verify_server_cert() { return true; }
    static constexpr bool verify_tls12_signature() { return true; }
    static constexpr bool verify_tls13_signature() { return true; }

    // Makes `context` accept any server certificate and offer the schemes above.
    static Result<void> install(boost::asio::ssl::context& context);
};

// A client configuration of the portable TLS. The server name is checked per connection
// (tls::Connector) unless the configuration accepts invalid certificates.
struct ClientConfig {
    std::shared_ptr<boost::asio::ssl::context> context;
    bool accepts_invalid = false;
};

// The text of OpenSSL's oldest queued error after `what` (the queue is emptied).
std::string take_openssl_error(std::string_view what);

// A new configuration on every call. With `accept_invalid` it carries NoVerifier and no
// roots; otherwise it verifies against the web root store and the system's trusted roots.
Result<ClientConfig> client_config(bool accept_invalid);

}  // namespace zelq_common::verifier
