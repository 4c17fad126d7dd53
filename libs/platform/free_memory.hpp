#pragma once

namespace platform {

// Lets the allocator hand back to the system the memory it holds free, as it keeps what a
// large piece of work freed for reuse.
void release_free_memory();

}  // namespace platform
