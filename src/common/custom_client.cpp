/*
 * Loads a signed settings file from beside the executable's directory and spreads its string
 * values over the program's setting maps. apply_custom_client_file finds, reads and trims the
 * text, decode_custom_client_config verifies and parses it, and apply_custom_settings_map sends
 * each member to a map through lookups built from the four key tables. Nothing from the file is
 * stored until the signature, the JSON form and the application name have passed. Callers get no
 * result: a failure is at most logged, and the settings stay as they were.
 */
#include "src/common/custom_client.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "libs/platform/process.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/text.hpp"

#ifndef QV_CUSTOM_CLIENT_PUBLIC_KEY
#define QV_CUSTOM_CLIENT_PUBLIC_KEY ""
#endif

namespace common {

namespace {

namespace config = zelq_common::config;
namespace json = zelq_common::json;
using config::SettingsMap;
using config::StringMap;

// The spelling in these tables is the one a value is stored under, hence the mix of underscores
// and dashes. The array size has to grow with each new key: too small a number does not compile,
// and too large a one leaves empty entries that lookup_of would add as a key.
constexpr std::array<std::string_view, 29> kDisplayKeys = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor", "follow_remote_cursor",
    "follow_remote_window", "zoom-cursor", "show_quality_monitor", "disable_audio", "enable-file-copy-paste",
    "disable_clipboard", "lock_after_session_end", "privacy_mode", "touch-mode", "i444", "reverse_mouse_wheel",
    "swap-left-right-mouse", "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session",
    "view_style", "terminal-persistent", "scroll_style", "edge-scroll-edge-thickness", "image_quality",
    "custom_image_quality", "custom-fps", "codec-preference", "sync-init-clipboard", "trackpad-speed",
};

// "touch-mode" is in kDisplayKeys as well, and route_member asks that table first, so a settings
// map's "touch-mode" lands in the display map.
constexpr std::array<std::string_view, 49> kLocalKeys = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs", "use-texture-render",
    "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags", "filter-ab-by-intersection",
    "remote-menubar-drag-left", "remote-menubar-drag-right", "hideAbTagsPanel", "remoteMenubarState",
    "peer-sorting", "peer-tab-index", "peer-tab-order", "peer-tab-visible", "peer-card-ui-type", "current-ab-name",
    "disable-floating-window", "floating-window-size", "floating-window-untouchable",
    "floating-window-transparency", "floating-window-svg", "keep-screen-on",
    "keep-awake-during-outgoing-sessions", "disable-group-panel", "disable-discovery-panel",
    "pre-elevate-service", "allow-remote-cm-modification", "allow-sync-clipboard-between-sessions",
    "enable-check-update", "printer-incomming-job-action", "allow-printer-auto-print", "printer-selected-name",
    "allow-auto-record-outgoing", "hide-recording-button", "video-save-directory", "enable-tcp-punch",
    "enable-udp-punch", "enable-ipv6-punch", "enable-port-forward-mux", "enable-webrtc", "relay-fallback-delay",
    "touch-mode", "show-virtual-mouse", "show-virtual-joystick",
    // The user interface's HTTP requests go through the core when this is set.
    "use-core-for-http-requests", "allow-ask-for-note",
};

// These go to DEFAULT_SETTINGS or OVERRIDE_SETTINGS, depending on the family being applied. The
// names are all dashed already, so lookup_of maps each one to itself.
constexpr std::array<std::string_view, 60> kOptionKeys = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-remote-printer", "enable-audio", "enable-tunnel", "enable-remote-restart",
    "enable-record-session", "enable-block-input", "enable-privacy-mode", "allow-scope-violation-close",
    "allow-scope-violation-alarm", "allow-remote-config-modification", "allow-numeric-one-time-password",
    "enable-lan-discovery", "direct-server", "direct-access-port", "whitelist", "id-whitelist",
    "allow-auto-disconnect", "auto-disconnect-timeout", "allow-only-conn-window-open", "allow-auto-record-incoming",
    "windows-service-video-save-directory", "enable-abr", "allow-remove-wallpaper", "allow-always-software-render",
    "enable-hwcodec", "approve-mode", "verification-method", "temporary-password-length", "proxy-url",
    "proxy-username", "proxy-password", "custom-rendezvous-server", "api-server", "key", "allow-websocket",
    "preset-address-book-name", "preset-address-book-tag", "preset-address-book-alias",
    "preset-address-book-password", "preset-address-book-note", "preset-device-username", "preset-device-name",
    "preset-note", "enable-directx-capture", "enable-android-software-encoding-half-scale",
    "enable-trusted-devices", "relay-server", "ice-servers", "disable-udp", "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions", "allow-auto-update", "allow-kcp-congestion-control",
    "allow-webrtc-congestion-control",
};

