#pragma once

// Declarative mapping of the system's types to JSON, on the reader, held value and writer of
// json.hpp. A type gets its JSON form from `Codec<T>`: the shapes (texts, bools, integers by
// range, optional values, lists, fixed-length tuples, text-keyed maps) are built in; records
// describe their fields in a table (`static constexpr auto json = record(...)`), tagged types
// derive from a `std::variant` of variant structs that each describe their content, and plain
// variant types share one codec over a name table. Every reader is written once, as a
// template over the two sources (`json::Reader` over a text, `json::HeldReader` over a held
// value); what only held content accepts sits under `if constexpr (Src::held)`.
//
// Readers report failures through the source (its first failure is kept) and return nothing;
// the entry points `decode`, `decode_held` turn the outcome into a `Result`.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "libs/zelq_common/src/json.hpp"

namespace zelq_common::json::mapping {

// ---------------------------------------------------------------------------------------
// What a rule expected, as failures name it ("struct Cursor", "tuple variant DataMouse::MoveTo
// with 2 elements", "adjacently tagged enum FS", ...). Built only when a failure is reported.

struct Expected {
    enum class Form : std::uint8_t { Text, Struct, StructVariant, TupleVariant, Tuple, UnitVariant, Tagged };
    Form form = Form::Text;
    std::string_view type;
    std::string_view variant;
    std::size_t size = 0;

    static constexpr Expected text(std::string_view what) { return {Form::Text, what, {}, 0}; }
    static constexpr Expected structure(std::string_view type, std::size_t fields = 0) {
        return {Form::Struct, type, {}, fields};
    }
    static constexpr Expected struct_variant(std::string_view type, std::string_view variant) {
        return {Form::StructVariant, type, variant, 0};
    }
    static constexpr Expected tuple_variant(std::string_view type, std::string_view variant, std::size_t n) {
        return {Form::TupleVariant, type, variant, n};
    }
    static constexpr Expected tuple(std::size_t n) { return {Form::Tuple, {}, {}, n}; }
    static constexpr Expected unit_variant(std::string_view type, std::string_view variant) {
        return {Form::UnitVariant, type, variant, 0};
    }
    static constexpr Expected tagged(std::string_view type) { return {Form::Tagged, type, {}, 0}; }

    // For an invalid-type failure.
    std::string describe() const;
    // For an invalid-length failure.
    std::string describe_length() const;
};

// Fails `src` with the invalid-type error for the value at its position (or the end-of-text
// and not-a-value errors where there is none).
template <class Src>
void fail_type(Src& src, const Expected& expected) {
    switch (src.peek()) {
        case Kind::End: src.fail("EOF while parsing a value"); return;
        case Kind::Invalid: src.fail("expected value"); return;
        default: break;
    }
    std::string found = src.found();
    src.fail(fmt::format("invalid type: {}, expected {}", found, expected.describe()));
}

template <class Src>
void fail_length(Src& src, std::size_t count, const Expected& expected) {
    src.fail(fmt::format("invalid length {}, expected {}", count, expected.describe_length()));
}

// ---------------------------------------------------------------------------------------
// Name tables

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Exact, case-sensitive comparison; the length is compared before the bytes.
constexpr std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return npos;
}

