#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zelq_common/src/error.hpp"

// The device fingerprint of the update check: facts about the machine, selected and ordered
// by a list of field names, hashed and partly encrypted under the build's fingerprint key.
namespace zelq_common::fingerprint {

using Block = std::array<std::uint8_t, 16>;

// The device facts, in the order of kFieldNames.
struct DeviceInfo {
    std::string eol;
    std::string endianness;
    std::string brand;
    std::string speed_max;
    std::string cores;
    std::string physical_cores;
    std::string mem_total;
    std::string platform;
    std::string arch;
    std::string id;
    std::string addr;

    // The field of that name (exact, case-sensitive); none for any other name.
    std::optional<std::string> field(std::string_view name) const;
    bool operator==(const DeviceInfo&) const = default;
};

// Every field, in the record's order: the list the update check asks for.
inline constexpr std::array<std::string_view, 11> kFieldNames = {
    "eol", "endianness", "brand", "speed_max", "cores", "physical_cores", "mem_total", "platform", "arch", "id", "addr",
};

// 17 bytes, six groups of two hexadecimal digits joined by ":".
bool is_valid_mac(std::string_view text);

// The MAC address of the default route's interface as the route and interface tools report
// it; the error says why it could not be found.
Result<std::string> default_route_mac();

// The hardware address text: the default route's MAC, else the first six-byte, not all-zero
// link-layer address of the interface list in upper case, else "".
std::string hardware_address();

// Collects the facts now: system information, the device id (created when there is none)
// and the hardware address.
DeviceInfo read_device_info();

// Fills DEVICE_INFO once per process (later calls wait for the first and then do nothing).
void collect_device_info();
std::optional<std::string> field_by_name(std::string_view name);

// AES-128 of one block, no chaining or padding.
Block aes128_encrypt(const Block& block, const Block& key);

// The fingerprint key of the build.
Block fingerprint_key();

// The fingerprint of the named fields of `info` (unknown names skipped): SHA-512 of all but
// the last 32 bytes of their concatenation, then, unless that tail is empty, the tail laid
// into a 32-byte block and encrypted as two AES blocks under `key`. 64 or 96 bytes.
std::vector<std::uint8_t> fingerprint_of(const DeviceInfo& info, std::span<const std::string_view> names,
                                         const Block& key);

// The fingerprint of DEVICE_INFO under the build's key, collecting it first when needed.
std::vector<std::uint8_t> fingerprint(std::span<const std::string_view> names);

// FINGERPRINT_CACHE: fingerprints by their field list (names joined without separator).
std::optional<std::vector<std::uint8_t>> cached_fingerprint(std::span<const std::string_view> names);
void cache_fingerprint(std::span<const std::string_view> names, std::vector<std::uint8_t> fingerprint);
// The cache comes into being with the one-time collection of the device facts.
bool fingerprint_cache_exists();

}  // namespace zelq_common::fingerprint
