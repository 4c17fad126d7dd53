#pragma once

#include <string>
#include <string_view>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace zelqs_http::sync {

using zelq_common::runtime::Task;

// The sync module's state flag: false from creation; nothing in the service sets it.
bool sync_state_flag();

// Standard Base64 of the SHA-256 of the switch code: what the API server may know of it.
std::string switch_code_hash(std::string_view code);

// Standard Base64 of the SHA-256 of the verifier label, a zero byte and the code hash.
std::string switch_code_verifier(std::string_view code_hash);

// Tells the API server, signed with the device key, that this device grants a switch for
// the code whose verifier it sends; the code itself never leaves the device. One retry with
// the server's time when the server refuses the timestamp. Outcomes go to the log only.
Task<void> register_switch_grant(std::string code, const platform::Clock& clock = platform::real_clock());

// Starts register_switch_grant as a detached task on the caller's runtime; returns at once.
Task<void> spawn_register_switch_grant(std::string code);

}  // namespace zelqs_http::sync
