/*
 * Derives a byte fingerprint of the machine from chosen device fields. The device data is gathered
 * once per process, on first demand, and then shared by field_by_name and fingerprint.
 * fingerprint_of joins the named fields, hashes the front part with SHA-512 and encrypts the last
 * bytes with AES-128 under the key set at build time. A separate map, guarded by its own mutex,
 * holds fingerprints by their field names; callers fill and query it themselves, as fingerprint
 * does neither.
 */
#include "libs/zelq_common/src/fingerprint.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "libs/platform/network_interfaces.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/system_info.hpp"
#include "libs/platform/tool.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/text.hpp"

#ifndef QV_FINGERPRINT_KEY
#error "QV_FINGERPRINT_KEY is a build setting (cmake/settings.cmake)"
#endif

namespace zelq_common::fingerprint {

namespace {

constexpr std::size_t kPaddedWidth = 16;

// Gives -1 for anything but a hexadecimal digit; both the key check at compile time and the MAC
// check rely on that.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool valid_key_text(std::string_view hex) {
    if (hex.size() != 32) return false;
    for (char c : hex)
        if (hex_digit(c) < 0) return false;
    return true;
}

constexpr std::string_view kKeyText = QV_FINGERPRINT_KEY;
// A malformed key stops the build, so parse_key can combine digits without looking for -1.
static_assert(valid_key_text(kKeyText), "QV_FINGERPRINT_KEY must be 32 hexadecimal digits");

// Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31.
constexpr Block parse_key(std::string_view hex) {
    Block key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
    return key;
}

using StringField = std::string DeviceInfo::*;
// Runs parallel to kFieldNames: the entry at an index must be the member which the name at that
// index stands for. The array takes its size from the names, but the compiler doesn't check the
// order, so change both lists together.
constexpr std::array<StringField, kFieldNames.size()> kFieldMembers = {
    &DeviceInfo::eol,       &DeviceInfo::endianness, &DeviceInfo::brand, &DeviceInfo::speed_max,
    &DeviceInfo::cores,     &DeviceInfo::physical_cores, &DeviceInfo::mem_total, &DeviceInfo::platform,
    &DeviceInfo::arch,      &DeviceInfo::id,         &DeviceInfo::addr,
};

// Lines end at a line feed; a carriage return before it belongs to the ending.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b":
    // a final line feed adds no empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// From "  interface: en0" it returns "en0", as a view into the line. A blank line has no word and
// gives none.
std::optional<std::string_view> last_word(std::string_view line) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    std::size_t start = line.size();
    while (start > 0 && !is_space(line[start - 1])) --start;
    return line.substr(start);
}

Result<std::string> tool_output(const std::string& path, const std::vector<std::string>& args) {
    auto out = platform::run_tool(path, args);
    if (!out) return fail(Error::other(out.error().text));
    if (!text::is_valid_utf8(out->standard_output))
        return fail(Error::invalid_data(fmt::format("{} output is not valid UTF-8", path)));
    return std::move(out->standard_output);
}

// Takes the first interface with a usable six-byte address, skipping other lengths and all-zero
// addresses. An empty string means that the list couldn't be read or held no such address.
std::string interface_list_address() {
    auto interfaces = platform::network_interfaces();
    if (!interfaces) return {};
    for (const auto& interface : *interfaces) {
        const auto& m = interface.link_address;
        if (m.size() != 6 || std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; })) continue;
        return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    return {};
}

// At most 16 bytes, cut at a character boundary, then spaces up to 16 characters.
std::string padded_id(std::string id) {
    if (id.size() > kPaddedWidth) {
        // The cut moves back while it would land inside a UTF-8 sequence. With 15 ASCII characters
        // and one two-byte character (17 bytes), byte 16 is a continuation byte, so the cut drops
        // to 15 and one space then fills the width.
        std::size_t cut = kPaddedWidth;
        while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
        id.resize(cut);
    }
    const auto chars = text::char_count(id);
    if (chars < kPaddedWidth) id.append(kPaddedWidth - chars, ' ');
    return id;
}

