#pragma once

// The parts of the session-description reader that only the stack uses; the description
// model itself is in the stack's interface.

#include <string_view>
#include <vector>

#include "libs/webrtc_stack/webrtc_stack.hpp"

namespace webrtc_stack::sdp {

// The space-separated fields of a value ("m=" lines, candidate lines), empty ones skipped.
std::vector<std::string_view> split_fields(std::string_view value);

}  // namespace webrtc_stack::sdp
