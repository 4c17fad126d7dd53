#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelq_common::config::permanent_password {

inline constexpr std::string_view kLogTarget = "zelq_common::config::permanent_password";

using Hash = std::array<std::uint8_t, 32>;

// SHA-256 of the password's bytes followed by the salt's bytes.
Hash hash(std::string_view password, std::string_view salt);

struct Opened {
    std::string text;
    bool opened = false;
};
// For a storage beginning with "01": its opened inner text; else the storage unchanged.
Opened open_hash_storage(std::string_view storage);

// The hash of a hash storage ("01" + sealed "00" + Base64 of 32 bytes); none otherwise.
std::optional<Hash> hash_from_storage(std::string_view storage);

// The 32 bytes of "00" followed by Base64 of exactly 32 bytes; none otherwise.
std::optional<Hash> decode_inner_hash(std::string_view inner);

bool is_valid_storage(std::string_view storage, bool has_salt);

}  // namespace zelq_common::config::permanent_password
