/*
 * Reads, holds and writes JSON. Reader pulls values straight from a text, HeldReader offers the
 * same steps over a Value tree in memory, and Writer appends compact JSON to a string, placing
 * commas by one flag. Both readers keep their first failure until restore() clears it, and Reader
 * adds the line and column. A container is read by entering it and then asking for the next
 * element or key before each value. Reader checks the UTF-8 of the whole text at the start, so its
 * string parsing looks just for quotes, backslashes and control characters.
 */
#include "libs/zelq_common/src/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "libs/zelq_common/src/text.hpp"

namespace zelq_common::json {

// ---------------------------------------------------------------------------------------
// Errors and UTF-8

zelq_common::Error Error::to_error() const {
    if (line == 0) return zelq_common::Error::invalid_data(message);
    return zelq_common::Error::invalid_data(fmt::format("{} at line {} column {}", message, line, column));
}

namespace {

// Sixteen bytes at a time, in the compiler's vector types (one code for every target); a
// mask has 0xFF in the bytes a test marks.
using Block = unsigned char __attribute__((vector_size(16)));
using BlockMask = signed char __attribute__((vector_size(16)));

// The position of the first marked byte of a mask, or 16 when none is.
unsigned first_marked(BlockMask mask) {
    // Counts trailing zero bits, so it relies on little-endian order, where the first byte in
    // memory is the lowest of the word. With byte 10 marked, half[0] is 0 and half[1] has 16
    // trailing zeros: 8 + 16 / 8 = 10.
    std::uint64_t half[2];
    std::memcpy(half, &mask, sizeof half);
    if (half[0] != 0) return static_cast<unsigned>(__builtin_ctzll(half[0])) / 8;
    if (half[1] != 0) return 8 + static_cast<unsigned>(__builtin_ctzll(half[1])) / 8;
    return 16;
}

// Cheaper than first_marked when the position does not matter, and independent of byte order.
bool any_marked(BlockMask mask) {
    std::uint64_t half[2];
    std::memcpy(half, &mask, sizeof half);
    return (half[0] | half[1]) != 0;
}

// Length of the valid UTF-8 sequence at `p`, or 0 with `bad` set to the length of its
// maximal invalid subpart (at least 1), which the writer replaces by one U+FFFD.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t& bad) {
    // Needs avail of at least 1, since the lead byte is read without a test.
    const unsigned char c = p[0];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; like stray
    // continuation bytes and 0xF5 upward they end in the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    // A sequence cut by the end of the text fails like one with a wrong byte. For E2 82 41 the
    // second byte fits and the third does not, so bad is 2 and the 'A' is read on its own
    // afterwards.
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char first_lo = i == 1 ? lo : 0x80, first_hi = i == 1 ? hi : 0xBF;
        if (i >= avail || p[i] < first_lo || p[i] > first_hi) {
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

// Returns the length of the leading part made of whole valid sequences; a character cut at the end
// is not counted. The result equals the size exactly when the entire text is valid.
std::size_t valid_utf8_prefix(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Sixteen, then eight ASCII bytes at a time: frames are mostly ASCII.
        while (i + 16 <= n) {
            Block block;
            std::memcpy(&block, p + i, sizeof block);
            // The block holds a non-ASCII byte somewhere. The narrower steps below walk up to it,
            // and after its sequence the outer loop returns to whole blocks.
            if (any_marked(block >= 0x80)) break;
            i += 16;
        }
        while (i + 8 <= n) {
            std::uint64_t block;
            std::memcpy(&block, p + i, 8);
            if (block & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(p + i, n - i, bad);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

// Surrogates and values above U+10FFFF have no UTF-8 form and become U+FFFD, so the output stays
// valid. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// True just when the text is exactly one valid UTF-8 sequence; otherwise `out` is left as it was.
bool single_scalar(std::string_view text, char32_t& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t bad = 0;
    if (text.empty()) return false;
    const std::size_t len = utf8_sequence(p, text.size(), bad);
    if (len == 0 || len != text.size()) return false;
    // Indexed by the sequence length, and strips the length marker from the lead byte. For C3 A9
    // the value is 0x03 << 6 | 0x29 = 0xE9.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = p[0] & kLeadMask[len];
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    out = c;
    return true;
}

// ---------------------------------------------------------------------------------------
// Numbers

namespace {

// The significant digits and the exponent p of `value` = 0.d1..dn x 10^p, from the shortest
// round-trip scientific form that to_chars gives ("1.5e+20").
template <class F>
void append_decimal(std::string& out, F value) {
    // Zero has no first significant digit, so it is written directly with its sign kept. The value
    // must be finite, as "inf" has no 'e' to split at; f32, f64 and describe test for that
    // beforehand.
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t e = text.find('e');
    char digits[32];
    std::size_t n = 0;
    for (char c : text.substr(0, e))
        if (c != '.') digits[n++] = c;
    int exp10 = 0;
    std::string_view exp_text = text.substr(e + 1);
    // from_chars accepts a minus sign but not a plus.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    // Scientific form has one digit before the point, this form has none: 1.5e+20 is 0.15 x 10^21,
    // so p is 21.
    const int p = exp10 + 1;
    const std::string_view d(digits, n);
    const int count = static_cast<int>(n);

    if (negative) out += '-';
    // A whole number of up to 13 digits: 1500 has the digits "15" and p = 4, so two zeros are
    // added and it reads "1500.0". The ".0" makes it read back as a float instead of an integer.
    if (count <= p && p <= 13) {
        out += d;
        out.append(static_cast<std::size_t>(p - count), '0');
        out += ".0";
    } else if (0 < p && p <= 13) {
        // The point falls inside the digits: 12.5 has "125" and p = 2.
        out += d.substr(0, static_cast<std::size_t>(p));
        out += '.';
        out += d.substr(static_cast<std::size_t>(p));
    } else if (-5 <= p && p <= 0) {
        // Small fractions: 0.00015 has "15" and p = -3, so three zeros follow the point. The
        // smallest exponent written this way is that of 0.000001, where p is -5.
        out += "0.";
        out.append(static_cast<std::size_t>(-p), '0');
        out += d;
    } else {
        // What is left is very large or very small and keeps an exponent: 1e13 has p = 14 and
        // gives "1e13", 1e-7 has p = -6 and gives "1e-7". The point appears only with a second
        // digit.
        out += d.front();
        if (n > 1) {
            out += '.';
            out += d.substr(1);
        }
        fmt::format_to(std::back_inserter(out), "e{}", p - 1);
    }
}

// A peer's text, quoted in a failure that may end up in a log line: kept on one line.
std::string described_string(std::string_view s) { return fmt::format("string \"{}\"", text::escape_control_chars(s)); }

}  // namespace

// The type has to be kept down to to_chars, because the shortest digits depend on it: 0.1f gives
// "0.1", but the same value widened to double gives "0.10000000149011612".
void append_float(std::string& out, float value) { append_decimal(out, value); }
void append_double(std::string& out, double value) { append_decimal(out, value); }

std::string describe(const Number& number) {
    switch (number.type) {
        case Number::Type::PosInt: return fmt::format("integer `{}`", number.pos);
        case Number::Type::NegInt: return fmt::format("integer `{}`", number.neg);
        case Number::Type::Float: break;
    }
    std::string text = "floating point `";
    // append_double needs a finite value, so NaN and the infinities are spelled out here.
    if (std::isfinite(number.real))
        append_double(text, number.real);
    else
        text += std::isnan(number.real) ? "NaN" : (number.real < 0 ? "-inf" : "inf");
    text += '`';
    return text;
}

// ---------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
    Value v;
    v.data_ = b;
    return v;
}

// The number's type is stored as the choice of variant alternative: uint64_t, int64_t or double.
// as_number gets it back from there, so the integer 1 and the float 1.0 stay distinct through
// reading and writing.
Value Value::number(const Number& n) {
    Value v;
    switch (n.type) {
        case Number::Type::PosInt: v.data_ = n.pos; break;
        case Number::Type::NegInt: v.data_ = n.neg; break;
        case Number::Type::Float: v.data_ = n.real; break;
    }
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.data_ = std::move(s);
    return v;
}

Value Value::array(Array a) {
    Value v;
    v.data_ = std::move(a);
    return v;
}

Value Value::object(Object o) {
    Value v;
    v.data_ = std::move(o);
    return v;
}

// A value that is no number gives a default Number instead of throwing, so callers test the type
// first when it matters.
Number Value::as_number() const {
    switch (type()) {
        case Type::PosInt: return Number::positive(std::get<std::uint64_t>(data_));
        case Type::NegInt: return Number::negative(std::get<std::int64_t>(data_));
        case Type::Float: return Number::floating(std::get<double>(data_));
        default: return {};
    }
}

// Compares the alternative before the content: the integer 1 is not equal to the float 1.0, and a
// NaN is not equal to itself.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

// ---------------------------------------------------------------------------------------
// Reader

namespace {

constexpr std::size_t line_of(const char* begin, const char* at, std::size_t& column) {
    std::size_t line = 1;
    const char* line_start = begin;
    for (const char* p = begin; p < at; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    column = static_cast<std::size_t>(at - line_start) + 1;
    return line;
}

// Bytes that end the plain run of a string: the quote, the backslash and control characters.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Eight bytes at a time, whether any of them ends a plain run of a string: a control
// character, a quotation mark or a backslash.
constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Nonzero exactly when some byte of x is zero. Which byte is marked is not reliable: the borrow
// from a zero byte can also mark a 0x01 above it, so users compare the whole result with 0.
constexpr std::uint64_t zero_byte(std::uint64_t x) { return (x - kEachByte) & ~x & kHighBits; }

// Taking 0x20 from a smaller byte borrows and sets its high bit, while ~x drops bytes from 0x80
// up, which may have that bit anyway. XOR with a repeated character turns that character into a
// zero byte for zero_byte to find.
constexpr std::uint64_t run_stop(std::uint64_t x) {
    return ((x - 0x20 * kEachByte) & ~x & kHighBits) | zero_byte(x ^ ('"' * kEachByte)) |
           zero_byte(x ^ ('\\' * kEachByte));
}

// The mask of the bytes that end a plain run of a read string (a control character, a
// quotation mark, a backslash) or, for `with_high`, that a written string cannot carry as they
// are (also every byte from 0x80).
template <bool with_high>
BlockMask block_stops(const char* p) {
    // Needs 16 readable bytes at p; memcpy lifts any demand on alignment.
    Block v;
    std::memcpy(&v, p, sizeof v);
    const BlockMask stops = (v < 0x20) | (v == '"') | (v == '\\');
    if constexpr (with_high)
        return stops | (v >= 0x80);
    else
        return stops;
}

// Where the plain run of a string that starts at `p` ends. Most strings, keys above all, end
// within the first block.
const char* scan_plain(const char* p, const char* end) {
    // Returns `end` when nothing stops the run, so callers test for that before they look at the
    // byte. Bytes from 0x80 up belong to the run.
    for (; end - p >= 16; p += 16) {
        const unsigned at = first_marked(block_stops<false>(p));
        if (at != 16) return p + at;
    }
    for (; end - p >= 8; p += 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        // run_stop tells that a stop is among these eight bytes, not where; the byte loop below
        // finds it.
        if (run_stop(x) != 0) break;
    }
    while (p != end && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// The first and the last word of `n` bytes, which together cover them all for n up to twice
// the word's size.
template <class Word>
void copy_ends(char* to, const char* from, std::size_t n) {
    // Needs n of at least one word. With 8-byte words and n = 11 the head covers bytes 0 to 7 and
    // the tail 3 to 10; the overlap is written twice with the same bytes.
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Copies `text` to `to`. Names and most values are short: two overlapping words copy them
// without a call, and without reading a byte outside the text.
void copy_short(char* to, std::string_view text) {
    const char* from = text.data();
    const std::size_t n = text.size();
    // The limits give copy_ends the lengths it can cover: 8 to 16 bytes with 8-byte words, 4 to 7
    // with 4-byte words. Shorter texts, the empty one included, go byte by byte.
    if (n > 16)
        std::memcpy(to, from, n);
    else if (n >= 8)
        copy_ends<std::uint64_t>(to, from, n);
    else if (n >= 4)
        copy_ends<std::uint32_t>(to, from, n);
    else
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

// Whether a written string carries `text` as it is: printable ASCII other than the quotation
// mark and the backslash. Checked in blocks of 16, 8 or 4 bytes whose last one overlaps the
// one before, so that no byte outside the text is read and short texts take one or two steps.
bool all_plain(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 16) {
        for (std::size_t i = 0; i + 16 <= n; i += 16)
            if (any_marked(block_stops<true>(p + i))) return false;
        // The last block ends with the text: for 20 bytes the loop checked 0 to 15 and this checks
        // 4 to 19. At a multiple of 16 it repeats the block before, which does no harm.
        return !any_marked(block_stops<true>(p + n - 16));
    }
    // run_stop lets bytes from 0x80 through, so their high bits are tested separately. Non-ASCII
    // text counts as not plain even when valid, because append_escaped is where its UTF-8 gets
    // checked.
    auto word_plain = [](std::uint64_t x) { return ((x & kHighBits) | run_stop(x)) == 0; };
    if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        return word_plain(a) && word_plain(b);
    }
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        // Both halves in one word; a byte's test never carries into its neighbour's.
        return word_plain(std::uint64_t{a} | std::uint64_t{b} << 32);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80 || kStringStop[c]) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Overflow or underflow of a decimal text that from_chars refused as out of range: the
// decimal exponent of its first significant digit decides between infinity and zero.
double out_of_range_value(std::string_view token) {
    // exp10 becomes the decimal exponent of the first nonzero digit. "123e400" gives 2 + 400 = 402
    // and so infinity; "0.001e-400" gives -3 - 400 = -403 and so zero. The sign is put back at the
    // end, which makes a negative underflow -0.0.
    const bool negative = !token.empty() && token.front() == '-';
    if (negative) token.remove_prefix(1);
    long long exp10 = 0;
    bool seen_digit = false, in_fraction = false;
    std::size_t i = 0;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        const char c = token[i];
        if (c == '.') {
            in_fraction = true;
            continue;
        }
        if (!seen_digit) {
            if (c == '0') {
                // Zeros before the point do not count, while those behind it push the first
                // significant digit one place further down.
                if (in_fraction) --exp10;
                continue;
            }
            seen_digit = true;
            if (in_fraction) --exp10;
        } else if (!in_fraction) {
            ++exp10;
        }
    }
    if (i < token.size()) {
        ++i;
        bool exp_negative = false;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) exp_negative = token[i++] == '-';
        long long e = 0;
        // The cap keeps an exponent of many digits from overflowing, and is still far beyond the
        // range of a double.
        for (; i < token.size(); ++i) e = std::min<long long>(e * 10 + (token[i] - '0'), 1'000'000'000);
        exp10 += exp_negative ? -e : e;
    }
    // The sign of the exponent is enough, since from_chars refuses only magnitudes near or beyond
    // 1e308 and 1e-308, far away from 1.
    const double magnitude = exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

}  // namespace

Reader::Reader(std::string_view text)
    : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {
    // Bad UTF-8 anywhere fails the reader before its first value. pos_ moves to the offending
    // sequence first, because fail() takes line and column from it.
    const std::size_t valid = valid_utf8_prefix(text);
    if (valid != text.size()) {
        pos_ = begin_ + valid;
        fail("invalid UTF-8");
    }
}

// The first failure is kept, so the messages of callers that give up afterwards do not replace the
// cause. The place is taken from pos_ at this moment, so a step has to fail before it moves on.
void Reader::fail(std::string message) {
    if (failed_) return;
    failed_ = true;
    error_.message = std::move(message);
    error_.line = line_of(begin_, pos_, error_.column);
}

// Takes over the message alone; the line and column become those of this reader's current
// position.
void Reader::fail(const Error& inner) { fail(inner.message); }

// Returns false in every case, so that a step can record its failure and leave in one statement.
bool Reader::stop(const char* message) {
    fail(std::string(message));
    return false;
}

// Clears the failure as well, so a caller can try another reading from the same point. The budget
// goes back too, because containers entered since then have lowered it. The checkpoint has to come
// from this reader, as it holds a pointer into its text.
void Reader::restore(const Checkpoint& point) {
    pos_ = point.at;
    budget_ = point.budget;
    first_ = point.first;
    failed_ = false;
    error_ = {};
}

// Describes the next value for a failure message. Null, booleans, numbers and strings are read on
// the way; an array or object is only named and stays unread.
std::string Reader::found() {
    switch (peek()) {
        case Kind::Null: take_null(); return "null";
        case Kind::Bool: {
            bool b = false;
            take_bool(b);
            return b ? "boolean `true`" : "boolean `false`";
        }
        case Kind::Number: {
            Number n;
            take_number(n);
            return describe(n);
        }
        case Kind::String: {
            std::string_view s;
            take_str(s);
            return described_string(s);
        }
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
        case Kind::End:
        case Kind::Invalid: break;
    }
    return "nothing";
}

// A word cut by the end of the text and a misspelled one fail differently: "tru" is an EOF, "trux"
// an unexpected ident at the 'x'. What follows the word is left to the next step.
bool Reader::parse_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ == end_) return stop("EOF while parsing a value");
        if (*pos_ != c) return stop("expected ident");
        ++pos_;
    }
    return true;
}

bool Reader::take_null() {
    if (peek() != Kind::Null) return stop("expected value");
    return parse_literal("null");
}

bool Reader::take_bool(bool& out) {
    if (peek() != Kind::Bool) return stop("expected value");
    out = *pos_ == 't';
    return parse_literal(out ? "true" : "false");
}

bool Reader::take_number(Number& out) {
    if (peek() != Kind::Number) return stop("expected value");
    return parse_number(out);
}

// Needs pos_ before the end, at '-' or a digit. The text is checked against the JSON grammar while
// an integer is gathered; a fraction, an exponent or a too large integer makes it a double
// instead.
bool Reader::parse_number(Number& out) {
    const char* start = pos_;
    const bool negative = *pos_ == '-';
    if (negative) ++pos_;
    if (pos_ == end_) return stop("EOF while parsing a value");
    std::uint64_t value = 0;
    bool overflow = false;
    if (*pos_ == '0') {
        ++pos_;
        // JSON allows no leading zeros, so "01" fails at the '1'.
        if (pos_ != end_ && *pos_ >= '0' && *pos_ <= '9') return stop("invalid number");
    } else if (*pos_ >= '1' && *pos_ <= '9') {
        while (pos_ != end_ && *pos_ >= '0' && *pos_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*pos_ - '0');
            // Tests before multiplying: after 1844674407370955161 a digit 5 still gives the
            // largest uint64_t, while a 6 lowers the limit to 1844674407370955160 and overflows.
            // The wrapped value is not used then, as overflow sets is_float.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            value = value * 10 + digit;
            ++pos_;
        }
    } else {
        fail("invalid number");
        return false;
    }
    bool is_float = overflow;
    if (pos_ != end_ && *pos_ == '.') {
        ++pos_;
        if (pos_ == end_ || *pos_ < '0' || *pos_ > '9') return stop(pos_ == end_ ? "EOF while parsing a value" : "invalid number");
        while (pos_ != end_ && *pos_ >= '0' && *pos_ <= '9') ++pos_;
        is_float = true;
    }
    if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
        ++pos_;
        if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
        if (pos_ == end_ || *pos_ < '0' || *pos_ > '9') return stop(pos_ == end_ ? "EOF while parsing a value" : "invalid number");
        while (pos_ != end_ && *pos_ >= '0' && *pos_ <= '9') ++pos_;
        is_float = true;
    }
    if (!is_float) {
        // "-0" is the integer zero: a negative integer is always below zero.
        if (!negative || value == 0) {
            out = Number::positive(value);
            return true;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // 2^63 itself does not fit int64_t as a positive number, so the minimum is given directly
        // instead of by negation. One step lower, -9223372036854775809, falls through and becomes
        // a double.
        if (value <= kMinMagnitude) {
            out = Number::negative(value == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(value));
            return true;
        }
    }
    double real = 0.0;
    // Converts from the sign onward. The grammar has been checked, so the range is what can still
    // go wrong, and then from_chars leaves `real` unset.
    const auto res = std::from_chars(start, pos_, real);
    if (res.ec == std::errc::result_out_of_range)
        real = out_of_range_value(std::string_view(start, static_cast<std::size_t>(pos_ - start)));
    out = Number::floating(real);
    return true;
}

bool Reader::parse_escape(std::string& scratch) {
    // At the backslash.
    ++pos_;
    if (pos_ == end_) return stop("EOF while parsing a string");
    // pos_ is already behind the letter when an unknown escape fails, so the reported column is
    // the one after it.
    const char c = *pos_++;
    switch (c) {
        case '"': scratch += '"'; return true;
        case '\\': scratch += '\\'; return true;
        case '/': scratch += '/'; return true;
        case 'b': scratch += '\b'; return true;
        case 'f': scratch += '\f'; return true;
        case 'n': scratch += '\n'; return true;
        case 'r': scratch += '\r'; return true;
        case 't': scratch += '\t'; return true;
        case 'u': break;
        default: fail("invalid escape"); return false;
    }
    auto hex4 = [this](char32_t& out) {
        // Reads exactly four hexadecimal digits of either case, and leaves pos_ at the character
        // that is none.
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ == end_) return stop("EOF while parsing a string");
            const int v = hex_value(*pos_);
            if (v < 0) return stop("invalid escape");
            out = (out << 4) | static_cast<char32_t>(v);
            ++pos_;
        }
        return true;
    };
    char32_t unit = 0;
    if (!hex4(unit)) return false;
    // A low surrogate has meaning only behind a high one, where the code below reads it itself.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return stop("lone trailing surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // Only a following low-surrogate escape completes it.
        if (end_ - pos_ < 2 || pos_[0] != '\\' || pos_[1] != 'u') return stop("lone leading surrogate in hex escape");
        pos_ += 2;
        char32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return stop("lone leading surrogate in hex escape");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch, unit);
    return true;
}

// A string without escapes is returned as a view into the text, without a copy. One with escapes
// is built up in `scratch` and the view points there, so it holds until that buffer is used again.
bool Reader::parse_string(std::string_view& out, std::string& scratch) {
    // At the opening quote.
    ++pos_;
    const char* start = pos_;
    pos_ = scan_plain(pos_, end_);
    if (pos_ == end_) return stop("EOF while parsing a string");
    if (*pos_ == '"') {
        out = std::string_view(start, static_cast<std::size_t>(pos_ - start));
        ++pos_;
        return true;
    }
    // The first stop was no closing quote: the run read so far is the start of the unescaped copy,
    // and assign drops what an earlier string left.
    scratch.assign(start, pos_);
    for (;;) {
        if (pos_ == end_) return stop("EOF while parsing a string");
        const char c = *pos_;
        if (c == '"') {
            ++pos_;
            out = scratch;
            return true;
        }
        if (c == '\\') {
            if (!parse_escape(scratch)) return false;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) return stop("control character (\\u0000-\\u001F) found while parsing a string");
        // The byte at pos_ is no stop here, so the run has at least one byte and the loop moves
        // on.
        const char* run = pos_;
        pos_ = scan_plain(pos_, end_);
        scratch.append(run, pos_);
    }
}

// The view may point into scratch_, which the next string with an escape overwrites. Use
// take_string, which copies, to keep the text.
bool Reader::take_str(std::string_view& out) {
    if (peek() != Kind::String) return stop("expected value");
    return parse_string(out, scratch_);
}

bool Reader::take_string(std::string& out) {
    std::string_view view;
    if (!take_str(view)) return false;
    out.assign(view);
    return true;
}

bool Reader::enter(Kind kind) {
    if (peek() != kind) return stop("expected value");
    // The last unit of the budget is not spent: with a budget of 3, two containers can be open and
    // the third one fails. The limit bounds the recursion of capture_value.
    if (budget_ == 1) return stop("recursion limit exceeded");
    --budget_;
    ++pos_;
    // No comma is expected before the first element.
    first_ = true;
    return true;
}

bool Reader::enter_array() { return enter(Kind::Array); }

// Reads small integers in bulk after enter_array. True means the closing bracket was read too;
// false without a failure means the caller goes on element by element from here. In "[1,2,300]" it
// appends 1 and 2, stops before ",300" and returns false. An empty array is left to the caller as
// well.
bool Reader::take_byte_run(std::vector<std::uint8_t>& out) {
    if (failed_) return false;
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    auto digit = [](char c) { return static_cast<unsigned>(c - '0') <= 9; };
    // Values gather in a local block before they go to `out`: a byte stored through the
    // vector could alias the reader's own fields, which the loop would then read again.
    std::uint8_t block[64];
    std::size_t count = 0;
    const char* const end = end_;
    const char* taken = pos_;  // behind the last whole element
    bool first = first_;
    bool closed = false;
    auto ends_number = [&](char c) { return !digit(c) && c != '.' && c != 'e' && c != 'E'; };
    for (;;) {
        // The compact form first: a comma, one to three digits and what follows them, all
        // within the text, so no step needs to look for its end.
        while (!first && end - taken >= 5 && taken[0] == ',') {
            // The subtraction wraps for characters below '0', so one comparison with 9 rules out
            // whatever is not a digit.
            const unsigned d1 = static_cast<unsigned>(taken[1] - '0'), d2 = static_cast<unsigned>(taken[2] - '0'),
                           d3 = static_cast<unsigned>(taken[3] - '0');
            if (d1 > 9) break;
            // A leading 0 is a number of its own, so in ",01" one digit is taken and the '1'
            // behind it fails the next test. In ",105," all three digits are taken and give 105.
            const std::size_t digits = d1 == 0 || d2 > 9 ? 1 : d3 > 9 ? 2 : 3;
            // Refuses a fourth digit, a fraction and an exponent, so ",12.5" is not taken as 12.
            if (!ends_number(taken[1 + digits])) break;
            const unsigned value = digits == 1 ? d1 : digits == 2 ? d1 * 10 + d2 : d1 * 100 + d2 * 10 + d3;
            if (value > 255) break;
            block[count++] = static_cast<std::uint8_t>(value);
            taken += 1 + digits;
            if (count == sizeof block) {
                out.insert(out.end(), block, block + count);
                count = 0;
            }
        }
        // Only whole elements are taken, so whatever this loop leaves to next_element() and
        // the integer rule reads and fails exactly as they always do.
        const char* p = taken;
        while (p != end && space(*p)) ++p;
        if (p == end) break;
        if (!first) {
            // Reached only after an element; a bracket straight after the opening one is no digit
            // and ends the run further down.
            if (*p == ']') {
                taken = p + 1;
                closed = true;
                break;
            }
            if (*p != ',') break;
            ++p;
            while (p != end && space(*p)) ++p;
            if (p == end) break;
        }
        if (!digit(*p)) break;
        unsigned value = static_cast<unsigned>(*p++ - '0');
        // No digit may follow a leading 0. Otherwise at most two more are read, which keeps the
        // value below 1000.
        if (value != 0) {
            for (int more = 0; more < 2 && p != end && digit(*p); ++more)
                value = value * 10 + static_cast<unsigned>(*p++ - '0');
        }
        // A number that ends with the text counts as whole here; the missing bracket is for the
        // next step to report.
        if (p != end && !ends_number(*p)) break;
        if (value > 255) break;
        block[count++] = static_cast<std::uint8_t>(value);
        // Moves on only after a whole element, so a break above leaves the comma and the number
        // behind it unread.
        taken = p;
        first = false;
        if (count == sizeof block) {
            out.insert(out.end(), block, block + count);
            count = 0;
        }
    }
    // The rest of the block goes out in both cases, since pos_ moves behind these elements.
    out.insert(out.end(), block, block + count);
    pos_ = taken;
    first_ = first;
    // Gives back the level that enter() took, as the bracket was read here.
    if (closed) ++budget_;
    return closed;
}

bool Reader::enter_object() { return enter(Kind::Object); }

// Passes over one value but still checks its syntax. It works without recursion, so deep nesting
// costs one character of skip_stack_ per level and no call stack.
void Reader::skip() {
    if (failed_) return;
    // The open containers, innermost last: '[' or '{'. Bounded by the text, not the budget.
    skip_stack_.clear();
    std::string_view key;
    for (;;) {
        // A value is expected here.
        skip_ws();
        if (pos_ == end_) {
            fail("EOF while parsing a value");
            return;
        }
        // In this switch `break` means that a value is complete, and `continue` that another value
        // has to follow.
        switch (*pos_) {
            case '[':
                ++pos_;
                skip_ws();
                if (pos_ != end_ && *pos_ == ']') {
                    ++pos_;
                    // An empty container is a complete value and is not put on the stack.
                    break;
                }
                skip_stack_ += '[';
                continue;
            case '{':
                ++pos_;
                skip_ws();
                if (pos_ != end_ && *pos_ == '}') {
                    ++pos_;
                    break;
                }
                skip_stack_ += '{';
                if (!read_member_key(key)) return;
                continue;
            case '"': {
                std::string_view s;
                // The string is parsed in full so that its escapes are checked; this may overwrite
                // scratch_ and with it a view from take_str.
                if (!parse_string(s, scratch_)) return;
                break;
            }
            case 't':
                if (!parse_literal("true")) return;
                break;
            case 'f':
                if (!parse_literal("false")) return;
                break;
            case 'n':
                if (!parse_literal("null")) return;
                break;
            default:
                if (*pos_ == '-' || (*pos_ >= '0' && *pos_ <= '9')) {
                    Number n;
                    if (!parse_number(n)) return;
                    break;
                }
                fail("expected value");
                return;
        }
        // A value ended: close containers until one continues with a comma.
        for (;;) {
            // No container is open, so the value that ended is the one to be skipped. In "[[1],2]"
            // the first ']' leaves one '[' on the stack, the comma leads back for the 2, and the
            // last ']' empties it.
            if (skip_stack_.empty()) return;
            const bool in_array = skip_stack_.back() == '[';
            skip_ws();
            if (pos_ == end_) {
                fail(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
                return;
            }
            if (*pos_ == ',') {
                ++pos_;
                skip_ws();
                if (pos_ != end_ && *pos_ == (in_array ? ']' : '}')) {
                    fail("trailing comma");
                    return;
                }
                if (!in_array && !read_member_key(key)) return;
                // Leaves the inner loop; the outer one reads the value behind the comma.
                break;
            }
            if (*pos_ == (in_array ? ']' : '}')) {
                ++pos_;
                skip_stack_.pop_back();
                // The closed container is itself a value of the one around it, so the same
                // questions are asked again one level up.
                continue;
            }
            fail(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
            return;
        }
    }
}

Value Reader::capture() { return capture_value(); }

// Builds the tree by recursion, whose depth the budget in enter() limits. A failure gives a null
// value, which looks like a read null, so callers have to check for the failure.
Value Reader::capture_value() {
    switch (peek()) {
        case Kind::Null: take_null(); return {};
        case Kind::Bool: {
            bool b = false;
            take_bool(b);
            return Value::boolean(b);
        }
        case Kind::Number: {
            Number n;
            take_number(n);
            return Value::number(n);
        }
        case Kind::String: {
            std::string s;
            take_string(s);
            return Value::string(std::move(s));
        }
        case Kind::Array: {
            Value::Array items;
            if (!enter_array()) return {};
            while (next_element()) {
                items.push_back(capture_value());
                // A failure inside the element discards the whole array instead of keeping a part
                // of it.
                if (failed_) return {};
            }
            return Value::array(std::move(items));
        }
        case Kind::Object: {
            Value::Object members;
            if (!enter_object()) return {};
            std::string_view key;
            while (next_key(key)) {
                // The key is copied before the value is read, because its view may point into
                // scratch_, which strings in the value can overwrite.
                Member member{std::string(key), {}};
                member.value = capture_value();
                if (failed_) return {};
                // Members are added in text order with no look at earlier names, so a repeated
                // name is kept twice.
                members.push_back(std::move(member));
            }
            return Value::object(std::move(members));
        }
        case Kind::End: fail("EOF while parsing a value"); return {};
        case Kind::Invalid: fail("expected value"); return {};
    }
    return {};
}

// Has to follow the last value: it fails on anything but white space behind it, and passes on an
// earlier failure.
bool Reader::finish() {
    if (failed_) return false;
    skip_ws();
    if (pos_ != end_) return stop("trailing characters");
    return true;
}

Result<Value> parse(std::string_view text) {
    Reader reader(text);
    Value value = reader.capture();
    // capture() gives no sign of a failure itself; finish() reports it together with trailing
    // text.
    if (!reader.finish()) return std::unexpected(reader.error());
    return value;
}

// ---------------------------------------------------------------------------------------
// HeldReader

void HeldReader::fail(std::string message) {
    // Keeps the first failure, as Reader does. There is no text, so no line or column is set.
    if (failed_) return;
    failed_ = true;
    error_.message = std::move(message);
}

// Goes back to the value and drops the containers entered since the checkpoint. The tree is not
// rolled back: what take_string or capture moved out stays moved out.
void HeldReader::restore(const Checkpoint& point) {
    current_ = point.at;
    frames_.resize(point.frames);
    failed_ = false;
    error_ = {};
}

Kind HeldReader::peek() const {
    // Without a current value, or after a failure, the answer is End, which makes the take and
    // enter steps refuse.
    if (failed_ || current_ == nullptr) return Kind::End;
    switch (current_->type()) {
        case Value::Type::Null: return Kind::Null;
        case Value::Type::Bool: return Kind::Bool;
        case Value::Type::PosInt:
        case Value::Type::NegInt:
        case Value::Type::Float: return Kind::Number;
        case Value::Type::String: return Kind::String;
        case Value::Type::Array: return Kind::Array;
        case Value::Type::Object: return Kind::Object;
    }
    return Kind::End;
}

// The current value counts as read afterwards, a whole array or object included, although Reader
// leaves those unread.
std::string HeldReader::found() {
    if (current_ == nullptr) return "nothing";
    std::string text;
    switch (current_->type()) {
        case Value::Type::Null: text = "null"; break;
        case Value::Type::Bool: text = current_->as_bool() ? "boolean `true`" : "boolean `false`"; break;
        case Value::Type::PosInt:
        case Value::Type::NegInt:
        case Value::Type::Float: text = describe(current_->as_number()); break;
        case Value::Type::String: text = described_string(current_->as_string()); break;
        case Value::Type::Array: text = "sequence"; break;
        case Value::Type::Object: text = "map"; break;
    }
    consumed();
    return text;
}

bool HeldReader::take_null() {
    if (peek() != Kind::Null) return stop("expected value");
    consumed();
    return true;
}

bool HeldReader::take_bool(bool& out) {
    if (peek() != Kind::Bool) return stop("expected value");
    out = current_->as_bool();
    consumed();
    return true;
}

bool HeldReader::take_number(Number& out) {
    if (peek() != Kind::Number) return stop("expected value");
    out = current_->as_number();
    consumed();
    return true;
}

// The view points into the tree itself, so it stays good while that string is neither moved nor
// changed.
bool HeldReader::take_str(std::string_view& out) {
    if (peek() != Kind::String) return stop("expected value");
    out = current_->as_string();
    consumed();
    return true;
}

bool HeldReader::take_string(std::string& out) {
    if (peek() != Kind::String) return stop("expected value");
    // Moves the string out instead of copying it, so the tree is used up by reading and the same
    // value cannot be read a second time.
    out = std::move(current_->as_string());
    consumed();
    return true;
}

bool HeldReader::enter_array() {
    if (peek() != Kind::Array) return stop("expected value");
    // The frame has to take the container's address before consumed() ends its turn as the current
    // value.
    frames_.push_back({current_, 0});
    consumed();
    return true;
}

bool HeldReader::next_element() {
    // False means the end of the array or a failure, so callers check which. At the end the frame
    // is dropped, and the next call continues the container around it.
    if (failed_ || frames_.empty()) return false;
    Frame& frame = frames_.back();
    auto& items = frame.container->as_array();
    if (frame.next < items.size()) {
        // Points into the container's storage, which must not change in size meanwhile. An element
        // the caller did not read is simply passed over by the next call.
        current_ = &items[frame.next++];
        return true;
    }
    frames_.pop_back();
    return false;
}

bool HeldReader::enter_object() {
    if (peek() != Kind::Object) return stop("expected value");
    frames_.push_back({current_, 0});
    consumed();
    return true;
}

bool HeldReader::next_key(std::string_view& key) {
    if (failed_ || frames_.empty()) return false;
    Frame& frame = frames_.back();
    auto& members = frame.container->as_object();
    if (frame.next < members.size()) {
        Member& member = members[frame.next++];
        // The key is a view of the member's own name, so it stays valid while the value is read or
        // moved out.
        key = member.key;
        current_ = &member.value;
        return true;
    }
    frames_.pop_back();
    return false;
}

// The tree has been built already, so nothing inside needs checking and a container is passed over
// in one step.
void HeldReader::skip() {
    if (peek() == Kind::End) {
        fail("EOF while parsing a value");
        return;
    }
    consumed();
}

Value HeldReader::capture() {
    if (peek() == Kind::End) {
        fail("EOF while parsing a value");
        return {};
    }
    // Takes the whole subtree by move, without the recursion that Reader needs, and leaves a
    // moved-from value in the tree.
    Value value = std::move(*current_);
    consumed();
    return value;
}

// ---------------------------------------------------------------------------------------
// Writer

namespace {

// The decimal text of every byte value: up to three digits, and how many.
struct ByteDigits {
    char text[3];
    std::uint8_t size;
};

constexpr std::array<ByteDigits, 256> kByteDigits = [] {
    std::array<ByteDigits, 256> table{};
    for (int v = 0; v < 256; ++v) {
        auto& d = table[static_cast<std::size_t>(v)];
        // Writes the digits from the left: 7 gives "7", 42 gives "42", and 205 gives '2', then 20
        // % 10 = '0', then '5'. Places not used stay zero.
        if (v >= 100) d.text[d.size++] = static_cast<char>('0' + v / 100);
        if (v >= 10) d.text[d.size++] = static_cast<char>('0' + v / 10 % 10);
        d.text[d.size++] = static_cast<char>('0' + v % 10);
    }
    return table;
}();

}  // namespace

// At least doubles the capacity, so that many small appends cause few reallocations; one large
// append gets the room it needs.
void Writer::reserve_more(std::size_t bytes) { out_.reserve(std::max(out_.capacity() * 2, out_.size() + bytes)); }

// The callback writes into the room asked for and returns how many bytes it used, here the text
// and perhaps a comma. need_comma_ is true after a value or a closed container and false after an
// opening bracket or a key, so the next value knows whether to separate itself.
void Writer::token(std::string_view text) {
    emit(text.size() + 1, [&](char* p) {
        char* at = p;
        if (need_comma_) *at++ = ',';
        return static_cast<std::size_t>(std::copy(text.begin(), text.end(), at) - p);
    });
    need_comma_ = true;
}

void Writer::open(char bracket) {
    emit(2, [&](char* p) {
        std::size_t n = 0;
        if (need_comma_) p[n++] = ',';
        p[n++] = bracket;
        return n;
    });
    // The first element gets no comma.
    need_comma_ = false;
}

// Writes no comma even when the flag is set. Afterwards the container counts as a value of the one
// around it.
void Writer::close(char bracket) {
    emit(1, [&](char* p) {
        *p = bracket;
        return std::size_t{1};
    });
    need_comma_ = true;
}

template <class I>
void Writer::append_integer(I v) {
    // A comma and at most 20 characters: both -9223372036854775808 and 18446744073709551615 are
    // that long.
    emit(21, [&](char* p) {
        char* at = p;
        if (need_comma_) *at++ = ',';
        return static_cast<std::size_t>(std::to_chars(at, p + 21, v).ptr - p);
    });
    need_comma_ = true;
}

void Writer::integer(std::int64_t v) { append_integer(v); }
void Writer::integer(std::uint64_t v) { append_integer(v); }

void Writer::bytes(std::span<const std::uint8_t> bytes) {
    // Each value takes at most three digits and a comma; each digit triple is copied whole and
    // the position moves by the value's own length.
    emit(bytes.size() * 4 + 3, [&](char* p) {
        char* at = p;
        if (need_comma_) *at++ = ',';
        *at++ = '[';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) *at++ = ',';
            const auto& digits = kByteDigits[bytes[i]];
            // Copies three characters even for "7". The surplus is overwritten by what follows or
            // lies behind the returned length, and the room asked for covers it with four bytes a
            // value.
            std::memcpy(at, digits.text, 3);
            at += digits.size;
        }
        *at++ = ']';
        return static_cast<std::size_t>(at - p);
    });
    need_comma_ = true;
}

void Writer::f32(float v) {
    // JSON has no NaN or infinity, so null is written. This returns before the comma flag is
    // touched, which is left to null().
    if (!std::isfinite(v)) return null();
    if (std::exchange(need_comma_, true)) out_ += ',';
    append_float(out_, v);
}

void Writer::f64(double v) {
    if (!std::isfinite(v)) return null();
    if (std::exchange(need_comma_, true)) out_ += ',';
    append_double(out_, v);
}

void Writer::string(std::string_view text) {
    quoted(std::exchange(need_comma_, true), text, false);
}

// A surrogate or a value above U+10FFFF is written as U+FFFD, by way of append_utf8.
void Writer::character(char32_t c) {
    std::string encoded;
    append_utf8(encoded, c);
    string(encoded);
}

void Writer::key(std::string_view name) {
    // The old flag says whether a member came before; clearing it lets the value follow the colon
    // without a comma.
    quoted(std::exchange(need_comma_, false), name, true);
}

// Text without anything to escape has a known length and is written in one step; the rest goes
// through the slower scan, which also replaces invalid UTF-8.
void Writer::quoted(bool comma, std::string_view text, bool key) {
    if (all_plain(text)) return plain_quoted(comma, text, key);
    if (comma) out_ += ',';
    append_escaped(text);
    if (key) out_ += ':';
}

void Writer::plain_quoted(bool comma, std::string_view text, bool key) {
    // The whole token in one step.
    emit(text.size() + 4, [&](char* p) {
        char* at = p;
        if (comma) *at++ = ',';
        *at++ = '"';
        copy_short(at, text);
        at += text.size();
        *at++ = '"';
        if (key) *at++ = ':';
        return static_cast<std::size_t>(at - p);
    });
}

void Writer::append_escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Bytes from run to i can go out unchanged and are copied together by flush(). Whatever is
    // replaced ends the run and starts a new one behind it: a"b is copied as a, then the escaped
    // quote, then b.
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    auto flush = [&] { out_.append(text.data() + run, i - run); };
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t bad = 0;
            const std::size_t len = utf8_sequence(p + i, n - i, bad);
            if (len != 0) {
                // Valid sequences are not escaped; they just become part of the run.
                i += len;
                continue;
            }
            flush();
            out_ += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop moves on. The cut sequence E2 82 is replaced by one
            // U+FFFD, not two.
            i += bad;
            run = i;
            continue;
        }
        flush();
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
                break;
        }
        ++i;
        run = i;
    }
    flush();
    out_ += '"';
}