// Whether a declared name (a field, variant or type) is written as it is: printable ASCII
// without a quotation mark or a backslash. The writer puts such names out without looking for
// bytes to escape.
constexpr bool plain_name(std::string_view name) {
    for (char c : name)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

template <class Names>
constexpr bool plain_names(const Names& names) {
    for (std::string_view name : names)
        if (!plain_name(name)) return false;
    return true;
}

// Not constexpr: a description that declares a name needing escapes stops the compilation.
[[noreturn]] void declared_name_needs_escaping();

constexpr std::string_view declared(std::string_view name) {
    if (!plain_name(name)) declared_name_needs_escaping();
    return name;
}

// "unknown variant `x`, expected `A` or `B`" (one name: "`A`"; more than two: "one of `A`, `B`, `C`").
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// The position of `name`, or the unrecognised-variant failure.
Result<std::size_t> match_name(std::span<const std::string_view> names, std::string_view name);

// A fixed name list grouped by length at compile time, so that a look-up compares the bytes
// of the few names as long as the one sought (variant lists run to 60 names and more).
template <const auto& Names>
struct NameTable {
    static constexpr std::size_t count = std::size(Names);
    static constexpr std::size_t longest = [] {
        std::size_t n = 0;
        for (std::string_view name : Names) n = std::max(n, name.size());
        return n;
    }();
    // The positions of the names of length L are order[first[L]] .. order[first[L + 1] - 1],
    // in list order.
    static constexpr auto first = [] {
        std::array<std::uint16_t, longest + 2> start{};
        for (std::string_view name : Names) ++start[name.size() + 1];
        for (std::size_t l = 1; l < start.size(); ++l) start[l] = static_cast<std::uint16_t>(start[l] + start[l - 1]);
        return start;
    }();
    static constexpr auto order = [] {
        std::array<std::uint16_t, count> positions{};
        auto next = first;
        for (std::size_t i = 0; i < count; ++i) positions[next[Names[i].size()]++] = static_cast<std::uint16_t>(i);
        return positions;
    }();

    static std::size_t find(std::string_view name) {
        if (name.size() > longest) return npos;
        for (std::size_t k = first[name.size()]; k < first[name.size() + 1]; ++k) {
            const std::string_view candidate = Names[order[k]];
            if ((name.empty() || candidate.front() == name.front()) && candidate == name) return order[k];
        }
        return npos;
    }
};

template <const auto& Names, class Src>
std::optional<std::size_t> lookup(Src& src, std::string_view name) {
    const std::size_t index = NameTable<Names>::find(name);
    if (index == npos) {
        src.fail(unknown_variant(name, Names));
        return std::nullopt;
    }
    return index;
}

// ---------------------------------------------------------------------------------------
// Codecs

// The JSON form of T: `template <class Src> static void read(Src&, T&)` and
// `static void write(Writer&, const T&)`. Specialise it for a type with a form of its own.
template <class T>
struct Codec;

template <class T, class Src>
bool read(Src& src, T& out) {
    Codec<T>::read(src, out);
    return src.ok();
}

template <class T>
void write(Writer& writer, const T& value) {
    Codec<T>::write(writer, value);
}

// One whole text: valid UTF-8, one value, white space around it.
template <class T>
Result<T> decode(std::string_view text) {
    Reader reader(text);
    T out{};
    Codec<T>::read(reader, out);
    if (!reader.finish()) return std::unexpected(reader.error());
    return out;
}

// A held value, which the decoding consumes.
template <class T>
Result<T> decode_held(Value value) {
    HeldReader reader(value);
    T out{};
    Codec<T>::read(reader, out);
    if (!reader.ok()) return std::unexpected(reader.error());
    return out;
}

template <class T>
void encode_into(std::string& out, const T& value) {
    Writer writer(out);
    Codec<T>::write(writer, value);
}

template <class T>
std::string encode(const T& value) {
    std::string out;
    encode_into(out, value);
    return out;
}

// --- scalars

template <>
struct Codec<bool> {
    template <class Src>
    static void read(Src& src, bool& out) {
        if (src.peek() != Kind::Bool) return fail_type(src, Expected::text("a boolean"));
        src.take_bool(out);
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else static_assert(sizeof(I) == 0, "no JSON form for this integer type");
}

// An integer kind: a number written without fraction and exponent, inside the kind's range;
// failures name the kind as `name`.
template <class I, class Src>
void read_integer(Src& src, I& out, std::string_view name) {
    if (src.peek() != Kind::Number) return fail_type(src, Expected::text(name));
    Number n;
    if (!src.take_number(n)) return;
    bool fits = false;
    switch (n.type) {
        case Number::Type::PosInt:
            fits = n.pos <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
            if (fits) out = static_cast<I>(n.pos);
            break;
        case Number::Type::NegInt:
            if constexpr (std::is_signed_v<I>) {
                fits = n.neg >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
                if (fits) out = static_cast<I>(n.neg);
            }
            break;
        case Number::Type::Float:
            src.fail(fmt::format("invalid type: {}, expected {}", describe(n), name));
            return;
    }
    if (!fits) src.fail(fmt::format("invalid value: {}, expected {}", describe(n), name));
}

template <class I>
struct IntegerCodec {
    template <class Src>
    static void read(Src& src, I& out) {
        read_integer(src, out, integer_name<I>());
    }
    static void write(Writer& w, I v) { w.integer(v); }
};

// A count of things: the unsigned 64-bit range, named "usize" in failures.
struct CountCodec {
    template <class Src>
    static void read(Src& src, std::uint64_t& out) {
        read_integer(src, out, "usize");
    }
    static void write(Writer& w, std::uint64_t v) { w.integer(v); }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char32_t>)
struct Codec<I> : IntegerCodec<I> {};

// The nearest 32-bit float of a double, with a magnitude beyond the float range going to an
// infinity of the same sign (a plain conversion of such a value is undefined behaviour).
float to_f32(double value);

// 32-bit float: any JSON number, integer or not.
template <>
struct Codec<float> {
    template <class Src>
    static void read(Src& src, float& out) {
        if (src.peek() != Kind::Number) return fail_type(src, Expected::text("f32"));
        Number n;
        if (!src.take_number(n)) return;
        switch (n.type) {
            case Number::Type::PosInt: out = static_cast<float>(n.pos); break;
            case Number::Type::NegInt: out = static_cast<float>(n.neg); break;
            case Number::Type::Float: out = to_f32(n.real); break;
        }
    }
    static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<std::string> {
    template <class Src>
    static void read(Src& src, std::string& out) {
        if (src.peek() != Kind::String) return fail_type(src, Expected::text("a string"));
        src.take_string(out);
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

// A character: a string holding exactly one Unicode scalar value.
template <>
struct Codec<char32_t> {
    template <class Src>
    static void read(Src& src, char32_t& out) {
        if (src.peek() != Kind::String) return fail_type(src, Expected::text("a character"));
        std::string_view text;
        if (!src.take_str(text)) return;
        if (!single_scalar(text, out))
            src.fail(fmt::format("invalid value: string \"{}\", expected a character", text));
    }
    static void write(Writer& w, char32_t v) { w.character(v); }
};

// --- null or a value

template <class T, class Inner = Codec<T>>
struct OptionalCodec {
    template <class Src>
    static void read(Src& src, std::optional<T>& out) {
        if (src.peek() == Kind::Null) {
            src.take_null();
            out.reset();
            return;
        }
        T value{};
        Inner::read(src, value);
        if (src.ok()) out = std::move(value);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Inner::write(w, *v);
        else
            w.null();
    }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

using OptionalCountCodec = OptionalCodec<std::uint64_t, CountCodec>;

// Null or a value held through an owning pointer (a content kept out of line); null gives
// the empty pointer.
template <class T>
struct Codec<std::unique_ptr<T>> {
    template <class Src>
    static void read(Src& src, std::unique_ptr<T>& out) {
        if (src.peek() == Kind::Null) {
            src.take_null();
            out.reset();
            return;
        }
        auto value = std::make_unique<T>();
        Codec<T>::read(src, *value);
        if (src.ok()) out = std::move(value);
    }
    static void write(Writer& w, const std::unique_ptr<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
};

// --- lists: an array of any length (bytes in the strict form are a list of u8)

template <class T, class A>
struct Codec<std::vector<T, A>> {
    template <class Src>
    static void read(Src& src, std::vector<T, A>& out) {
        if (src.peek() != Kind::Array) return fail_type(src, Expected::text("a sequence"));
        out.clear();
        if (!src.enter_array()) return;
        while (src.next_element()) {
            out.emplace_back();
            if (!mapping::read(src, out.back())) return;
        }
    }
    static void write(Writer& w, const std::vector<T, A>& v) {
        w.begin_array();
        for (const T& item : v) Codec<T>::write(w, item);
        w.end_array();
    }
};

// Bytes in the strict form: their plain run is read and written in one step each.
template <>
struct Codec<std::vector<std::uint8_t>> {
    template <class Src>
    static void read(Src& src, std::vector<std::uint8_t>& out) {
        if (src.peek() != Kind::Array) return fail_type(src, Expected::text("a sequence"));
        out.clear();
        if (!src.enter_array()) return;
        if constexpr (!Src::held) {
            if (src.take_byte_run(out)) return;
        }
        while (src.next_element()) {
            out.emplace_back();
            if (!mapping::read(src, out.back())) return;
        }
    }
    static void write(Writer& w, const std::vector<std::uint8_t>& v) { w.bytes(v); }
};

// --- fixed-length arrays

// Reads an array of exactly N elements; `read_at(std::integral_constant<size_t, I>)` reads
// element I at the source's position.
template <std::size_t N, class Src, class ReadAt>
void read_fixed_array(Src& src, const Expected& what, ReadAt&& read_at) {
    if (src.peek() != Kind::Array) return fail_type(src, what);
    if (!src.enter_array()) return;
    const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto step = [&](auto index) {
            if (!src.next_element()) {
                if (src.ok()) fail_length(src, index.value, what);
                return false;
            }
            read_at(index);
            return src.ok();
        };
        return (step(std::integral_constant<std::size_t, I>{}) && ...);
    }(std::make_index_sequence<N>{});
    if (complete && src.next_element()) src.fail("trailing characters");
}

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
    template <class Src>
    static void read(Src& src, std::tuple<Ts...>& out) {
        read_fixed_array<sizeof...(Ts)>(src, Expected::tuple(sizeof...(Ts)),
                                        [&](auto i) { mapping::read(src, std::get<i.value>(out)); });
    }
    static void write(Writer& w, const std::tuple<Ts...>& v) {
        w.begin_array();
        std::apply([&](const auto&... item) { (mapping::write(w, item), ...); }, v);
        w.end_array();
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    template <class Src>
    static void read(Src& src, std::pair<A, B>& out) {
        read_fixed_array<2>(src, Expected::tuple(2), [&](auto i) {
            if constexpr (i.value == 0)
                mapping::read(src, out.first);
            else
                mapping::read(src, out.second);
        });
    }
    static void write(Writer& w, const std::pair<A, B>& v) {
        w.begin_array();
        mapping::write(w, v.first);
        mapping::write(w, v.second);
        w.end_array();
    }
};

// --- text-keyed maps: an object; a repeated key keeps the later value

template <class M>
concept TextMap = requires {
    typename M::key_type;
    typename M::mapped_type;
} && std::is_same_v<typename M::key_type, std::string>;

template <TextMap M>
struct Codec<M> {
    template <class Src>
    static void read(Src& src, M& out) {
        if (src.peek() != Kind::Object) return fail_type(src, Expected::text("a map"));
        out.clear();
        if (!src.enter_object()) return;
        std::string_view key;
        while (src.next_key(key)) {
            // Writers list the keys of an ordered map in order: such a key goes in at the end
            // after one comparison, and its value is read in place.
            if constexpr (requires { out.rbegin(); }) {
                if (out.empty() || out.rbegin()->first < key) {
                    auto at = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                               std::forward_as_tuple());
                    if (!mapping::read(src, at->second)) return;
                    continue;
                }
            }
            std::string name(key);
            typename M::mapped_type value{};
            if (!mapping::read(src, value)) return;
            out.insert_or_assign(out.end(), std::move(name), std::move(value));
        }
    }
    static void write(Writer& w, const M& v) {
        w.begin_object();
        for (const auto& [name, value] : v) {
            w.key(name);
            mapping::write(w, value);
        }
        w.end_object();
    }
};

// ---------------------------------------------------------------------------------------
// Records

// How a record treats one of its fields.
enum FieldRules : unsigned {
    required = 0,
    // An absent member keeps the field's default.
    missing_default = 1u << 0,
    // A value of the wrong kind is skipped whole (it must still be well-formed) and the field
    // keeps its default.
    unfit_default = 1u << 1,
    // For text fields: null, a boolean or a number gives the default; an array or an object
    // fails when read from the text and gives the default when held.
    unfit_scalar_default = 1u << 2,
    // Written only when not empty.
    omit_empty = 1u << 3,

    lenient = missing_default | unfit_default,
    lenient_text = missing_default | unfit_scalar_default,
};

template <class C, class M, unsigned Rules>
struct Field {
    using Owner = C;
    using Type = M;
    static constexpr unsigned rules = Rules;
    std::string_view name;
    M C::*member;
};

template <unsigned Rules = required, class C, class M>
constexpr Field<C, M, Rules> field(std::string_view name, M C::*member) {
    return {declared(name), member};
}

template <class... Fs>
struct RecordDesc {
    static_assert(sizeof...(Fs) <= 64, "a record has at most 64 fields");
    std::string_view name;
    std::tuple<Fs...> fields;
    // Written with a leading member "t" holding the record's name, which readers skip.
    bool tag_member = false;

    constexpr RecordDesc with_tag_member() const {
        RecordDesc copy = *this;
        copy.tag_member = true;
        return copy;
    }
};

template <class... Fs>
constexpr RecordDesc<Fs...> record(std::string_view name, Fs... fields) {
    return {declared(name), {fields...}};
}

template <class D>
inline constexpr bool is_record_desc = false;
template <class... Fs>
inline constexpr bool is_record_desc<RecordDesc<Fs...>> = true;

// The position of the field named `key`, or npos.
template <class... Fs>
constexpr std::size_t match_field(const std::tuple<Fs...>& fields, std::string_view key) {
    std::size_t found = npos;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((std::get<I>(fields).name == key ? (found = I, true) : false) || ...);
    }(std::index_sequence_for<Fs...>{});
    return found;
}

template <class Src, class C, class F>
void read_field(Src& src, C& object, const F& f) {
    using M = typename F::Type;
    M& slot = object.*f.member;
    if constexpr ((F::rules & unfit_scalar_default) != 0) {
        switch (src.peek()) {
            case Kind::String: mapping::read(src, slot); return;
            case Kind::Array:
            case Kind::Object:
                if constexpr (Src::held)
                    src.skip();
                else
                    fail_type(src, Expected::text("a string"));
                return;
            case Kind::End:
            case Kind::Invalid: fail_type(src, Expected::text("a string")); return;
            default: src.skip(); return;
        }
    } else if constexpr ((F::rules & unfit_default) != 0) {
        const auto point = src.checkpoint();
        M value{};
        if (mapping::read(src, value)) {
            slot = std::move(value);
            return;
        }
        src.restore(point);
        src.skip();
    } else {
        mapping::read(src, slot);
    }
}

template <class Src, class C, class... Fs>
void read_field_at(Src& src, C& object, const std::tuple<Fs...>& fields, std::size_t index) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I ? (read_field(src, object, std::get<I>(fields)), true) : false) || ...);
    }(std::index_sequence_for<Fs...>{});
}

