#pragma once

// The JSON of the system: a pull reader over one text, a held value for content that has to
// wait for its tag, a reader over such a held value with the same interface, and a compact
// writer. The acceptance rules of the product's messages are token-level (which bytes count
// as white space, integer or float by spelling, a repeated member refused before its value is
// read, skipped values exempt from the nesting budget), so the reader exposes tokens rather
// than a document.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::json {

// A decoding failure: what went wrong and where reading stopped. Line and column count from
// 1; both are 0 for a failure that has no place in a text (a held value decoded on its own).
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // The project error: invalid data, "<message> at line L column C".
    zelq_common::Error to_error() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// UTF-8 as RFC 3629 has it: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
std::size_t valid_utf8_prefix(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// Appends `c` as UTF-8; a surrogate or a value above U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The one Unicode scalar value that `text` holds, or nothing when it holds none, several or
// invalid UTF-8.
bool single_scalar(std::string_view text, char32_t& out);

// What the next value is, judged by its first byte. `End` is the end of the input (or of the
// held content); `Invalid` a byte that starts no JSON value.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

namespace detail {
// The kind of value each first byte starts.
inline constexpr auto kKindOf = [] {
    std::array<Kind, 256> kinds{};
    kinds.fill(Kind::Invalid);
    kinds['n'] = Kind::Null;
    kinds['t'] = kinds['f'] = Kind::Bool;
    kinds['"'] = Kind::String;
    kinds['['] = Kind::Array;
    kinds['{'] = Kind::Object;
    kinds['-'] = Kind::Number;
    for (char c = '0'; c <= '9'; ++c) kinds[static_cast<unsigned char>(c)] = Kind::Number;
    return kinds;
}();
}  // namespace detail

// A number as the text wrote it: an integer without fraction and exponent that fits 64 bits
// is `PosInt` (non-negative, "-0" included) or `NegInt` (below zero); everything else is
// `Float`.
struct Number {
    enum class Type : std::uint8_t { PosInt, NegInt, Float };
    Type type = Type::PosInt;
    std::uint64_t pos = 0;
    std::int64_t neg = 0;
    double real = 0.0;

    static Number positive(std::uint64_t v) { return {Type::PosInt, v, 0, 0.0}; }
    static Number negative(std::int64_t v) { return {Type::NegInt, 0, v, 0.0}; }
    static Number floating(double v) { return {Type::Float, 0, 0, v}; }
    bool operator==(const Number&) const = default;
};

// "integer `5`", "integer `-5`" or "floating point `1.5`", as failures describe a number.
std::string describe(const Number& number);

// The decimal text of a float as the writer lays it out (part of the wire format): shortest
// round-trip digits, "1.0" for integral values, an exponent only outside 1e-5 .. 1e13.
// NaN and infinities have no JSON form; the writer puts null for them.
void append_float(std::string& out, float value);
void append_double(std::string& out, double value);

struct Member;

// A parsed JSON value that keeps object members in text order, repeated keys included, and
// tells non-negative integers, negative integers and floats apart as the text wrote them.
class Value {
public:
    enum class Type : std::uint8_t { Null, Bool, PosInt, NegInt, Float, String, Array, Object };
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    Value() = default;
    static Value boolean(bool b);
    static Value number(const Number& n);
    static Value string(std::string s);
    static Value array(Array a);
    static Value object(Object o);

    Type type() const { return static_cast<Type>(data_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool as_bool() const { return std::get<bool>(data_); }
    Number as_number() const;
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    bool operator==(const Value& other) const;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
        data_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

// Pull reader over one text. Every reading step skips the four JSON white-space bytes first,
// consumes exactly one token or value and leaves the position behind it. The first failure
// is latched: later steps do nothing and report false, so a decoder checks `ok()` once at
// the end of a value instead of after every token.
class Reader {
public:
    static constexpr bool held = false;
    // Entering an array or object takes one, leaving gives it back; entering one with only
    // one left fails, so 127 levels read and 128 do not.
    static constexpr std::uint32_t kNestingBudget = 128;

    // A text that is not valid UTF-8 leaves the reader failed before anything is read.
    explicit Reader(std::string_view text);

    bool ok() const { return !failed_; }
    const Error& error() const { return error_; }
    // Latches the first failure, with the line and column of the current position.
    void fail(std::string message);
    // Adopts the message of a failure met in a held value read on behalf of this text.
    void fail(const Error& inner);

    // Inline with the other steps a decoder takes per token: they run for every value.
    Kind peek() {
        if (failed_) return Kind::End;
        skip_ws();
        if (pos_ == end_) return Kind::End;
        return detail::kKindOf[static_cast<unsigned char>(*pos_)];
    }
    // Consumes the next value and describes it the way failures name what was found
    // ("integer `5`", "string \"a\"", "sequence", "map", ...).
    std::string found();

    bool take_null();
    bool take_bool(bool& out);
    bool take_number(Number& out);
    // The decoded string; the view stays valid until the next string is read.
    bool take_str(std::string_view& out);
    bool take_string(std::string& out);

    bool enter_array();
    // True when another element follows (the position is then at it), false at the closing
    // bracket (consumed) or on a failure.
    bool next_element() { return advance(']', "EOF while parsing a list", "expected `,` or `]`"); }
    // Inside an array, at its start or after an element: appends the elements that follow
    // while each is an integer from 0 to 255 written plainly (digits, no leading zero), the
    // common form of bytes. True once it also took the closing bracket; false where an element
    // needs the general steps, which go on from the element before it as if nothing was read.
    bool take_byte_run(std::vector<std::uint8_t>& out);
    bool enter_object();
    // True with the member's decoded key when another member follows (the position is then
    // at its value, after the colon), false at the closing brace or on a failure. The key
    // stays valid until the next key is read.
    bool next_key(std::string_view& key) {
        return advance('}', "EOF while parsing an object", "expected `,` or `}`") && read_member_key(key);
    }

    // Consumes one well-formed value without building anything. Iterative, and exempt from
    // the nesting budget: ignored members may nest as deep as the text goes.
    void skip();
    // Consumes one value into a held value; its nesting counts against the budget.
    Value capture();

    // Only white space may follow the value.
    bool finish();

    // A position to come back to after a trial read (lenient fields); restoring also clears
    // a failure met since.
    struct Checkpoint {
        const char* at;
        std::uint32_t budget;
        bool first;
    };
    Checkpoint checkpoint() const { return {pos_, budget_, first_}; }
    void restore(const Checkpoint& point);

    std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }

private:
    void skip_ws() {
        while (pos_ != end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) ++pos_;
    }
    // Latches `message` and reports false, for the reading steps' early returns.
    bool stop(std::string message) {
        fail(std::move(message));
        return false;
    }
    // The same out of line, so that the inline steps carry no string building.
    [[gnu::cold, gnu::noinline]] bool stop(const char* message);
    bool enter(Kind kind);
    // Moves on inside the container that `close` ends: true when an element or member follows.
    bool advance(char close, const char* eof, const char* expected) {
        if (failed_) return false;
        skip_ws();
        if (pos_ == end_) return stop(eof);
        if (*pos_ == close) {
            // Right after the opening bracket, or after an element: a comma before it is caught below.
            first_ = false;
            ++pos_;
            ++budget_;
            return false;
        }
        if (first_) {
            first_ = false;
            return true;
        }
        if (*pos_ != ',') return stop(expected);
        ++pos_;
        skip_ws();
        if (pos_ != end_ && *pos_ == close) return stop("trailing comma");
        return true;
    }
    bool parse_string(std::string_view& out, std::string& scratch);
    bool parse_escape(std::string& scratch);
    bool parse_number(Number& out);
    bool parse_literal(std::string_view word);
    // A member's key and its colon.
    bool read_member_key(std::string_view& key) {
        skip_ws();
        if (pos_ == end_) return stop("EOF while parsing an object");
        if (*pos_ != '"') return stop("key must be a string");
        if (!parse_string(key, key_scratch_)) return false;
        skip_ws();
        if (pos_ == end_) return stop("EOF while parsing an object");
        if (*pos_ != ':') return stop("expected `:`");
        ++pos_;
        return true;
    }
    Value capture_value();

    const char* begin_;
    const char* pos_;
    const char* end_;
    std::uint32_t budget_ = kNestingBudget;
    bool first_ = false;  // just inside a container, before its first element or member
    bool failed_ = false;
    Error error_;
    std::string scratch_;
    std::string key_scratch_;
    std::string skip_stack_;
};

// The same reading steps over a held value, which they consume: strings are moved out.
// Nesting is not counted again; it was counted when the value was captured.
class HeldReader {
public:
    static constexpr bool held = true;

    explicit HeldReader(Value& root) : current_(&root) {}

    bool ok() const { return !failed_; }
    const Error& error() const { return error_; }
    void fail(std::string message);
    void fail(const Error& inner) { fail(inner.message); }

    Kind peek() const;
    std::string found();

    bool take_null();
    bool take_bool(bool& out);
    bool take_number(Number& out);
    bool take_str(std::string_view& out);
    bool take_string(std::string& out);

    bool enter_array();
    bool next_element();
    bool enter_object();
    bool next_key(std::string_view& key);

    void skip();
    Value capture();
    bool finish() { return ok(); }

    struct Checkpoint {
        Value* at;
        std::size_t frames;
    };
    Checkpoint checkpoint() const { return {current_, frames_.size()}; }
    void restore(const Checkpoint& point);

private:
    // Marks the current value as read.
    void consumed() { current_ = nullptr; }
    bool stop(std::string message) {
        fail(std::move(message));
        return false;
    }

    struct Frame {
        Value* container;
        std::size_t next;
    };
    Value* current_;
    std::vector<Frame> frames_;
    bool failed_ = false;
    Error error_;
};

// Parses one whole text (valid UTF-8, white space around the value) into a held value.
Result<Value> parse(std::string_view text);

// The indented form of a compact text as the writer below produces it: every member and
// element of a non-empty object or array on a line of its own, two spaces per level, ": "
// after each key, the closing bracket on a line of its own; "{}" and "[]" stay as they are.
std::string indent(std::string_view compact);

// Compact writer appending to a caller's buffer: no white space, keys and strings escaped as
// the wire format has it, commas put in by the writer itself. Each step appends its whole
// token in one go; the buffer is a complete text after every step.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void null() { token("null"); }
    void boolean(bool b) { token(b ? std::string_view("true") : std::string_view("false")); }
    void integer(std::int64_t v);
    void integer(std::uint64_t v);
    void integer(std::int32_t v) { integer(static_cast<std::int64_t>(v)); }
    void integer(std::uint32_t v) { integer(static_cast<std::uint64_t>(v)); }
    void integer(std::uint16_t v) { integer(static_cast<std::uint64_t>(v)); }
    void integer(std::uint8_t v) { integer(static_cast<std::uint64_t>(v)); }
    // Bytes as the array of their decimal values.
    void bytes(std::span<const std::uint8_t> bytes);
    // NaN and infinities as null.
    void f32(float v);
    void f64(double v);
    // Invalid UTF-8 in `text` is written as U+FFFD, so the text is always valid JSON.
    void string(std::string_view text);
    // One character as a one-character string; a surrogate or a value above U+10FFFF as U+FFFD.
    void character(char32_t c);
    void value(const Value& v);

    void begin_object() { open('{'); }
    void key(std::string_view name);
    // A key or a string that the program declares (a field, variant or type name), written
    // without looking for bytes to escape: the mapping checks at compile time that it has none.
    void declared_key(std::string_view name) { plain_quoted(std::exchange(need_comma_, false), name, true); }
    void declared_string(std::string_view name) { plain_quoted(std::exchange(need_comma_, true), name, false); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Whether the next value or key needs a comma in front (a member or element precedes it).
    bool needs_comma() const { return need_comma_; }
    std::string& buffer() { return out_; }

private:
    // Appends what `fill` writes into room for at most `max` bytes; `fill` gives the count.
    template <class Fill>
    void emit(std::size_t max, Fill&& fill) {
        const std::size_t size = out_.size();
        if (out_.capacity() - size < max) reserve_more(max);
        out_.resize_and_overwrite(size + max, [&](char* p, std::size_t) { return size + fill(p + size); });
    }
    void reserve_more(std::size_t bytes);
    // A value's text, after a comma where one is due.
    void token(std::string_view text);
    void open(char bracket);
    void close(char bracket);
    // A string's text in quotes, after a comma where `comma` says; a colon after it for a `key`.
    void quoted(bool comma, std::string_view text, bool key);
    // The same for a text that needs no escaping.
    void plain_quoted(bool comma, std::string_view text, bool key);
    void append_escaped(std::string_view text);
    template <class I>
    void append_integer(I v);

    std::string& out_;
    bool need_comma_ = false;
};

}  // namespace zelq_common::json
