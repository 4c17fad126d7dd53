#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

// The identifier of the process's main application bundle; none when the process has no
// bundle or the bundle has no identifier (always none on Linux). A test override answers
// instead while set.
std::optional<std::string> main_bundle_identifier();

// Replaces the query for tests; an empty function restores the system's.
void set_main_bundle_query(std::function<std::optional<std::string>()> query);

}  // namespace platform