// The members of an object in any order: unknown keys skipped, a repeated field refused
// before its second value is read, the first missing required field (in declared order)
// reported at the end.
template <class Src, class C, class... Fs>
void read_record_members(Src& src, C& object, const std::tuple<Fs...>& fields) {
    if (!src.enter_object()) return;
    std::uint64_t seen = 0;
    std::string_view key;
    while (src.next_key(key)) {
        const std::size_t i = match_field(fields, key);
        if (i == npos) {
            src.skip();
            continue;
        }
        if ((seen >> i) & 1) {
            src.fail(fmt::format("duplicate field `{}`", key));
            return;
        }
        seen |= std::uint64_t{1} << i;
        read_field_at(src, object, fields, i);
    }
    if (!src.ok()) return;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(((((seen >> I) & 1) == 0 && (std::tuple_element_t<I, std::tuple<Fs...>>::rules & missing_default) == 0)
                    ? (src.fail(fmt::format("missing field `{}`", std::get<I>(fields).name)), true)
                    : false) ||
               ...);
    }(std::index_sequence_for<Fs...>{});
}

// The array form of a plain record: the field values in declared order; it may stop early
// where every field left out has a default.
template <class Src, class C, class... Fs>
void read_record_array(Src& src, C& object, const RecordDesc<Fs...>& desc) {
    constexpr std::size_t n = sizeof...(Fs);
    constexpr std::array<bool, n + 1> rest_defaults = [] {
        std::array<bool, n + 1> rest{};
        constexpr std::array<unsigned, n> rules{Fs::rules...};
        rest[n] = true;
        for (std::size_t i = n; i-- > 0;) rest[i] = rest[i + 1] && (rules[i] & missing_default) != 0;
        return rest;
    }();
    if (!src.enter_array()) return;
    const Expected what = Expected::structure(desc.name, n);
    const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto step = [&](auto index) {
            if (!src.next_element()) {
                if (src.ok() && !rest_defaults[index.value]) fail_length(src, index.value, what);
                return false;
            }
            read_field(src, object, std::get<index.value>(desc.fields));
            return src.ok();
        };
        return (step(std::integral_constant<std::size_t, I>{}) && ...);
    }(std::index_sequence_for<Fs...>{});
    if (complete && src.next_element()) src.fail("trailing characters");
}

