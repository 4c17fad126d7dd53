#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace zelq_common::http_head {

// Why a text is not an HTTP/1.x response head.
enum class ParseError { HeaderName, HeaderValue, NewLine, Status, TooManyHeaders, Version };

std::string_view to_string(ParseError error);
// The variant's name ("TooManyHeaders"), for debug forms.
std::string_view name_of(ParseError error);

struct Header {
    std::string_view name;
    std::string_view value;
};

// A response head parsed into a fixed number of header slots; the views point into the
// parsed text. A partial head leaves what it has not reached empty.
struct Response {
    static constexpr std::size_t kHeaderSlots = 16;

    std::optional<std::uint8_t> version;  // the minor version: 0 or 1
    std::optional<std::uint16_t> code;
    std::optional<std::string_view> reason;
    std::array<Header, kHeaderSlots> header_slots{};
    std::size_t header_count = 0;
    bool complete = false;
    std::size_t head_length = 0;  // bytes of the head, when complete

    std::span<const Header> headers() const { return {header_slots.data(), header_count}; }
};

// Parses a response head: a status line, headers and the empty line, with CR LF or bare LF
// line ends. A text that stops before the empty line gives an incomplete response, not an
// error; more headers than slots is TooManyHeaders.
std::expected<Response, ParseError> parse_response(std::string_view text);

}  // namespace zelq_common::http_head
