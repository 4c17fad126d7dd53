// Fuzzes the decoding of custom.txt. The first byte picks the form: most inputs are the
// JSON message, signed here with the tests' key so that they reach the routing of the
// settings; the rest are the file's text as it is, which never verifies and so must change
// nothing. For a signed object: the application name and the other top-level strings land
// where they belong (or nothing at all does, when the name is not a plain one), and the same
// document with "default-settings" and "override-settings" swapped fills the other family's
// maps the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "src/common/custom_client.hpp"
#include "tests/service_signing.hpp"

namespace config = zelq_common::config;
namespace json = zelq_common::json;

namespace {

constexpr std::string_view kDefaultName = "FuzzedApp";

// The default family's display, local and option maps, the override family's, then the
// preset map and the other top-level values.
config::SettingsMap* const kMaps[] = {
    &*config::DEFAULT_DISPLAY_SETTINGS, &*config::DEFAULT_LOCAL_SETTINGS,  &*config::DEFAULT_SETTINGS,
    &*config::OVERRIDE_DISPLAY_SETTINGS, &*config::OVERRIDE_LOCAL_SETTINGS, &*config::OVERRIDE_SETTINGS,
    &*config::LOCKED_SETTINGS,           &*config::PRESET_PASSWORD_SETTINGS,
};

constexpr std::size_t kFamily = 3;
constexpr std::size_t kPreset = 6;
constexpr std::size_t kTopLevel = 7;

struct State {
    std::string app_name;
    config::StringMap maps[std::size(kMaps)];
    bool operator==(const State&) const = default;
};

void reset() {
    config::APP_NAME->set(std::string(kDefaultName));
    for (auto* map : kMaps) map->set({});
}

State state() {
    State s{config::APP_NAME->get(), {}};
    for (std::size_t i = 0; i < std::size(kMaps); ++i) s.maps[i] = kMaps[i]->get();
    return s;
}

const service_testing::TestSigningKey& key() {
    static const service_testing::TestSigningKey k;
    return k;
}

State applied(std::string_view text) {
    reset();
    common::decode_custom_client_config(text, key().public_key());
    return state();
}

// The members with a repeated key keeping its last value.
std::map<std::string, const json::Value*> members(const json::Value& object) {
    std::map<std::string, const json::Value*> out;
    for (const auto& m : object.as_object()) out.insert_or_assign(m.key, &m.value);
    return out;
}

bool is_plain_name(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." && name != "..";
}

void check_top_level(const json::Value& document, const State& s) {
    const auto by_key = members(document);
    if (auto it = by_key.find("app-name"); it != by_key.end() && it->second->type() == json::Value::Type::String) {
        const std::string& name = it->second->as_string();
        if (!is_plain_name(name)) {
            if (!(s == applied(""))) std::abort();  // nothing at all is applied
            return;
        }
        if (s.app_name != name) std::abort();
    } else if (s.app_name != kDefaultName) {
        std::abort();
    }
    config::StringMap top_level;
    for (const auto& [k, v] : by_key) {
        if (k == "app-name" || k == "default-settings" || k == "override-settings") continue;
        if (v->type() == json::Value::Type::String) top_level.emplace(k, v->as_string());
    }
    if (s.maps[kTopLevel] != top_level) std::abort();
}

void check_swapped_families(json::Value document, const State& s) {
    bool has_default = false;
    bool has_override = false;
    for (auto& m : document.as_object()) {
        if (m.key == "default-settings") {
            m.key = "override-settings";
            has_default = true;
        } else if (m.key == "override-settings") {
            m.key = "default-settings";
            has_override = true;
        }
    }
    std::string text;
    json::Writer(text).value(document);
    const State swapped = applied(key().sign(text));
    for (std::size_t i = 0; i < kFamily; ++i) {
        if (swapped.maps[i] != s.maps[i + kFamily] || swapped.maps[i + kFamily] != s.maps[i]) std::abort();
    }
    // The shared preset map takes the override family last, so it swaps only alone.
    if (!(has_default && has_override) && swapped.maps[kPreset] != s.maps[kPreset]) std::abort();
    if (swapped.app_name != s.app_name || swapped.maps[kTopLevel] != s.maps[kTopLevel]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] == 0xFF) {
        if (!(applied(rest) == applied(""))) std::abort();  // unsigned: nothing changes
        return 0;
    }
    const State s = applied(key().sign(rest));
    auto document = json::parse(rest);
    if (!document || document->type() != json::Value::Type::Object) {
        if (!(s == applied(""))) std::abort();
        return 0;
    }
    check_top_level(*document, s);
    if (s == applied("")) return 0;
    check_swapped_families(std::move(*document), s);
    return 0;
}