// The record rule: an object, or an array of the field values.
template <class Src, class C, class... Fs>
void read_record(Src& src, C& object, const RecordDesc<Fs...>& desc) {
    switch (src.peek()) {
        case Kind::Object: read_record_members(src, object, desc.fields); return;
        case Kind::Array: read_record_array(src, object, desc); return;
        default: fail_type(src, Expected::structure(desc.name)); return;
    }
}

template <class C, class F>
void write_field(Writer& w, const C& object, const F& f) {
    const auto& value = object.*f.member;
    if constexpr ((F::rules & omit_empty) != 0) {
        if (value.empty()) return;
    }
    w.declared_key(f.name);
    mapping::write(w, value);
}

template <class C, class... Fs>
void write_record_members(Writer& w, const C& object, const std::tuple<Fs...>& fields) {
    std::apply([&](const auto&... f) { (write_field(w, object, f), ...); }, fields);
}

template <class C, class... Fs>
void write_record(Writer& w, const C& object, const RecordDesc<Fs...>& desc) {
    w.begin_object();
    if (desc.tag_member) {
        w.declared_key("t");
        w.declared_string(desc.name);
    }
    write_record_members(w, object, desc.fields);
    w.end_object();
}

template <class T>
concept RecordType = requires { T::json; } && is_record_desc<std::remove_cvref_t<decltype(T::json)>>;

