#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/toml_writer.hpp"

// The field tables of the record files: each record lists its fields in declared order, and
// the generic load and store read and write a TOML document by that list.
namespace zelq_common::config::record_fields {

using toml_writer::Array;
using toml_writer::Table;
using toml_writer::Value;

// Parses TOML text (already known to be UTF-8) into a document; the error is the reader's.
Result<Table> parse(std::string_view text);

// How one field type reads from and writes to a TOML value. Reading fails on a wrong TOML
// type or a value outside the field's range; that fails the whole record. Reading consumes
// the value: texts are moved out of the document.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    static bool read(Value& v, std::string& out) {
        auto* s = v.get<std::string>();
        if (s == nullptr) return false;
        out = std::move(*s);
        return true;
    }
    static std::optional<Value> write(const std::string& v) { return Value(v); }
};

template <>
struct Codec<bool> {
    static bool read(Value& v, bool& out) {
        const auto* b = v.get<bool>();
        if (b == nullptr) return false;
        out = *b;
        return true;
    }
    static std::optional<Value> write(bool v) { return Value(v); }
};

template <>
struct Codec<std::int32_t> {
    static bool read(Value& v, std::int32_t& out) {
        const auto* i = v.get<std::int64_t>();
        if (i == nullptr || *i < std::numeric_limits<std::int32_t>::min() ||
            *i > std::numeric_limits<std::int32_t>::max())
            return false;
        out = static_cast<std::int32_t>(*i);
        return true;
    }
    static std::optional<Value> write(std::int32_t v) { return Value(static_cast<std::int64_t>(v)); }
};

template <class V, class Compare>
struct Codec<std::map<std::string, V, Compare>> {
    static bool read(Value& v, std::map<std::string, V, Compare>& out) {
        auto* t = v.get<Table>();
        if (t == nullptr) return false;
        std::map<std::string, V, Compare> result;
        for (std::size_t i = 0; i < t->size(); ++i) {
            V item{};
            if (!Codec<V>::read(t->value(i), item)) return false;
            // Files list their keys in order: the hint makes such a load linear.
            result.insert_or_assign(result.end(), std::move(t->key(i)), std::move(item));
        }
        out = std::move(result);
        return true;
    }
    static std::optional<Value> write(const std::map<std::string, V, Compare>& v) {
        Table t;
        t.reserve(v.size());
        for (const auto& [key, item] : v)
            if (auto value = Codec<V>::write(item)) t.append(key, std::move(*value));
        return Value(std::move(t));
    }
};

// An array of any length whose every element fits.
template <class V, class A>
struct Codec<std::vector<V, A>> {
    static bool read(Value& v, std::vector<V, A>& out) {
        auto* array = v.get<Array>();
        if (array == nullptr) return false;
        std::vector<V, A> result;
        result.reserve(array->size());
        for (auto& element : *array) {
            V item{};
            if (!Codec<V>::read(element, item)) return false;
            result.push_back(std::move(item));
        }
        out = std::move(result);
        return true;
    }
    static std::optional<Value> write(const std::vector<V, A>& v) {
        Array out;
        out.reserve(v.size());
        for (const auto& item : v)
            if (auto value = Codec<V>::write(item)) out.push_back(std::move(*value));
        return Value(std::move(out));
    }
};

// An array of exactly N elements.
template <class V, std::size_t N>
struct Codec<std::array<V, N>> {
    static bool read(Value& v, std::array<V, N>& out) {
        auto* array = v.get<Array>();
        if (array == nullptr || array->size() != N) return false;
        std::array<V, N> result{};
        for (std::size_t i = 0; i < N; ++i)
            if (!Codec<V>::read((*array)[i], result[i])) return false;
        out = std::move(result);
        return true;
    }
    static std::optional<Value> write(const std::array<V, N>& v) {
        Array out;
        out.reserve(N);
        for (const auto& item : v)
            if (auto value = Codec<V>::write(item)) out.push_back(std::move(*value));
        return Value(std::move(out));
    }
};

// An optional value is written only when present; absent on read means none.
template <class V>
struct Codec<std::optional<V>> {
    static bool read(Value& v, std::optional<V>& out) {
        V item{};
        if (!Codec<V>::read(v, item)) return false;
        out = std::move(item);
        return true;
    }
    static std::optional<Value> write(const std::optional<V>& v) {
        if (!v) return std::nullopt;
        return Codec<V>::write(*v);
    }
};

// One entry of a record's field list.
template <class R>
struct Field {
    std::string_view key;
    bool (*read)(Value&, R&);
    std::optional<Value> (*write)(const R&);  // null for a field that is read but never written
    void (*reset)(R&);                         // back to the field's default
};

template <class T>
struct MemberType;
template <class R, class T>
struct MemberType<T R::*> {
    using record = R;
    using type = T;
};

// A field stored under `key` in both directions.
template <auto Member>
constexpr Field<typename MemberType<decltype(Member)>::record> field(std::string_view key) {
    using R = typename MemberType<decltype(Member)>::record;
    using T = typename MemberType<decltype(Member)>::type;
    return {key, [](Value& v, R& r) { return Codec<T>::read(v, r.*Member); },
            [](const R& r) { return Codec<T>::write(r.*Member); }, [](R& r) { r.*Member = T{}; }};
}

// A field that a file may carry but that is never written back.
template <auto Member>
constexpr Field<typename MemberType<decltype(Member)>::record> read_only_field(std::string_view key) {
    auto f = field<Member>(key);
    f.write = nullptr;
    return f;
}

// The record a document describes: absent keys keep the default, unknown keys are skipped,
// a value that does not fit its field fails the whole record. The document is consumed.
template <class R>
std::optional<R> read_record(Table& document, std::span<const Field<R>> fields) {
    R record{};
    for (const auto& f : fields) {
        auto* value = document.find(f.key);
        if (value != nullptr && !f.read(*value, record)) return std::nullopt;
    }
    return record;
}

// The lenient form: a value that does not fit its field gives that field its default, and
// the other fields still load.
template <class R>
R read_record_leniently(Table& document, std::span<const Field<R>> fields) {
    R record{};
    for (const auto& f : fields) {
        auto* value = document.find(f.key);
        if (value != nullptr && !f.read(*value, record)) f.reset(record);
    }
    return record;
}

// The document of a record, its fields in declared order.
template <class R>
Table write_record(const R& record, std::span<const Field<R>> fields) {
    Table document;
    for (const auto& f : fields) {
        if (f.write == nullptr) continue;
        if (auto value = f.write(record)) document.append(std::string(f.key), std::move(*value));
    }
    return document;
}

}  // namespace zelq_common::config::record_fields
