#pragma once

#include <map>
#include <string>
#include <string_view>

#include "libs/zelq_common/src/json.hpp"
#include "src/common/log_target.hpp"

namespace common {

// The Ed25519 key that signs custom.txt, as standard Base64 (a build setting).
std::string_view custom_client_public_key();

// Dash form of a setting key (every "_" a "-") to the key as the tables spell it.
using KeyLookup = std::map<std::string, std::string, std::less<>>;

struct CustomSettingKeyLookups {
    KeyLookup display;
    KeyLookup local;
    KeyLookup option;
    KeyLookup preset;
};

// The four fixed key tables as lookups.
CustomSettingKeyLookups custom_setting_key_lookups();

// Sets "enable-lan-discovery" = "N" in the default options, then applies the signed custom.txt
// in ../Resources beside the executable when there is one.
void apply_custom_client_file(std::string_view public_key = custom_client_public_key());

// Verifies the trimmed Base64 text against `public_key` and applies the application name and
// the settings it carries; logs why it stops.
void decode_custom_client_config(std::string_view text, std::string_view public_key = custom_client_public_key());

// Routes the string members of a "default-settings" or "override-settings" object into the
// default or override family of settings maps.
void apply_custom_settings_map(const zelq_common::json::Value& value, const CustomSettingKeyLookups& lookups,
                               bool override_family);

}  // namespace common
