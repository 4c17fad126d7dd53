#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelq_common::text {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view utf8);

// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The error of the first ill-formed sequence, worded like "invalid utf-8 sequence of 1 bytes
// from index 5" ("incomplete utf-8 byte sequence from index 5" when the text ends inside
// it); none for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// The text with backslashes and control characters (C0, DEL and, as UTF-8, C1) written as
// escapes: "\\", "\n", "\r", "\t", else "\u{1b}". For outside values quoted in a log line or
// an error text, which must stay one line.
std::string escape_control_chars(std::string_view text);

}  // namespace zelq_common::text
