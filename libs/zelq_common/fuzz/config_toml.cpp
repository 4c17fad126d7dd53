// Fuzzes the loading of the configuration records from their TOML files, through the
// records' own load and store only. The first byte picks the record, the rest is the file.
// Loading never fails (a bad file gives the default record); a loaded record, with its
// sealed fields opened as the service keeps them in memory, stores and loads back to itself
// (but for secrets that sealing drops), and storing it again rewrites the same record
// (unchanged secrets keep their seals).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace config = zelq_common::config;
namespace ps = zelq_common::password_security;

namespace {

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

// The home the records live in, with a machine identifier of its own for the seals.
struct Home {
    Home() {
        auto p = platform::paths();
        p.home = dir.path();
        p.tmp = dir.join("tmp");
        p.machine_id = dir.join("machine-id");
        p.dbus_machine_id = p.machine_id;
        platform::set_paths(p);
        write_file(p.machine_id, "5c4f8a2e0b1d4e6f9a7c3d2e1f0a9b8c\n");
        std::filesystem::create_directories(config::config_dir(""));
    }
    platform::testing::TempDir dir;
};

std::string opened(const std::string& text) { return ps::decrypt_str_or_original(text).text; }

// The record as the service holds it after start-up: sealed fields open.
config::Config in_memory(config::Config c) {
    if (auto id = ps::decrypt_str_or_original(c.enc_id); id.decrypted) c.id = id.text;
    return c;
}
config::Config2 in_memory(config::Config2 c) {
    c.unlock_pin = opened(c.unlock_pin);
    if (c.socks) c.socks->password = opened(c.socks->password);
    return c;
}
config::LocalConfig in_memory(config::LocalConfig c) { return c; }

// Sealing keeps a secret only when it is plain text of at most 128 characters (one that
// already looks sealed is written as it is, a longer one as empty), or when the file
// already holds its seal.
bool survives(const std::string& secret, const std::string& stored) {
    const auto kept = ps::decrypt_str_or_original(stored);
    if (kept.decrypted && kept.text == secret) return true;
    const auto sealed = secret.starts_with("00") ? ps::base64_decode(secret.substr(2)) : std::nullopt;
    const bool looks_sealed = sealed && sealed->size() > 15;
    return !looks_sealed && zelq_common::text::char_count(secret) <= 128;
}

bool same_secret(const std::string& before, const std::string& stored, const std::string& after) {
    return after == before || !survives(before, stored);
}

// What a store and a load must keep: everything but the seals' nonces, and the secrets that
// sealing keeps.
bool kept(const config::Config& a, const config::Config& stored_a, const config::Config& b) {
    return same_secret(a.id, stored_a.enc_id, b.id) && a.salt == b.salt && a.key_pair == b.key_pair &&
           a.key_confirmed == b.key_confirmed && a.keys_confirmed == b.keys_confirmed;
}
bool kept(const config::Config2& a, const config::Config2& stored_a, const config::Config2& b) {
    if (a.socks.has_value() != b.socks.has_value()) return false;
    if (a.socks && (a.socks->proxy != b.socks->proxy || a.socks->username != b.socks->username ||
                    !same_secret(a.socks->password, stored_a.socks->password, b.socks->password)))
        return false;
    return a.rendezvous_server == b.rendezvous_server && a.nat_type == b.nat_type && a.serial == b.serial &&
           same_secret(a.unlock_pin, stored_a.unlock_pin, b.unlock_pin) &&
           a.trusted_devices == b.trusted_devices && a.options == b.options;
}
bool kept(const config::LocalConfig& a, const config::LocalConfig&, const config::LocalConfig& b) { return a == b; }

// The second store writes the record of the first again; only an id seal that does not open
// (the id it held was dropped) goes, as the id is written through it.
bool rewritten(const config::Config& stored, config::Config again) {
    if (!ps::decrypt_str_or_original(stored.enc_id).decrypted) again.enc_id = stored.enc_id;
    return again == stored;
}
template <class R>
bool rewritten(const R& stored, const R& again) {
    return again == stored;
}

template <class R>
void check(std::string_view suffix, std::string_view file) {
    write_file(config::file_path(suffix), file);
    const R loaded = R::load();
    const R first = in_memory(loaded);
    first.store();
    const R stored = R::load();
    const R second = in_memory(stored);
    if (!kept(first, loaded, second)) std::abort();
    second.store();
    if (!rewritten(stored, R::load())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every store flushes its file to disk; on a memory file system that costs nothing.
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Home home;
    if (size == 0) return 0;
    const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: check<config::Config>("", file); break;
        case 1: check<config::Config2>("2", file); break;
        case 2: check<config::LocalConfig>("_local", file); break;
    }
    return 0;
}
