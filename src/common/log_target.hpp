#pragma once

#include <string_view>

namespace common {

// The log target of every module of src/common.
inline constexpr std::string_view kLogTarget = "libquorvane::common";

}  // namespace common
