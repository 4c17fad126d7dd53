/*
 * Turns a saved error number into text or into an error with a kind. The number is always passed
 * in and errno is never read here, so a caller can save it before another call overwrites it.
 */
#include "src/ipc/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ipc {

namespace {

// Several numbers share one kind, so the exact cause survives only in the text: ECONNRESET and
// EPIPE both become BrokenPipe. A number without a case, such as EACCES, becomes Other.
zelq_common::ErrorKind kind_of(int err) {
    using zelq_common::ErrorKind;
    switch (err) {
        case ENOENT: return ErrorKind::NotFound;
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED: return ErrorKind::BrokenPipe;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINVAL:
        case ENAMETOOLONG: return ErrorKind::InvalidInput;
        default: return ErrorKind::Other;
    }
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

zelq_common::Error os_error(int err) { return {kind_of(err), os_error_text(err)}; }

// Nothing is put between the two parts, so the prefix brings its own separator.
zelq_common::Error os_error(int err, std::string_view prefix) {
    return {kind_of(err), std::string(prefix) + os_error_text(err)};
}

std::string os_error_detail(int err) {
    return fmt::format("code {}, kind {}, message \"{}\"", err, zelq_common::to_string(kind_of(err)),
                       std::strerror(err));
}

}  // namespace ipc
