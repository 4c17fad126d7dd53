#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::macos {

// The users that own a graphical login session, strictly ascending, never empty: 0 stands
// for the login window. Asks "who" for the logged-in names, "id -u" for each name's uid and
// "launchctl print gui/<uid>" whether that uid has a GUI domain; the console's owner counts
// too. Every tool that cannot run or answers nothing usable only drops its candidate.
std::vector<std::uint32_t> console_session_users();

// An unsigned 32-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_uid(std::string_view text);

}  // namespace platform::macos
