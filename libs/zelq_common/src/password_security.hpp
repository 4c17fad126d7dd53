#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelq_common::password_security {

inline constexpr std::string_view kLogTarget = "zelq_common::password_security";

// Standard, padded Base64.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: standard alphabet, padding required, nothing else; none on any deviation.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Seals (encrypt true) or opens (encrypt false) bytes with the key derived from the device key
// material; none on failure. Sealed bytes: 0x01, a 24-byte random nonce, then the secret box.
std::optional<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> data, bool encrypt);

// "00" followed by Base64 of more than 15 bytes.
bool looks_sealed(std::string_view text);

// The sealed text of `text`; "" for an empty text or one of more than `limit` characters; the
// text itself when it already looks sealed or sealing fails.
std::string encrypt_str_or_original(std::string_view text, std::size_t limit);

struct Decrypted {
    std::string text;
    bool decrypted = false;
    // The text did not look sealed, so the record holding it should be stored again.
    bool should_store = false;
};
Decrypted decrypt_str_or_original(std::string_view text);

// The text to store for `plain` given the sealed text stored now: the stored text itself when
// it still opens to `plain`, so an unchanged secret keeps its nonce.
std::string encrypt_unless_unchanged(std::string_view plain, std::string_view stored);

// ---------------------------------------------------------------------------------------
// Temporary password

std::string generate_temporary_password();
std::string temporary_password();
void update_temporary_password();

}  // namespace zelq_common::password_security