// Six bytes written as hex pairs leave 12 digits without the colons, so four zeros follow. An
// empty address becomes 16 zeros.
std::string padded_address(std::string address) {
    std::erase(address, ':');
    const auto chars = text::char_count(address);
    if (chars < kPaddedWidth) address.append(kPaddedWidth - chars, '0');
    return address;
}

std::array<std::uint8_t, SHA512_DIGEST_LENGTH> sha512(std::string_view data) {
    std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
    SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

// call_once on the flag makes sure that info is filled by one thread while others wait. The atomic
// lets a caller ask whether that has happened without starting the collection.
struct DeviceInfoCell {
    std::once_flag once;
    std::atomic<bool> collected{false};
    DeviceInfo info;
};

DeviceInfoCell& device_info_cell() {
    // Allocated once and never deleted, so the cell stays usable by code that runs during static
    // destruction.
    static auto* cell = new DeviceInfoCell();
    return *cell;
}

// The mutex guards the map: cached_fingerprint and cache_fingerprint hold it for their whole
// access.
struct FingerprintCache {
    std::mutex lock;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries;
};

FingerprintCache& fingerprint_cache() {
    static auto* cache = new FingerprintCache();
    return *cache;
}

std::string cache_key(std::span<const std::string_view> names) {
    std::string key;
    for (auto name : names) key += name;
    return key;
}

}  // namespace

// An unknown name gives none, not an empty text; fingerprint_of simply skips such a name.
std::optional<std::string> DeviceInfo::field(std::string_view name) const {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        if (kFieldNames[i] == name) return this->*kFieldMembers[i];
    return std::nullopt;
}

bool is_valid_mac(std::string_view text) {
    // Six pairs of digits and five colons make 17 characters, with the colons at indexes 2, 5, 8,
    // 11 and 14.
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? text[i] != ':' : hex_digit(text[i]) < 0) return false;
    }
    return true;
}

// Asks the route tool which interface carries the default route, then asks networksetup for the
// address of that interface. A failure at either step is returned to the caller, and
// hardware_address then turns to the interface list.
Result<std::string> default_route_mac() {
    const auto tools = platform::paths();
    auto route = tool_output(tools.route, {"-n", "get", "default"});
    if (!route) return fail(route.error());
    std::optional<std::string_view> interface;
    for (auto line : lines_of(*route)) {
        if (line.find("interface") == std::string_view::npos) continue;
        // The first line that mentions an interface decides, and its last word is taken as the
        // interface name.
        interface = last_word(line);
        break;
    }
    if (!interface) return fail(Error::not_found("interface not found"));

    auto output = tool_output(tools.networksetup, {"-getmacaddress", std::string(*interface)});
    if (!output) return fail(output.error());
    // Static, so the expression is compiled on the first call only. It searches within the output
    // because the tool may print other words around the address.
    static const std::regex kMac(
        "([0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2})",
        std::regex::ECMAScript | std::regex::icase);
    std::smatch match;
    if (!std::regex_search(*output, match, kMac)) return fail(Error::invalid_data("wrong mac format"));
    auto mac = match[1].str();
    if (!is_valid_mac(mac)) return fail(Error::invalid_data("Invalid MAC address format: " + mac));
    return mac;
}

std::string hardware_address() {
    // A missing tool or route is common (Linux has no networksetup) and not worth a log line.
    if (auto mac = default_route_mac()) return std::move(*mac);
    return interface_list_address();
}

// The line ending, byte order, platform and architecture are constants here, not values read from
// the machine. Without a CPU list, brand and speed_max stay empty and cores becomes "0"; an
// unknown physical count is written as "1".
DeviceInfo read_device_info() {
    const auto system = platform::system_info();
    const auto physical = platform::physical_cpu_count();
    DeviceInfo info;
    info.eol = "\n";
    info.endianness = "LE";
    if (!system.cpus.empty()) {
        info.brand = system.cpus.front().brand;
        info.speed_max = fmt::format("{}", system.cpus.front().frequency_mhz);
    }
    info.cores = fmt::format("{}", system.cpus.size());
    info.physical_cores = fmt::format("{}", physical.value_or(1));
    info.mem_total = fmt::format("{}", system.total_memory);
    info.platform = "macos";
    info.arch = "aarch64";
    info.id = padded_id(config::get_id());
    info.addr = padded_address(hardware_address());
    return info;
}

