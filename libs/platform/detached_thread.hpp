#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Starts `body` on a new detached thread with `stack_size` bytes of stack (0: the system's
// default). 0 once the thread runs it, else the errno of the failed start (`body` never runs
// then): a caller that cannot do without the thread says so in its own words.
int start_detached_thread(std::function<void()> body, std::size_t stack_size = 0);

// What starts such a thread; tests and test builds put in one that fails.
using DetachedThreadStarter = int (*)(std::function<void()> body, std::size_t stack_size);

}  // namespace platform