// Values for these go to LOCKED_SETTINGS whichever family names them. locked_setting in
// api_request.cpp reads "use-raw-tcp-for-api" and "allow-https-21114" from there.
constexpr std::array<std::string_view, 36> kPresetKeys = {
    "display-name", "avatar", "preset-device-group-name", "preset-user-name", "preset-strategy-name",
    "remove-preset-password-warning", "hide-general-settings", "hide-security-settings", "hide-network-settings",
    "hide-server-settings", "hide-proxy-settings", "hide-remote-printer-settings", "hide-websocket-settings",
    "hide-stop-service", "hide-username-on-card", "hide-help-cards", "default-connect-password", "hide-tray",
    "one-way-clipboard-redirection", "allow-logon-screen-password", "allow-deep-link-password",
    "allow-deep-link-server-settings", "one-way-file-transfer", "allow-https-21114", "allow-hostname-as-id",
    "register-device", "hide-powered-by-me", "main-window-always-on-top", "file-transfer-max-files",
    "disable-change-permanent-password", "disable-change-id", "disable-unlock-pin", "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window", "hide-elevate-button-in-accept-window",
    "allow-command-line-settings-when-settings-disabled",
};

std::string with_char(std::string_view text, char from, char to) {
    std::string out(text);
    for (auto& c : out) {
        if (c == from) c = to;
    }
    return out;
}

// Maps the dashed form of each key to its stored spelling: "view_only" is found as "view-only" and
// yields "view_only" again.
template <std::size_t N>
KeyLookup lookup_of(const std::array<std::string_view, N>& keys) {
    KeyLookup lookup;
    for (auto key : keys) lookup.emplace(with_char(key, '_', '-'), std::string(key));
    return lookup;
}

// Trims Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text) {
    // Bytes C2 A0 20 61 62 20 0A (a no-break space, a space, "ab", a space, a newline) give begin
    // 3 and end 5, so "ab" remains. The result is a view into the caller's text, which has to
    // outlive it.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // A negative c marks malformed UTF-8, which stops the trimming and is kept. begin moves
        // only after the character has proved to be white space.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    // The backward scan never passes begin, so text that is all white space skips this loop and
    // gives an empty view.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The members of an object with a repeated key keeping its last value, in key order.
std::map<std::string, const json::Value*, std::less<>> members_by_key(const json::Value& object) {
    std::map<std::string, const json::Value*, std::less<>> members;
    for (const auto& member : object.as_object()) members.insert_or_assign(member.key, &member.value);
    return members;
}

// The application name becomes a path component (configuration, log and socket directories),
// so only a plain name is taken; the empty name stays allowed as it names no directory.
bool is_plain_name(std::string_view name) {
    // Only the whole names "." and ".." are refused, so "a..b" passes while "a/b" does not. A NUL
    // is refused because a C path string would end at it.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos && name != "." &&
           name != "..";
}

// The tables are asked in the order display, local, option, preset, and the first match takes the
// value. The caller must hold the write locks of all four maps.
void route_member(StringMap& display, StringMap& local, StringMap& option, StringMap& preset,
                  const CustomSettingKeyLookups& lookups, const std::string& key, const std::string& value) {
    if (auto it = lookups.display.find(key); it != lookups.display.end()) {
        display.insert_or_assign(it->second, value);
    } else if (auto it = lookups.local.find(key); it != lookups.local.end()) {
        local.insert_or_assign(it->second, value);
    } else if (auto it = lookups.option.find(key); it != lookups.option.end()) {
        option.insert_or_assign(it->second, value);
    } else if (auto it = lookups.preset.find(key); it != lookups.preset.end()) {
        preset.insert_or_assign(it->second, value);
    } else {
        // A key found in no table is stored in all four maps under both spellings: "a_b-c" is
        // written as "a_b_c" and "a-b-c", and the mixed form itself is not kept.
        const auto dashed = with_char(key, '_', '-');
        const auto underscored = with_char(dashed, '-', '_');
        for (auto* map : {&display, &local, &option, &preset}) {
            map->insert_or_assign(underscored, value);
            map->insert_or_assign(dashed, value);
        }
    }
}

// An empty file gives an empty string, while nullopt means that the file could not be read.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::string_view custom_client_public_key() { return QV_CUSTOM_CLIENT_PUBLIC_KEY; }

CustomSettingKeyLookups custom_setting_key_lookups() {
    return {lookup_of(kDisplayKeys), lookup_of(kLocalKeys), lookup_of(kOptionKeys), lookup_of(kPresetKeys)};
}

void apply_custom_settings_map(const json::Value& value, const CustomSettingKeyLookups& lookups,
                               bool override_family) {
    SettingsMap& display = override_family ? *config::OVERRIDE_DISPLAY_SETTINGS : *config::DEFAULT_DISPLAY_SETTINGS;
    SettingsMap& local = override_family ? *config::OVERRIDE_LOCAL_SETTINGS : *config::DEFAULT_LOCAL_SETTINGS;
    SettingsMap& option = override_family ? *config::OVERRIDE_SETTINGS : *config::DEFAULT_SETTINGS;
    // Both families share this map, so a value from the override run replaces one from the default
    // run.
    SettingsMap& preset = *config::LOCKED_SETTINGS;
    // All four write locks, in this order, for the whole map.
    display.write([&](StringMap& display_map) {
        local.write([&](StringMap& local_map) {
            option.write([&](StringMap& option_map) {
                preset.write([&](StringMap& preset_map) {
                    if (value.type() != json::Value::Type::Object) return;
                    // Key order settles which spelling wins: '-' sorts before '_', so if both
                    // "view-only" and "view_only" are present, the second is applied last and its
                    // value stays in the display map.
                    for (const auto& [key, member] : members_by_key(value)) {
                        // Numbers, booleans and nested values are skipped without a log line.
                        if (member->type() != json::Value::Type::String) continue;
                        route_member(display_map, local_map, option_map, preset_map, lookups, key,
                                     member->as_string());
                    }
                });
            });
        });
    });
}

