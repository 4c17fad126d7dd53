#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The absolute path of the running program's executable; none when the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace platform