void collect_device_info() {
    auto& cell = device_info_cell();
    std::call_once(cell.once, [&] {
        cell.info = read_device_info();
        // Set last, with release order, so a thread that sees true through the acquire load in
        // fingerprint_cache_exists also sees the finished info.
        cell.collected.store(true, std::memory_order_release);
    });
}

std::optional<std::string> field_by_name(std::string_view name) {
    collect_device_info();
    return device_info_cell().info.field(name);
}

Block aes128_encrypt(const Block& block, const Block& key) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Block out{};
    int written = 0;
    // One block in ECB mode without padding is the bare block cipher.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, block.data(), static_cast<int>(block.size())) != 1 ||
        written != static_cast<int>(out.size()))
        std::abort();  // cannot happen with OpenSSL's built-in AES
    return out;
}

Block fingerprint_key() { return parse_key(kKeyText); }

std::vector<std::uint8_t> fingerprint_of(const DeviceInfo& info, std::span<const std::string_view> names,
                                         const Block& key) {
    // The names are joined in the order given, so the same fields in another order generally give
    // another fingerprint.
    std::string data;
    for (auto name : names)
        if (auto value = info.field(name)) data += *value;

    constexpr std::size_t kTail = 32;
    // At most the last 32 bytes become the tail. 50 bytes split into a head of 18 and a tail of
    // 32; 20 bytes leave the head empty and all go to the tail.
    const std::size_t head_size = data.size() > kTail ? data.size() - kTail : 0;
    const std::string_view head(data.data(), head_size);
    const std::string_view tail = std::string_view(data).substr(head_size);

    const auto digest = sha512(head);
    std::vector<std::uint8_t> out(digest.begin(), digest.end());
    // The output is 64 bytes of digest when there is no data, and 96 bytes otherwise: an empty
    // head is still hashed, and both blocks are encrypted even if the second is all zeros.
    if (tail.empty()) return out;

    std::array<std::uint8_t, kTail> laid{};
    if (tail.size() <= 16) {
        std::copy(tail.begin(), tail.end(), laid.begin());
    } else {
        // The last 16 bytes always fill the second block; what comes before them starts the first.
        const std::size_t front = tail.size() - 16;
        // For a tail of 20 bytes, front is 4: these go to positions 0 to 3, positions 4 to 15 stay
        // zero, and the remaining 16 bytes fill positions 16 to 31.
        std::copy_n(tail.begin(), front, laid.begin());
        std::copy(tail.end() - 16, tail.end(), laid.begin() + 16);
    }
    Block first{}, second{};
    std::copy_n(laid.begin(), 16, first.begin());
    std::copy_n(laid.begin() + 16, 16, second.begin());
    for (const auto& half : {aes128_encrypt(first, key), aes128_encrypt(second, key)})
        out.insert(out.end(), half.begin(), half.end());
    return out;
}

std::vector<std::uint8_t> fingerprint(std::span<const std::string_view> names) {
    collect_device_info();
    return fingerprint_of(device_info_cell().info, names, fingerprint_key());
}

std::optional<std::vector<std::uint8_t>> cached_fingerprint(std::span<const std::string_view> names) {
    auto& cache = fingerprint_cache();
    std::lock_guard guard(cache.lock);
    auto it = cache.entries.find(cache_key(names));
    if (it == cache.entries.end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller can use it while another thread replaces
    // the entry.
    return it->second;
}

void cache_fingerprint(std::span<const std::string_view> names, std::vector<std::uint8_t> fingerprint) {
    auto& cache = fingerprint_cache();
    std::lock_guard guard(cache.lock);
    // A second call with the same key replaces the stored bytes.
    cache.entries.insert_or_assign(cache_key(names), std::move(fingerprint));
}

// Reports whether the device data has been collected; it says nothing about entries in the
// fingerprint map, and it doesn't trigger a collection.
bool fingerprint_cache_exists() { return device_info_cell().collected.load(std::memory_order_acquire); }

}  // namespace zelq_common::fingerprint
