#pragma once

#include <string>
#include <vector>

namespace platform {

// The running process's command line as the system holds it, element 0 being the program;
// empty when it cannot be read. Arguments are bytes, not necessarily UTF-8.
std::vector<std::string> process_arguments();

}  // namespace platform