// Writes the tree by recursion, as deep as the tree itself. Commas need no care here, since the
// called steps keep need_comma_, and a number is written by its stored type, so 1.0 does not turn
// into 1.
void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null: null(); return;
        case Value::Type::Bool: boolean(v.as_bool()); return;
        case Value::Type::PosInt: integer(v.as_number().pos); return;
        case Value::Type::NegInt: integer(v.as_number().neg); return;
        case Value::Type::Float: f64(v.as_number().real); return;
        case Value::Type::String: string(v.as_string()); return;
        case Value::Type::Array:
            begin_array();
            for (const Value& item : v.as_array()) value(item);
            end_array();
            return;
        case Value::Type::Object:
            begin_object();
            for (const Member& member : v.as_object()) {
                key(member.key);
                value(member.value);
            }
            end_object();
            return;
    }
}

// Expects compact JSON with matching brackets: white space outside strings would be copied
// through, and a surplus closing bracket would take the unsigned depth below zero. {"a":[]}
// becomes three lines, with "a": [] indented by two spaces in the middle.
std::string indent(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    std::size_t depth = 0;
    auto new_line = [&] {
        out += '\n';
        out.append(2 * depth, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
            case '"': {
                // Strings pass through untouched, escapes included.
                const std::size_t start = i++;
                while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
                // i stands on the closing quote, which the + 1 takes in. A backslash was passed
                // together with the character behind it, so an escaped quote did not end the
                // string.
                out.append(compact.substr(start, i - start + 1));
                break;
            }
            case '{':
            case '[':
                // Empty containers stay on one line; both brackets are taken here, so the depth
                // does not change.
                if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
                    out += c;
                    out += compact[++i];
                    break;
                }
                out += c;
                ++depth;
                new_line();
                break;
            case '}':
            case ']':
                // Lowered before the new line, so the bracket aligns with the line that opened it.
                --depth;
                new_line();
                out += c;
                break;
            case ',':
                out += ',';
                new_line();
                break;
            case ':': out += ": "; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace zelq_common::json
