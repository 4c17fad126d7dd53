#pragma once

#include <string>

#include "libs/zelq_common/src/error.hpp"

namespace ipc {

// The system's description of errno `err` followed by " (os error N)".
std::string os_error_text(int err);

// The same text as an error whose kind follows the number.
zelq_common::Error os_error(int err);

// An error of that kind whose text is `prefix` followed by the description.
zelq_common::Error os_error(int err, std::string_view prefix);

// The detailed form used where a log line shows every part of a system error:
// "code N, kind K, message \"...\"".
std::string os_error_detail(int err);

}  // namespace ipc
