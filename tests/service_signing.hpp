#pragma once

// A signing key of the tests' own for custom.txt fixtures. The default seed gives the key
// that the test build of the service verifies with (QV_TEST_CUSTOM_CLIENT_PUBLIC_KEY).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "libs/zelq_common/src/password_security.hpp"

namespace service_testing {

class TestSigningKey {
public:
    // Seed byte i is i * 7 + `base`.
    explicit TestSigningKey(std::uint8_t base = 1) {
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + base);
        from_seed(seed);
    }
    explicit TestSigningKey(std::span<const std::uint8_t, crypto_sign_SEEDBYTES> seed) { from_seed(seed); }
    ~TestSigningKey() { sodium_memzero(secret_key_.data(), secret_key_.size()); }
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    std::string public_key() const { return zelq_common::password_security::base64_encode(public_key_); }
    std::span<const std::uint8_t> secret_key() const { return secret_key_; }

    // Base64 of the signed message (signature, then the text), as custom.txt holds it.
    std::string sign(std::string_view text) const {
        std::vector<std::uint8_t> signed_message(text.size() + crypto_sign_BYTES);
        unsigned long long length = 0;
        crypto_sign(signed_message.data(), &length, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                    secret_key_.data());
        signed_message.resize(length);
        return zelq_common::password_security::base64_encode(signed_message);
    }

private:
    void from_seed(std::span<const std::uint8_t, crypto_sign_SEEDBYTES> seed) {
        if (sodium_init() < 0) std::abort();
        crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
    }

    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

}  // namespace service_testing
