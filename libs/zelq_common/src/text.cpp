/*
 * Checks, repairs, measures and escapes text held as raw bytes. One decoding step drives the three
 * functions that judge UTF-8: each walks the input by the length it returns, and they differ in
 * what they do on 0, which is to stop, substitute U+FFFD or word an error. The remaining functions
 * scan bytes without validating them. No state is kept between calls, and the view from trim
 * points into the caller's text.
 */
#include "libs/zelq_common/src/text.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace zelq_common::text {

namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; `bad` then gets the
// length of the maximal ill-formed prefix (at least 1), which becomes one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // Only the second byte has a narrowed range. After E0 and F0 a higher minimum bars overlongs,
    // after ED a lower maximum bars surrogates, and after F4 one bars values past U+10FFFF. ED A0
    // 80 would be U+D800: A0 exceeds 9F, so the result is 0 with `bad` 1.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ends inside the sequence and the k bytes present all fit, so E2 82 at the end
        // gives `bad` 2 and one replacement.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, so the caller examines it again as a possible start:
        // in E2 41 the letter A survives.
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto n = sequence_length(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto n = sequence_length(bytes, i, bad);
        if (n == 0) {
            const auto lead = static_cast<std::uint8_t>(bytes[i]);
            // Reaching the end is not enough: a final FF does so too with `bad` 1, but it can
            // start no sequence and is reported as invalid.
            if (i + bad >= bytes.size() && lead >= 0xC2 && lead <= 0xF4)
                return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
        }
        i += n;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx, so counting the others counts characters: C3 A9
    // gives 1.
    for (char c : utf8)
        if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern matches everywhere without moving `start`, so the loop below would not end.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    for (auto pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, start)) {
        out.append(text.substr(start, pos - start));
        out.append(to);
        // The search resumes behind the match in the source, so inserted text is not searched
        // again: "aaa" with "aa" replaced by "b" gives "ba".
        start = pos + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
                   static_cast<std::uint8_t>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, among them NEL, which some readers take for a line end.
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint8_t>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace zelq_common::text
