/*
 * Answers who runs this process and in which role. The role comes from argument 1 alone: the
 * `detail` functions decide for a given list, and the public ones feed them the real command line
 * and keep the first answer.
 */
#include "src/common/process_info.hpp"

#include <vector>

#include "libs/platform/arguments.hpp"
#include "libs/platform/users.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace common {

std::string current_user_name() {
    auto entry = platform::user_by_uid(platform::effective_uid());
    if (!entry || !zelq_common::text::is_valid_utf8(entry->name)) return std::string(kUnknownUserName);
    auto name = std::move(entry->name);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

namespace detail {

// Arguments are bytes; one that is not UTF-8 is judged by its bytes all the same.
bool main_instance_for(std::span<const std::string> arguments) {
    if (arguments.size() < 2) return true;
    const auto& first = arguments[1];
    // Here "-" and "peer" make a main instance, while "--server" or a bare "--" does not.
    return first.size() <= 1 || !first.starts_with("--");
}

bool server_for(std::span<const std::string> arguments) { return arguments.size() >= 2 && arguments[1] == "--server"; }

}  // namespace detail

bool is_main_instance() {
    // The static is initialised once, even when several threads make the first call together.
    static const bool value = detail::main_instance_for(platform::process_arguments());
    return value;
}

bool is_server() {
    static const bool value = detail::server_for(platform::process_arguments());
    return value;
}

}  // namespace common
