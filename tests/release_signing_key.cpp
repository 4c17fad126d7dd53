/*
 * Loads the Ed25519 secret key from the PEM file that QV_TEST_UPDATE_SIGNING_KEY_FILE names and
 * keeps it for the rest of the process. The accessor's first call opens the file, extracts the raw
 * seed and builds the signing key from it; later calls return the same object.
 */
#include "tests/release_signing_key.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace service_testing {

namespace {

std::unique_ptr<TestSigningKey> read_key_file(const std::string& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file) throw std::runtime_error("cannot open the release signing key " + path);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    std::size_t length = seed.size();
    // An Ed25519 secret key in raw form is its seed.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 || length != seed.size())
        throw std::runtime_error(path + " holds no Ed25519 secret key");
    auto signing_key = std::make_unique<TestSigningKey>(seed);
    // OPENSSL_cleanse wipes the buffer even though nothing reads it again, where a plain memset
    // could be optimised away.
    OPENSSL_cleanse(seed.data(), seed.size());
    return signing_key;
}

}  // namespace

const TestSigningKey& release_signing_key() {
    // If the read throws, the static stays uninitialised and the next call tries again.
    static const auto key = read_key_file(QV_TEST_UPDATE_SIGNING_KEY_FILE);
    return *key;
}

}  // namespace service_testing