// A record read and written by the description `Desc`.
template <class T, const auto& Desc>
struct RecordCodec {
    template <class Src>
    static void read(Src& src, T& out) {
        read_record(src, out, Desc);
    }
    static void write(Writer& w, const T& v) { write_record(w, v, Desc); }
};

template <RecordType T>
struct Codec<T> : RecordCodec<T, T::json> {};

// ---------------------------------------------------------------------------------------
// Variant structs: each alternative of a tagged or plain variant type describes its name
// and its content in `static constexpr auto json`.

enum class AltKind : std::uint8_t { Unit, Newtype, Tuple, Struct };

// No content.
struct UnitAlt {
    static constexpr AltKind kind = AltKind::Unit;
    std::string_view name;
};

// One value, held in `member` and read and written by `ContentCodec`.
template <class C, class M, class Co = Codec<M>>
struct NewtypeAlt {
    static constexpr AltKind kind = AltKind::Newtype;
    using Type = M;
    using ContentCodec = Co;
    std::string_view name;
    M C::*member;
};

// Several values written as one array (a variant holding one tuple value is a newtype of a
// std::tuple instead: its failures say "a tuple of size N", not "tuple variant T::V").
template <class C, class... Ms>
struct TupleAlt {
    static constexpr AltKind kind = AltKind::Tuple;
    static constexpr std::size_t size = sizeof...(Ms);
    std::string_view name;
    std::tuple<Ms C::*...> members;
};

// A record written as an object only.
template <class... Fs>
struct StructAlt {
    static constexpr AltKind kind = AltKind::Struct;
    std::string_view name;
    std::tuple<Fs...> fields;
};

constexpr UnitAlt unit_variant(std::string_view name) { return {declared(name)}; }

template <class C, class M>
constexpr NewtypeAlt<C, M> newtype_variant(std::string_view name, M C::*member) {
    return {declared(name), member};
}

// The same with a content form other than the member type's own (a count, say).
template <class Co, class C, class M>
constexpr NewtypeAlt<C, M, Co> newtype_variant(std::string_view name, M C::*member) {
    return {declared(name), member};
}

template <class C, class... Ms>
constexpr TupleAlt<C, Ms...> tuple_variant(std::string_view name, Ms C::*... members) {
    return {declared(name), {members...}};
}

template <class... Fs>
constexpr StructAlt<Fs...> struct_variant(std::string_view name, Fs... fields) {
    return {declared(name), {fields...}};
}

// Contents that null stands for, so a variant holding one may also leave its content out.
template <class T>
inline constexpr bool may_be_absent = false;
template <class T>
inline constexpr bool may_be_absent<std::optional<T>> = true;
template <class T>
inline constexpr bool may_be_absent<std::unique_ptr<T>> = true;

template <class A>
using AltDesc = std::remove_cvref_t<decltype(A::json)>;

