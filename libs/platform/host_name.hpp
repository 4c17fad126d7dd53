#pragma once

#include <expected>
#include <functional>
#include <string>

namespace platform {

// The system host name (at most 255 bytes). A test override answers instead while set.
std::expected<std::string, std::string> host_name();

// Replaces the query for tests; an empty function restores the system's.
void set_host_name_query(std::function<std::expected<std::string, std::string>()> query);

}  // namespace platform
