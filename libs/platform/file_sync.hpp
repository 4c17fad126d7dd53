#pragma once

namespace platform {

// Flushes an open file all the way to permanent storage, past the drive's own cache where the
// system can tell it to. 0 on success, else the errno.
int full_sync(int fd);

}  // namespace platform
