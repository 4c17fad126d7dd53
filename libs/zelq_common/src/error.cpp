/*
 * Builds errors from errno values, adds context to them and turns them into text. from_errno
 * reduces many system codes to the few kinds callers branch on and keeps the detail in the text;
 * the context overloads change the text and leave the kind alone.
 */
#include "libs/zelq_common/src/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zelq_common {

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidData: return "invalid data";
        case ErrorKind::InvalidInput: return "invalid input";
        case ErrorKind::TimedOut: return "timed out";
        case ErrorKind::BrokenPipe: return "broken pipe";
        case ErrorKind::NotFound: return "not found";
        case ErrorKind::Other: return "other";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "other";
}

Error Error::from_errno(int err, std::string_view context) {
    ErrorKind kind = ErrorKind::Other;
    switch (err) {
        case ENOENT: kind = ErrorKind::NotFound; break;
        case EPIPE:
        // Both codes mean that the peer is gone, so callers handle them as one kind.
        case ECONNRESET: kind = ErrorKind::BrokenPipe; break;
        case ETIMEDOUT: kind = ErrorKind::TimedOut; break;
        case EINVAL: kind = ErrorKind::InvalidInput; break;
        default: break;
    }
    std::string text = context.empty() ? std::string(std::strerror(err))
                                       : fmt::format("{}: {}", context, std::strerror(err));
    return Error(kind, std::move(text));
}

Error Error::context(std::string_view context) const& {
    return Error(kind_, fmt::format("{}: {}", context, text_));
}

// An expiring error reuses its own storage and is moved out, which spares the copy the other
// overload makes.
Error Error::context(std::string_view context) && {
    text_ = fmt::format("{}: {}", context, text_);
    return std::move(*this);
}

std::string tolerated_error_text(const Error& error, std::string_view module_path, const std::source_location& where) {
    // Doubled braces print as single ones, and {:?} quotes and escapes the message.
    return fmt::format("Error {{ kind: {}, message: {:?} }}, {}:{}:{}:{}", to_string(error.kind()), error.text(),
                       module_path, where.file_name(), where.line(), where.column());
}

}  // namespace zelq_common