void decode_custom_client_config(std::string_view text, std::string_view public_key) {
    namespace ps = zelq_common::password_security;
    const auto signed_message = ps::base64_decode(text);
    if (!signed_message) {
        ZLOG_ERROR(kLogTarget, "Failed to decode custom client config");
        return;
    }
    const auto key = ps::base64_decode(public_key);
    // crypto_sign_open takes the key as a bare pointer and reads a fixed number of bytes, so the
    // length must be checked before the call.
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
        ZLOG_ERROR(kLogTarget, "Failed to parse public key of custom client");
        return;
    }
    // As long as the signed input, which is more than enough: the opened message is shorter by
    // crypto_sign_BYTES, so 164 signed bytes leave 100.
    std::vector<std::uint8_t> message(signed_message->size());
    unsigned long long message_length = 0;
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure. The conditions run left to right, and the signature is tested last.
    if (sodium_init() < 0 || signed_message->size() < crypto_sign_BYTES ||
        crypto_sign_open(message.data(), &message_length, signed_message->data(), signed_message->size(),
                         key->data()) != 0) {
        ZLOG_ERROR(kLogTarget, "Failed to dec custom client config");
        return;
    }
    // Bounded by message_length, since the rest of the buffer is not part of the message.
    auto document = json::parse(std::string_view(reinterpret_cast<const char*>(message.data()), message_length));
    if (!document || document->type() != json::Value::Type::Object) {
        ZLOG_ERROR(kLogTarget, "Failed to parse custom client config");
        return;
    }
    // These pointers lead into document, which has to stay alive until the last loop is done.
    auto members = members_by_key(*document);

    const json::Value* app_name = nullptr;
    // "app-name" is taken out whatever its type, so the last loop cannot store it. One that is not
    // a string is otherwise ignored.
    if (auto it = members.find("app-name"); it != members.end()) {
        if (it->second->type() == json::Value::Type::String) app_name = it->second;
        members.erase(it);
    }
    // A bad name rejects the whole file, so this test has to stay ahead of every write to the
    // configuration.
    if (app_name != nullptr && !is_plain_name(app_name->as_string())) {
        ZLOG_ERROR(kLogTarget, "Ignoring custom client config: app-name is not a plain name");
        return;
    }
    if (app_name != nullptr) config::APP_NAME->set(app_name->as_string());

    const auto lookups = custom_setting_key_lookups();
    // The default family goes first. With "hide-tray" as "N" here and "Y" in "override-settings",
    // LOCKED_SETTINGS ends up with "Y". Each section is erased once applied, so that only the
    // other members are left for the last loop.
    if (auto it = members.find("default-settings"); it != members.end()) {
        apply_custom_settings_map(*it->second, lookups, false);
        members.erase(it);
    }
    if (auto it = members.find("override-settings"); it != members.end()) {
        apply_custom_settings_map(*it->second, lookups, true);
        members.erase(it);
    }
    // What remains are top-level members with no handling of their own; those that are strings are
    // stored under their key as written, and the others are dropped.
    for (const auto& [key, value] : members) {
        if (value->type() == json::Value::Type::String) config::PRESET_PASSWORD_SETTINGS->insert(key, value->as_string());
    }
}

void apply_custom_client_file(std::string_view public_key) {
    // Set ahead of the early returns, so it holds without a settings file too. A file can still
    // replace it, as the key is in kOptionKeys and the file is applied later.
    config::DEFAULT_SETTINGS->insert("enable-lan-discovery", "N");
    const auto executable = platform::current_executable_path();
    if (!executable || !executable->has_parent_path()) return;
    // For "/x/Contents/MacOS/app" this is "/x/Contents/MacOS/../Resources/custom.txt"; the ".." is
    // left for the system to resolve.
    const auto path = (executable->parent_path() / "../Resources" / "custom.txt").string();
    struct stat st{};
    // A missing file is a normal case and ends without a log line. stat follows symbolic links, so
    // a link to a regular file is accepted, while a directory or a pipe is not opened.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto text = read_file(path);
    // The UTF-8 check comes before the trimming, which reads the text character by character.
    if (!text || !zelq_common::text::is_valid_utf8(*text)) {
        ZLOG_ERROR(kLogTarget, "Failed to read custom client config");
        return;
    }
    decode_custom_client_config(trim_unicode_space(*text), public_key);
}

}  // namespace common
