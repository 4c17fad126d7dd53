// Fuzzes the loading of the configuration records from their TOML files, through the
// records' own load and store only. The first byte picks the record, the rest is the file.
// Loading never fails (a bad file gives the default record); a loaded record, with its
// sealed fields opened as the service keeps them in memory, stores and loads back to itself,
// and storing it again rewrites the same record (unchanged secrets keep their seals).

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

// What a store and a load must keep: everything but the seals' nonces. An id longer than
// the sealing limit is stored as the empty text that sealing gives for it.
bool kept(const config::Config& a, const config::Config& b) {
    const bool id_kept = a.id == b.id || (zelq_common::text::char_count(a.id) > 128 && b.id.empty());
    return id_kept && a.salt == b.salt && a.key_pair == b.key_pair && a.key_confirmed == b.key_confirmed &&
           a.keys_confirmed == b.keys_confirmed;
}
bool kept(const config::Config2& a, const config::Config2& b) { return a == b; }
bool kept(const config::LocalConfig& a, const config::LocalConfig& b) { return a == b; }

template <class R>
void check(std::string_view suffix, std::string_view file) {
    write_file(config::file_path(suffix), file);
    const R first = in_memory(R::load());
    first.store();
    const R stored = R::load();
    const R second = in_memory(stored);
    if (!kept(first, second)) std::abort();
    second.store();
    if (!(R::load() == stored)) std::abort();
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