// Reads the content of variant struct `alt` (of the type named `type`) at the position.
template <class Src, class A>
void read_alt_content(Src& src, A& alt, std::string_view type) {
    using D = AltDesc<A>;
    constexpr const D& d = A::json;
    if constexpr (D::kind == AltKind::Unit) {
        if (src.peek() == Kind::Null)
            src.take_null();
        else
            fail_type(src, Expected::unit_variant(type, d.name));
    } else if constexpr (D::kind == AltKind::Newtype) {
        D::ContentCodec::read(src, alt.*d.member);
    } else if constexpr (D::kind == AltKind::Tuple) {
        const Expected what = Expected::tuple_variant(type, d.name, D::size);
        read_fixed_array<D::size>(src, what, [&](auto i) { mapping::read(src, alt.*std::get<i.value>(d.members)); });
    } else {
        if (src.peek() != Kind::Object) return fail_type(src, Expected::struct_variant(type, d.name));
        read_record_members(src, alt, d.fields);
    }
}

template <class A>
void write_alt_content(Writer& w, const A& alt) {
    using D = AltDesc<A>;
    constexpr const D& d = A::json;
    if constexpr (D::kind == AltKind::Newtype) {
        D::ContentCodec::write(w, alt.*d.member);
    } else if constexpr (D::kind == AltKind::Tuple) {
        w.begin_array();
        std::apply([&](auto... member) { (mapping::write(w, alt.*member), ...); }, d.members);
        w.end_array();
    } else if constexpr (D::kind == AltKind::Struct) {
        w.begin_object();
        write_record_members(w, alt, d.fields);
        w.end_object();
    }
}

template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);

// What a variant type's alternatives say about themselves, in declaration order.
template <class T>
struct Alternatives {
    using Base = decltype(variant_base(std::declval<const T&>()));
    static constexpr std::size_t size = std::variant_size_v<Base>;
    template <std::size_t I>
    using Alt = std::variant_alternative_t<I, Base>;

    template <std::size_t I>
    static constexpr bool may_omit_at() {
        using D = AltDesc<Alt<I>>;
        if constexpr (D::kind == AltKind::Unit)
            return true;
        else if constexpr (D::kind == AltKind::Newtype)
            return may_be_absent<typename D::Type>;
        else
            return false;
    }

    static constexpr std::array<std::string_view, size> names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, size>{Alt<I>::json.name...};
    }(std::make_index_sequence<size>{});
    // Without content: a unit, or a content that may be absent.
    static constexpr std::array<bool, size> may_omit = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, size>{may_omit_at<I>()...};
    }(std::make_index_sequence<size>{});
    static constexpr std::array<bool, size> has_content = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, size>{(AltDesc<Alt<I>>::kind != AltKind::Unit)...};
    }(std::make_index_sequence<size>{});
};

// Per source: read the content of alternative I into the variant, or make it without content.
template <class T, class Src>
struct AlternativeTable {
    using A = Alternatives<T>;
    using ReadFn = void (*)(Src&, T&, std::string_view);

    template <std::size_t I>
    static void read_at(Src& src, T& out, std::string_view type) {
        typename A::template Alt<I> alt{};
        read_alt_content(src, alt, type);
        if (src.ok()) out.template emplace<I>(std::move(alt));
    }

    static constexpr std::array<ReadFn, A::size> read = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ReadFn, A::size>{&read_at<I>...};
    }(std::make_index_sequence<A::size>{});
};

template <class T>
struct EmptyAlternative {
    using A = Alternatives<T>;
    using MakeFn = void (*)(T&);
    template <std::size_t I>
    static void make_at(T& out) {
        out.template emplace<I>();
    }
    static constexpr std::array<MakeFn, A::size> make = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<MakeFn, A::size>{&make_at<I>...};
    }(std::make_index_sequence<A::size>{});
};

// The value of a variant that is a unit where a content would stand: null; held content
// also allows an empty object.
template <class Src>
void read_unit_marker(Src& src) {
    const Kind kind = src.peek();
    if (kind == Kind::Null) {
        src.take_null();
        return;
    }
    if constexpr (Src::held) {
        if (kind == Kind::Object) {
            src.enter_object();
            std::string_view key;
            if (src.next_key(key)) src.fail("invalid type: map, expected unit");
            return;
        }
    }
    fail_type(src, Expected::text("unit"));
}

// ---------------------------------------------------------------------------------------
// Tagged types: {"t": name, "c": content} with the members in either order and other members
// skipped, or [name, content]. A tagged type derives from std::variant of its variant structs
// and names itself in `static constexpr std::string_view json_tagged`.

template <class T>
concept TaggedType = requires {
    { T::json_tagged } -> std::convertible_to<std::string_view>;
};

// Reads the content of variant `index` of T at the position.
template <class T, class Src>
void read_tagged_content(Src& src, std::size_t index, T& out) {
    AlternativeTable<T, Src>::read[index](src, out, T::json_tagged);
}

