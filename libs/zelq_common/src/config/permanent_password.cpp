/*
 * Hashes a password with its salt, and reads and checks the text under which such a hash is kept.
 * hash_from_storage removes two layers: open_hash_storage decodes and decrypts the outer "01"
 * text, then decode_inner_hash turns the inner "00" text into 32 bytes. is_valid_storage tries
 * that path first and then falls back to the other forms a storage may have.
 */
#include "libs/zelq_common/src/config/permanent_password.hpp"

#include <algorithm>

#include <sodium.h>

#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace zelq_common::config::permanent_password {

Hash hash(std::string_view password, std::string_view salt) {
    Hash out{};
    if (sodium_init() < 0) return out;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_hash_sha256_final(&state, out.data());
    // The state has absorbed the password bytes, so it is wiped before the stack frame is given
    // up.
    sodium_memzero(&state, sizeof state);
    return out;
}

Opened open_hash_storage(std::string_view storage) {
    // At least one character must follow the two-character prefix. If decoding or decryption
    // fails, control falls to the last return, which hands back the input with the flag false.
    if (storage.size() >= 3 && storage.starts_with("01")) {
        if (auto sealed = password_security::base64_decode(storage.substr(2))) {
            if (auto plain = password_security::symmetric_crypt(*sealed, false)) {
                Opened out{text::to_utf8_lossy({reinterpret_cast<const char*>(plain->data()), plain->size()}), true};
                sodium_memzero(plain->data(), plain->size());
                return out;
            }
        }
    }
    return {std::string(storage), false};
}

std::optional<Hash> decode_inner_hash(std::string_view inner) {
    if (inner.size() < 2 || !inner.starts_with("00")) return std::nullopt;
    auto bytes = password_security::base64_decode(inner.substr(2));
    // The length check also protects the copy below, which writes into a fixed array of 32 bytes.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Hash out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::optional<Hash> hash_from_storage(std::string_view storage) {
    if (!storage.starts_with("01")) return std::nullopt;
    const auto opened = open_hash_storage(storage);
    if (!opened.opened) return std::nullopt;
    return decode_inner_hash(opened.text);
}

bool is_valid_storage(std::string_view storage, bool has_salt) {
    if (storage.empty()) return false;
    // A hash can't be checked without the salt it was made with, so a well-formed hash storage
    // counts as valid only when a salt exists.
    if (hash_from_storage(storage)) return has_salt;
    // This must come before the fallback, which accepts whatever doesn't start with "00" and so
    // would let an opened "01" text without a hash through.
    if (storage.size() >= 2 && storage.starts_with("01") && open_hash_storage(storage).opened) {
        ZLOG_ERROR(kLogTarget, "Permanent password storage looks current but cannot be decoded as a hash");
        return false;
    }
    const auto opened = password_security::decrypt_str_or_original(storage);
    if (storage.size() == 1 || opened.decrypted || opened.should_store || !storage.starts_with("00")) return true;
    ZLOG_ERROR(kLogTarget, "Permanent password storage looks encrypted but cannot be decrypted");
    return false;
}

}  // namespace zelq_common::config::permanent_password
