#pragma once

#include <functional>
#include <string_view>

namespace platform {

// One line to the system's log, outside the product's own logger (syslog on Linux).
void system_log(std::string_view text);

// Replaces the writer for tests; an empty function restores the system's.
void set_system_log_writer(std::function<void(std::string_view)> writer);

}  // namespace platform