// The value of "t": a name string or a one-member object {name: null} ({name: {}} too when
// held).
template <class T, class Src>
std::optional<std::size_t> read_tag_value(Src& src) {
    using A = Alternatives<T>;
    std::string_view name;
    switch (src.peek()) {
        case Kind::String:
            if (!src.take_str(name)) return std::nullopt;
            return lookup<A::names>(src, name);
        case Kind::Object: {
            if (!src.enter_object()) return std::nullopt;
            if (!src.next_key(name)) {
                if (src.ok()) src.fail("expected value");
                return std::nullopt;
            }
            const auto index = lookup<A::names>(src, name);
            if (!index) return std::nullopt;
            read_unit_marker(src);
            if (src.next_key(name)) src.fail("expected value");
            if (!src.ok()) return std::nullopt;
            return index;
        }
        case Kind::End:
            src.fail("EOF while parsing a value");
            return std::nullopt;
        default:
            src.fail("expected value");
            return std::nullopt;
    }
}

// The first element of the array form: a name string; held content also allows the
// variant's position as a non-negative integer.
template <class T, class Src>
std::optional<std::size_t> read_array_tag(Src& src) {
    using A = Alternatives<T>;
    const Kind kind = src.peek();
    if (kind == Kind::String) {
        std::string_view name;
        if (!src.take_str(name)) return std::nullopt;
        return lookup<A::names>(src, name);
    }
    if constexpr (Src::held) {
        if (kind == Kind::Number) {
            Number n;
            src.take_number(n);
            if (n.type == Number::Type::PosInt && n.pos < A::size) return static_cast<std::size_t>(n.pos);
            if (n.type == Number::Type::PosInt)
                src.fail(fmt::format("invalid value: {}, expected variant index 0 <= i < {}", describe(n), A::size));
            else
                src.fail(fmt::format("invalid type: {}, expected variant identifier", describe(n)));
            return std::nullopt;
        }
    }
    fail_type(src, Expected::text("variant identifier"));
    return std::nullopt;
}

template <class T, class Src>
void read_tagged_object(Src& src, T& out) {
    using A = Alternatives<T>;
    if (!src.enter_object()) return;
    std::optional<std::size_t> index;
    bool have_content = false;
    std::optional<Value> held;  // a content that came before its tag
    std::string_view key;
    while (src.next_key(key)) {
        if (key == "t") {
            if (index) return src.fail("duplicate field `t`");
            index = read_tag_value<T>(src);
            if (!index) return;
            if (held) {
                HeldReader content(*held);
                read_tagged_content(content, *index, out);
                if (!content.ok()) return src.fail(content.error());
                held.reset();
                have_content = true;
            }
        } else if (key == "c") {
            if (have_content || held) return src.fail("duplicate field `c`");
            if (index) {
                read_tagged_content(src, *index, out);
                have_content = true;
            } else {
                held = src.capture();
            }
        } else {
            src.skip();
        }
    }
    if (!src.ok()) return;
    if (!index) return src.fail("missing field `t`");
    if (have_content) return;
    if (!A::may_omit[*index]) return src.fail("missing field `c`");
    EmptyAlternative<T>::make[*index](out);
}

template <class T, class Src>
void read_tagged_array(Src& src, T& out) {
    const Expected what = Expected::tagged(T::json_tagged);
    if (!src.enter_array()) return;
    if (!src.next_element()) {
        if (src.ok()) fail_length(src, 0, what);
        return;
    }
    const auto index = read_array_tag<T>(src);
    if (!index) return;
    if (!src.next_element()) {
        if (src.ok()) fail_length(src, 1, what);
        return;
    }
    read_tagged_content(src, *index, out);
    if (src.ok() && src.next_element()) src.fail("trailing characters");
}

template <class T, class Src>
void read_tagged(Src& src, T& out) {
    switch (src.peek()) {
        case Kind::Object: return read_tagged_object(src, out);
        case Kind::Array: return read_tagged_array(src, out);
        default: return fail_type(src, Expected::tagged(T::json_tagged));
    }
}

template <class T>
void write_tagged(Writer& w, const T& value) {
    std::visit(
        [&](const auto& alt) {
            using D = AltDesc<std::remove_cvref_t<decltype(alt)>>;
            w.begin_object();
            w.declared_key("t");
            w.declared_string(std::remove_cvref_t<decltype(alt)>::json.name);
            if constexpr (D::kind != AltKind::Unit) {
                w.declared_key("c");
                write_alt_content(w, alt);
            }
            w.end_object();
        },
        static_cast<const typename Alternatives<T>::Base&>(value));
}

template <TaggedType T>
struct Codec<T> {
    template <class Src>
    static void read(Src& src, T& out) {
        read_tagged(src, out);
    }
    static void write(Writer& w, const T& v) { write_tagged(w, v); }
};

// The steps of a tagged type on their own, for callers that drive the tagged form themselves.

template <class T>
Result<std::size_t> match_variant_name(std::string_view name) {
    return match_name(Alternatives<T>::names, name);
}

// The content of variant `index` at the position; an index beyond the type's variants fails.
template <class T, class Src>
bool read_content_at(Src& src, std::size_t index, T& out) {
    if (index >= Alternatives<T>::size) {
        src.fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index,
                             Alternatives<T>::size));
        return false;
    }
    read_tagged_content(src, index, out);
    return src.ok();
}

template <class Step>
Result<std::size_t> held_index(Value value, Step step) {
    HeldReader reader(value);
    const std::optional<std::size_t> index = step(reader);
    if (!index) return std::unexpected(reader.error());
    return *index;
}

