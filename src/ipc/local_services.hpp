#pragma once

#include <optional>
#include <string>

#include "libs/zelq_common/src/runtime.hpp"

// The dispatcher's requests that act on the machine itself: closing the process, the
// hardware-codec configuration and its probe.
namespace ipc {

using zelq_common::runtime::Task;

// The status the close sequence ends the process with (255 as the parent sees it).
inline constexpr int kCloseExitStatus = -1;

// Releases every held key, turns privacy mode off for the per-user process, and ends the
// process; the main instance first removes its user socket, starts the application again
// and asks the application object to terminate, with its two pauses on the timers of the
// probe environment. Never returns.
Task<void> close_sequence();

// The reply to a hardware-codec configuration query: the compact JSON of the configuration
// in memory, none before one was received.
std::optional<std::string> hwcodec_config_reply();

}  // namespace ipc
