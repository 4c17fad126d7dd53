#include "libs/platform/file_sync.hpp"

#include <cerrno>
#include <unistd.h>

namespace platform {

// Linux has no separate full-flush request: fsync already asks the drive to empty its cache.
int full_sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace platform
