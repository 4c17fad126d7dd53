#pragma once

#include <span>
#include <string>
#include <string_view>

namespace common {

// The user name when the system cannot give one.
inline constexpr std::string_view kUnknownUserName = "unknown";

// The effective user's login name, kUnknownUserName when it cannot be read or is not UTF-8.
std::string current_user_name();

// Computed once from the process's command line (argument 1, after the program path).
// A main instance has no argument 1, or one shorter than two bytes or not starting with "--".
bool is_main_instance();
// Argument 1 is exactly "--server".
bool is_server();

namespace detail {
// The same decisions for a given argument list (element 0 the program).
bool main_instance_for(std::span<const std::string> arguments);
bool server_for(std::span<const std::string> arguments);
}  // namespace detail

}  // namespace common
