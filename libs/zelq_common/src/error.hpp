#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace zelq_common {

// The kinds callers branch on; everything else is carried by the text.
enum class ErrorKind {
    InvalidData,
    InvalidInput,
    TimedOut,
    BrokenPipe,
    NotFound,
    Other,
};

std::string_view to_string(ErrorKind kind);

// The project's one error type: a kind and a human-readable text with context.
class Error {
public:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static Error invalid_data(std::string text) { return {ErrorKind::InvalidData, std::move(text)}; }
    static Error invalid_input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }
    static Error timed_out(std::string text) { return {ErrorKind::TimedOut, std::move(text)}; }
    static Error broken_pipe(std::string text) { return {ErrorKind::BrokenPipe, std::move(text)}; }
    static Error not_found(std::string text) { return {ErrorKind::NotFound, std::move(text)}; }
    static Error other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
    // An error of a failed system call: the kind follows errno, the text is "context: strerror".
    static Error from_errno(int err, std::string_view context);

    ErrorKind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    // The same error with "context: " in front of its text.
    Error context(std::string_view context) const&;
    Error context(std::string_view context) &&;

    bool operator==(const Error&) const = default;

private:
    ErrorKind kind_;
    std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

// The debug line of an error the caller tolerates: the error's debug form, ", ", then the
// module path, the source file, line and column joined by ":".
std::string tolerated_error_text(const Error& error, std::string_view module_path,
                                 const std::source_location& where = std::source_location::current());

// Shorthand for returning a failure from a function that returns a Result.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected<Error>(Error(kind, std::move(text)));
}

}  // namespace zelq_common
