#pragma once

#include <string>

namespace platform {

// Names the calling thread for the operating system (debuggers, crash reports, the process
// table); names longer than the system allows are cut to fit. False when the system refused.
bool set_current_thread_name(const std::string& name);

// The calling thread's name as the operating system reports it.
std::string current_thread_name();

}  // namespace platform
