/*
 * Seals short secrets into text that can be stored, opens them again, and keeps the temporary
 * password in process memory. Text enters through encrypt_str_or_original, becomes a secret box
 * under a key made from get_uuid(), and leaves as "00" plus Base64; decrypt_str_or_original walks
 * the same way back. When sealing or opening fails, both hand back the text they were given, so
 * the flags in Decrypted are what tells an opened secret from a returned input. The temporary
 * password lives in one shared cell, is created on first use and is replaced as a whole.
 */
#include "libs/zelq_common/src/password_security.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <sodium.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/secret.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace zelq_common::password_security {

namespace {

constexpr std::uint8_t kFormatVersion = 0x01;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;  // 24
constexpr std::size_t kMacSize = crypto_secretbox_MACBYTES;      // 16
constexpr std::size_t kHeaderSize = 1 + kNonceSize;
constexpr std::size_t kSealLimit = 128;

using Key = SecretArray<crypto_secretbox_KEYBYTES>;

// Cut to 32 bytes or padded with zeros.
Key key_from(std::span<const std::uint8_t> material) {
    // Only the first min(size, 32) bytes are written: 16 bytes of material fill bytes 0 to 15, and
    // the rest stay as the Key constructor left them.
    Key key;
    std::copy_n(material.begin(), std::min(material.size(), key.size()), key.data());
    return key;
}

std::optional<std::vector<std::uint8_t>> open_box(std::span<const std::uint8_t> box, const std::uint8_t* nonce,
                                                  const Key& key) {
    // A box is its 16-byte MAC plus the text, so anything shorter cannot be one and the
    // subtraction below would wrap around. Exactly 16 bytes open to an empty result.
    if (box.size() < kMacSize) return std::nullopt;
    std::vector<std::uint8_t> plain(box.size() - kMacSize);
    if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce, key.data()) != 0) {
        sodium_memzero(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

// The current form first, then the older form (one box under an all-zero nonce).
std::optional<std::vector<std::uint8_t>> open_with(std::span<const std::uint8_t> data, const Key& key) {
    // The current form needs at least 25 + 16 = 41 bytes. A box of the older form can begin with
    // 0x01 by chance, so a failed attempt here falls through instead of ending the search.
    if (data.size() >= kHeaderSize + kMacSize && data[0] == kFormatVersion) {
        if (auto plain = open_box(data.subspan(kHeaderSize), data.data() + 1, key)) return plain;
    }
    const std::array<std::uint8_t, kNonceSize> zero_nonce{};
    return open_box(data, zero_nonce.data(), key);
}

std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data) {
    const Key key = key_from(get_uuid().span());
    // For 5 bytes of text: the version at 0, the nonce at 1 to 24 and the box from 25 on, 25 + 16
    // + 5 = 46 bytes in all.
    std::vector<std::uint8_t> out(kHeaderSize + kMacSize + data.size());
    out[0] = kFormatVersion;
    randombytes_buf(out.data() + 1, kNonceSize);
    if (crypto_secretbox_easy(out.data() + kHeaderSize, data.data(), data.size(), out.data() + 1, key.data()) != 0)
        return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> data) {
    const SecretBytes material = get_uuid();
    const Key key = key_from(material.span());
    if (auto plain = open_with(data, key)) return plain;
    // The second key: the device public key, as sealing used it while no machine
    // identifier could be read.
    const auto public_key = config::detail::cached_or_stored_public_key();
    if (!public_key) return std::nullopt;
    // If the public key equals the material already tried, a second attempt would only repeat the
    // first. The empty check keeps possibly null pointers out of the comparison.
    if (public_key->size() == material.size() &&
        (material.empty() || sodium_memcmp(public_key->data(), material.data(), material.size()) == 0))
        return std::nullopt;
    const Key key2 = key_from(*public_key);
    return open_with(data, key2);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // sodium_init may be called repeatedly: it returns 1 when the library is already set up and a
    // negative value only on failure.
    if (sodium_init() < 0) return {};
    // This length counts the terminating NUL: 3 bytes give 5, cut to 4 below.
    const auto size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // the terminating NUL
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (sodium_init() < 0) return std::nullopt;
    // Room for each full group of four plus one spare group: 8 characters reserve 9 bytes and
    // decode to at most 6.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can stop at a character it does not accept and still report
    // success, so the comparison with the end of the text is what rejects trailing characters.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> data, bool encrypt) {
    if (sodium_init() < 0) return std::nullopt;
    return encrypt ? seal(data) : open(data);
}

bool looks_sealed(std::string_view text) {
    if (text.size() <= 2 || !text.starts_with("00")) return false;
    const auto decoded = base64_decode(text.substr(2));
    // Checks the shape only. No key is tried, so true does not promise that the text will open.
    return decoded && decoded->size() > 15;
}

std::string encrypt_str_or_original(std::string_view text, std::size_t limit) {
    if (text.empty()) return {};
    // Tested before the limit, so sealed text comes back unchanged even when it is longer than
    // `limit`.
    if (looks_sealed(text)) {
        ZLOG_ERROR(kLogTarget, "Duplicate encryption!");
        return std::string(text);
    }
    if (text::char_count(text) > limit) return {};
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto sealed = symmetric_crypt(bytes, true);
    if (!sealed) return std::string(text);
    return "00" + base64_encode(*sealed);
}

Decrypted decrypt_str_or_original(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > 2 && text.starts_with("00")) {
        if (auto decoded = base64_decode(text.substr(2))) {
            if (auto plain = symmetric_crypt(*decoded, false)) {
                Decrypted out{text::to_utf8_lossy({reinterpret_cast<const char*>(plain->data()), plain->size()}),
                              true, false};
                sodium_memzero(plain->data(), plain->size());
                return out;
            }
        }
    }
    // Text that looks sealed but did not open gets should_store false and is passed on as it
    // stands; ordinary text gets true.
    return {std::string(text), false, !looks_sealed(text)};
}

std::string encrypt_unless_unchanged(std::string_view plain, std::string_view stored) {
    const auto opened = decrypt_str_or_original(stored);
    // Equal text is not enough: a stored value that was never sealed must go on to be sealed,
    // hence the check of `decrypted`.
    if (opened.decrypted && opened.text == plain) return std::string(stored);
    return encrypt_str_or_original(plain, kSealLimit);
}

// ---------------------------------------------------------------------------------------
// Temporary password

namespace {

config::RwCell<std::string>& temporary_password_cell() {
    // The initialiser runs once even when threads race for it, and the cell is never deleted, so
    // it stays usable while other statics are destroyed at exit.
    static auto* cell = new config::RwCell<std::string>(generate_temporary_password());
    return *cell;
}

std::size_t temporary_password_length() {
    const auto value = config::get_option("temporary-password-length");
    // An unset option or any other value gives 6.
    if (value == "10") return 10;
    if (value == "8") return 8;
    return 6;
}

}  // namespace

std::string generate_temporary_password() {
    const auto length = temporary_password_length();
    const bool digits = config::get_option("allow-numeric-one-time-password") == "Y";
    return config::random_string(length, digits ? std::string_view("0123456789") : config::kSaltAlphabet);
}

std::string temporary_password() { return temporary_password_cell().get(); }

void update_temporary_password() {
    auto fresh = generate_temporary_password();
    temporary_password_cell().set(std::move(fresh));
}

}  // namespace zelq_common::password_security
