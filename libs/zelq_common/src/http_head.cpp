/*
 * Reads the head of an HTTP/1.x response from a text that may still be cut short. parse_response
 * runs status_line and then header_lines over one Cursor; either ends as Done, as Partial when the
 * text ran out, or with a ParseError. No position survives a call, so a caller that has received
 * more bytes parses the longer text again from its start. The reason, names and values are views
 * into that text, which has to outlive the Response.
 */
#include "libs/zelq_common/src/http_head.hpp"

#include <array>

namespace zelq_common::http_head {

namespace {

// The token characters of HTTP, which make up a header name. Setting bit 0x20 folds upper case
// onto lower case, and no byte other than a letter lands between 'a' and 'z' that way.
bool is_token(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
        default: return false;
    }
}

// Visible characters, space, tab and obs-text: what a reason phrase or a header value holds.
bool is_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// The parser's position in the text; "partial" means the text ended first.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;
    bool at_end() const { return pos >= text.size(); }
    // Needs !at_end(). The cast keeps bytes from 0x80 up positive, so that the range comparisons
    // hold.
    unsigned char peek() const { return static_cast<unsigned char>(text[pos]); }
};

enum class Step { Done, Partial };

// Consumes one line end (CR LF or LF).
std::expected<Step, ParseError> line_end(Cursor& c) {
    if (c.at_end()) return Step::Partial;
    if (c.peek() == '\n') {
        ++c.pos;
        return Step::Done;
    }
    if (c.peek() != '\r') return std::unexpected(ParseError::NewLine);
    ++c.pos;
    // A CR as the last byte is not an error yet: its LF may come with the next bytes.
    if (c.at_end()) return Step::Partial;
    if (c.peek() != '\n') return std::unexpected(ParseError::NewLine);
    ++c.pos;
    return Step::Done;
}

// Fields of `out` are set as soon as their part is recognized, so a Partial result can already
// carry the version, or the code and reason when just the line end is cut.
std::expected<Step, ParseError> status_line(Cursor& c, Response& out) {
    // Empty lines before the status line are skipped.
    while (!c.at_end() && (c.peek() == '\r' || c.peek() == '\n')) {
        auto end = line_end(c);
        if (!end) return end;
        if (*end == Step::Partial) return Step::Partial;
    }
    constexpr std::string_view kPrefix = "HTTP/1.";
    for (char expected : kPrefix) {
        if (c.at_end()) return Step::Partial;
        // Comparing one character at a time tells a short text from a wrong one: "HTT" is Partial,
        // "HTX" fails at once.
        if (c.peek() != static_cast<unsigned char>(expected)) return std::unexpected(ParseError::Version);
        ++c.pos;
    }
    if (c.at_end()) return Step::Partial;
    if (c.peek() != '0' && c.peek() != '1') return std::unexpected(ParseError::Version);
    out.version = static_cast<std::uint8_t>(c.peek() - '0');
    ++c.pos;
    if (c.at_end()) return Step::Partial;
    if (c.peek() != ' ') return std::unexpected(ParseError::Version);
    ++c.pos;

    // Kept local until the character behind the third digit is known: "HTTP/1.1 200" with nothing
    // after it is Partial and leaves out.code empty.
    std::uint16_t code = 0;
    for (int i = 0; i < 3; ++i) {
        if (c.at_end()) return Step::Partial;
        if (c.peek() < '0' || c.peek() > '9') return std::unexpected(ParseError::Status);
        code = static_cast<std::uint16_t>(code * 10 + (c.peek() - '0'));
        ++c.pos;
    }
    if (c.at_end()) return Step::Partial;
    if (c.peek() == ' ') {
        ++c.pos;
        const std::size_t start = c.pos;
        while (!c.at_end() && c.peek() != '\r' && c.peek() != '\n') {
            if (!is_field_char(c.peek())) return std::unexpected(ParseError::Status);
            ++c.pos;
        }
        // A reason without its line end may be cut, so neither it nor the code is reported.
        if (c.at_end()) return Step::Partial;
        out.code = code;
        out.reason = c.text.substr(start, c.pos - start);
    } else if (c.peek() == '\r' || c.peek() == '\n') {
        out.code = code;
        // A missing reason is stored as an empty text, which differs from the unset optional of a
        // partial head.
        out.reason = std::string_view();
    } else {
        return std::unexpected(ParseError::Status);
    }
    return line_end(c);
}

std::expected<Step, ParseError> header_lines(Cursor& c, Response& out) {
    for (;;) {
        if (c.at_end()) return Step::Partial;
        if (c.peek() == '\r' || c.peek() == '\n') return line_end(c);

        const std::size_t name_start = c.pos;
        while (!c.at_end() && c.peek() != ':') {
            if (!is_token(c.peek())) return std::unexpected(ParseError::HeaderName);
            ++c.pos;
        }
        if (c.at_end()) return Step::Partial;
        // A line such as ": x" has no name. A space before the colon, or at the start of a folded
        // line, has already failed as a non-token character.
        if (c.pos == name_start) return std::unexpected(ParseError::HeaderName);
        const std::string_view name = c.text.substr(name_start, c.pos - name_start);
        ++c.pos;  // ':'
        while (!c.at_end() && (c.peek() == ' ' || c.peek() == '\t')) ++c.pos;
        const std::size_t value_start = c.pos;
        while (!c.at_end() && c.peek() != '\r' && c.peek() != '\n') {
            if (!is_field_char(c.peek())) return std::unexpected(ParseError::HeaderValue);
            ++c.pos;
        }
        if (c.at_end()) return Step::Partial;
        std::string_view value = c.text.substr(value_start, c.pos - value_start);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Tested before the slot is written, so the array is not overrun: the seventeenth header
        // fails once the end of its value is in sight.
        if (out.header_count == Response::kHeaderSlots) return std::unexpected(ParseError::TooManyHeaders);
        out.header_slots[out.header_count++] = Header{name, value};
        auto end = line_end(c);
        if (!end || *end == Step::Partial) return end;
    }
}

}  // namespace

std::string_view to_string(ParseError error) {
    switch (error) {
        case ParseError::HeaderName: return "invalid header name";
        case ParseError::HeaderValue: return "invalid header value";
        case ParseError::NewLine: return "invalid new line";
        case ParseError::Status: return "invalid response status";
        case ParseError::TooManyHeaders: return "too many headers";
        case ParseError::Version: return "invalid HTTP version";
    }
    return "invalid response status";
}

std::string_view name_of(ParseError error) {
    constexpr std::array<std::string_view, 6> kNames{"HeaderName", "HeaderValue", "NewLine",
                                                     "Status",     "TooManyHeaders", "Version"};
    // The names stand in the declaration order of ParseError, whose value is the index; a change
    // there has to be repeated here.
    return kNames[static_cast<std::size_t>(error)];
}

std::expected<Response, ParseError> parse_response(std::string_view text) {
    Response out;
    Cursor c{text};
    auto status = status_line(c, out);
    if (!status) return std::unexpected(status.error());
    if (*status == Step::Partial) return out;
    auto headers = header_lines(c, out);
    if (!headers) return std::unexpected(headers.error());
    if (*headers == Step::Done) {
        out.complete = true;
        // Counts from the start of the text, skipped empty lines included, so the body begins at
        // text[head_length].
        out.head_length = c.pos;
    }
    return out;
}

}  // namespace zelq_common::http_head
