/*
 * Builds the update script by filling the embedded template with values that have each passed a
 * check for their kind. fill_update_script pairs every placeholder with its value and a check,
 * runs all the checks, then fetches the template and hands both to substitute. The first value
 * that fails ends the call, so a partly filled script is not returned. The checks list what is
 * allowed instead of what is forbidden, so a quote, space, semicolon or dollar sign fails in every
 * text the caller supplies.
 */
#include "src/platform/macos/update_script.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/users.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "src/platform/macos.hpp"
#include "src/updater/settings.hpp"

namespace platform::macos {

namespace {

using zelq_common::Error;
using zelq_common::fail;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An empty text passes, since all_of over nothing is true, so callers that need content test for
// it themselves. With an empty extra, letters and digits alone pass.
bool only(std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

// Application names and launchd labels: a letter or digit, then letters, digits, ".", "_", "-".
bool safe_name(std::string_view text) { return !text.empty() && is_ascii_alnum(text.front()) && only(text, "._-"); }

// Absolute, "/", letters, digits, ".", "_", "-" only, and no "." or ".." component.
bool safe_path(std::string_view text) {
    if (!text.starts_with('/') || !only(text, "/._-")) return false;
    std::size_t start = 0;
    // The <= makes the loop also look at what follows the last slash. "/a/.." is cut into "", "a"
    // and "..", and the last part fails. Empty parts from leading, doubled or trailing slashes
    // pass.
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const auto part = text.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Exactly what mktemp makes of the installer's template.
bool safe_private_directory(std::string_view text) {
    const auto prefix = platform::paths().tmp + "/" + std::string(updater::kInstallerDirectoryPrefix);
    if (!safe_path(text) || !text.starts_with(prefix)) return false;
    const auto suffix = text.substr(prefix.size());
    // Exactly six letters or digits may follow the prefix, so the path cannot go on to something
    // below that directory.
    return suffix.size() == 6 && only(suffix, "");
}

// Every entry between colons must be an absolute path. An empty entry fails because it lacks the
// leading slash, so "/bin:" and "/bin::/sbin" are refused; a shell would read such an entry as the
// current directory.
bool safe_search_path(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        if (!safe_path(text.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

bool safe_seconds(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// {501, 0} becomes "501 0" and an empty list becomes "". The result holds digits and spaces alone,
// which is why its slot can accept any text.
std::string uid_list(const std::vector<std::uint32_t>& uids) {
    std::string text;
    for (auto uid : uids) text += (text.empty() ? "" : " ") + std::to_string(uid);
    return text;
}

// The placeholder includes its braces and is a view, so its text must outlive the slot; the value
// is owned.
struct Slot {
    std::string_view placeholder;
    std::string value;
    bool (*safe)(std::string_view);
};

// Replaces every placeholder in one pass, so no filled-in text is looked at again.
std::string substitute(std::string_view text, const std::vector<Slot>& slots) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find("{{", at);
        if (open == std::string_view::npos) break;
        const auto close = text.find("}}", open);
        if (close == std::string_view::npos) break;
        const auto name = text.substr(open, close + 2 - open);
        const auto slot = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.placeholder == name; });
        out.append(text.substr(at, open - at));
        // A name without a slot stays in the text as written. With "X" for {{3}}, "a{{3}}b" gives
        // "a", then "X", and the scan goes on at index 6, behind the braces.
        out.append(slot != slots.end() ? std::string_view(slot->value) : name);
        at = close + 2;
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

}  // namespace

Result<std::string> fill_update_script(const UpdateScriptValues& v) {
    const auto p = platform::paths();
    const auto timing = updater::settings();
    const std::vector<Slot> slots = {
        {"{{0}}", v.agent_plist, safe_path},
        {"{{1}}", uid_list(v.gui_uids), [](std::string_view) { return true; }},
        {"{{2}}", v.agent_label, safe_name},
        {"{{3}}", v.app, safe_name},
        {"{{4}}", v.daemon_label, safe_name},
        {"{{5}}", v.daemon_plist, safe_path},
        {"{{6}}", v.tmp, safe_private_directory},
        {"{{7}}", v.installed_bundle, safe_path},
        {"{{8}}", v.daemon_plist_backup, safe_path},
        {"{{9}}", v.agent_plist_backup, safe_path},
        {"{{10}}", v.staged_bundle, safe_path},
        {"{{socket_root}}", p.tmp, safe_path},
        {"{{failure_marker}}", updater::failure_marker_path(), safe_path},
        {"{{root_group}}", platform::group_name(0).value_or("wheel"), safe_name},
        {"{{short_sleep}}", timing.script_short_sleep, safe_seconds},
        {"{{long_sleep}}", timing.script_long_sleep, safe_seconds},
        {"{{search_path}}", p.update_script_search_path, safe_search_path},
    };
    for (const auto& slot : slots) {
        // The value is escaped before it enters the message, so a line break inside it cannot
        // split the error text.
        if (!slot.safe(slot.value))
            return fail(Error::invalid_input(fmt::format("[root-update] unsafe update script value: {}",
                                                         zelq_common::text::escape_control_chars(slot.value))));
    }
    auto text = embedded_text("update_script.sh");
    if (!text) return fail(text.error());
    return substitute(*text, slots);
}

}  // namespace platform::macos