// The tag element of the array form from a held value: a name or a position.
template <class T>
Result<std::size_t> parse_held_variant(Value value) {
    return held_index(std::move(value), [](HeldReader& r) { return read_array_tag<T>(r); });
}

// The held value of "t".
template <class T>
Result<std::size_t> read_held_tag(Value value) {
    return held_index(std::move(value), [](HeldReader& r) { return read_tag_value<T>(r); });
}

// The content of variant `index` from a held value.
template <class T>
Result<T> decode_held_content(std::size_t index, Value value) {
    HeldReader reader(value);
    T out{};
    if (!read_content_at(reader, index, out)) return std::unexpected(reader.error());
    return out;
}

// ---------------------------------------------------------------------------------------
// Plain variant types: a variant without content is its name as a string, a variant with
// content the one-member object {name: content}. The codec is shared; a type supplies its
// table through traits P:
//   size, names, has_content(i), read_content<Src>(src, i, out), set_unit(i, out), index(v),
//   write_content(w, v).

template <class T, class P>
struct PlainCodec {
    template <class Src>
    static void read(Src& src, T& out) {
        std::string_view name;
        switch (src.peek()) {
            case Kind::String: {
                if (!src.take_str(name)) return;
                const auto index = lookup<P::names>(src, name);
                if (!index) return;
                if (P::has_content(*index)) return src.fail("invalid type: unit variant, expected newtype variant");
                P::set_unit(*index, out);
                return;
            }
            case Kind::Object: {
                if (!src.enter_object()) return;
                if (!src.next_key(name)) {
                    if (src.ok()) src.fail("expected value");
                    return;
                }
                const auto index = lookup<P::names>(src, name);
                if (!index) return;
                if (P::has_content(*index)) {
                    P::read_content(src, *index, out);
                } else {
                    read_unit_marker(src);
                    if (src.ok()) P::set_unit(*index, out);
                }
                if (src.next_key(name)) src.fail("expected value");
                return;
            }
            case Kind::End: return src.fail("EOF while parsing a value");
            default: return src.fail("expected value");
        }
    }

    static void write(Writer& w, const T& v) {
        static_assert(plain_names(P::names), "a variant name needs escapes");
        const std::size_t index = P::index(v);
        if (!P::has_content(index)) return w.declared_string(P::names[index]);
        w.begin_object();
        w.declared_key(P::names[index]);
        P::write_content(w, v);
        w.end_object();
    }
};

// Plain traits of a type derived from std::variant of variant structs (units and newtypes),
// which names itself in `static constexpr std::string_view json_plain`.
template <class T>
struct VariantPlain {
    using A = Alternatives<T>;
    static constexpr std::size_t size = A::size;
    static constexpr const auto& names = A::names;
    static constexpr bool has_content(std::size_t i) { return A::has_content[i]; }
    template <class Src>
    static void read_content(Src& src, std::size_t i, T& out) {
        AlternativeTable<T, Src>::read[i](src, out, T::json_plain);
    }
    static void set_unit(std::size_t i, T& out) { EmptyAlternative<T>::make[i](out); }
    static std::size_t index(const T& v) { return v.index(); }
    static void write_content(Writer& w, const T& v) {
        std::visit([&](const auto& alt) { write_alt_content(w, alt); }, static_cast<const typename A::Base&>(v));
    }
};

template <class T>
concept PlainVariantType = requires {
    { T::json_plain } -> std::convertible_to<std::string_view>;
};

template <PlainVariantType T>
struct Codec<T> : PlainCodec<T, VariantPlain<T>> {};

// An enumeration whose values are the positions of its names: specialise EnumNames<E> with
// `static constexpr std::array<std::string_view, N> names`.
template <class E>
struct EnumNames;

template <class E>
struct EnumPlain {
    static constexpr const auto& names = EnumNames<E>::names;
    static constexpr std::size_t size = names.size();
    static constexpr bool has_content(std::size_t) { return false; }
    template <class Src>
    static void read_content(Src&, std::size_t, E&) {}
    static void set_unit(std::size_t i, E& out) { out = static_cast<E>(i); }
    static std::size_t index(E v) { return static_cast<std::size_t>(v); }
    static void write_content(Writer&, E) {}
};

template <class E>
    requires std::is_enum_v<E> && requires { EnumNames<E>::names; }
struct Codec<E> : PlainCodec<E, EnumPlain<E>> {};

// ---------------------------------------------------------------------------------------
// Proxy settings {proxy, username, password}: a record whose three texts may each be absent
// or of another kind and then read as the empty text; array form of up to three elements.
// For any type with these three text members (the configuration's own record included):
//   template <> struct Codec<X> : Socks5ServerCodec<X> {};

template <class T>
inline constexpr auto kSocks5ServerRecord =
    record("Socks5Server", field<lenient_text>("proxy", &T::proxy), field<lenient_text>("username", &T::username),
           field<lenient_text>("password", &T::password));

template <class T>
struct Socks5ServerCodec : RecordCodec<T, kSocks5ServerRecord<T>> {};

}  // namespace zelq_common::json::mapping
