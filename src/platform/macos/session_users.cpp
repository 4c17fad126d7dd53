/*
 * Works out which users have a graphical session by asking system tools and the console device.
 * Names listed by who become uids through id, and such a uid counts when launchctl finds a gui
 * domain for it; the console's owner is added afterwards. A tool that fails merely contributes
 * nobody. The shared set drops duplicates and keeps the uids ascending.
 */
#include "src/platform/macos/session_users.hpp"

#include <charconv>
#include <set>
#include <string>

#include "libs/platform/console_user.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/tool.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace platform::macos {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view first_word(std::string_view line) {
    line = zelq_common::text::trim(line);
    std::size_t end = 0;
    while (end < line.size() && !is_space(line[end])) ++end;
    return line.substr(0, end);
}

bool has_gui_domain(std::uint32_t uid) {
    auto listing = platform::run_tool(platform::paths().launchctl, {"print", "gui/" + std::to_string(uid)});
    return listing && listing->status.success();
}

// A name unknown to id yields no standard output, which parse_uid turns into no uid.
std::optional<std::uint32_t> uid_of(std::string_view name) {
    auto out = platform::run_tool(platform::paths().id, {"-u", std::string(name)});
    if (!out) return std::nullopt;
    return parse_uid(zelq_common::text::trim(zelq_common::text::to_utf8_lossy(out->standard_output)));
}

void add_logged_in_users(std::set<std::uint32_t>& users) {
    auto who = platform::run_tool(platform::paths().who, {});
    if (!who) return;
    const std::string text = zelq_common::text::to_utf8_lossy(who->standard_output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The missing newline has its own case because npos + 1 wraps to 0, and the same text
        // would be read forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto name = first_word(line);
        // A name that begins with "-" would reach id as an option.
        if (name.empty() || name.front() == '-') continue;
        const auto uid = uid_of(name);
        if (uid && has_gui_domain(*uid)) users.insert(*uid);
    }
}

// The console's owner from the device's own status, not from a listing tool's output.
void add_console_owner(std::set<std::uint32_t>& users) {
    const auto owner = platform::console_uid();
    if (!owner) return;
    // Owner 0 is taken without a gui domain, as root owns the console while nobody is logged in
    // there.
    if (*owner == 0 || has_gui_domain(*owner)) users.insert(*owner);
}

}  // namespace

std::optional<std::uint32_t> parse_uid(std::string_view text) {
    // "+501" gives 501, while "", "-1", "501x" and "4294967296", one above the range, give
    // nothing. from_chars accepts no plus sign, hence the removal.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::uint32_t> console_session_users() {
    std::set<std::uint32_t> users;
    add_logged_in_users(users);
    add_console_owner(users);
    // The result is never empty: with nobody found it is {0}.
    if (users.empty()) users.insert(0);
    return {users.begin(), users.end()};
}

}  // namespace platform::macos
