#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zelq_common/src/error.hpp"

// A small TOML document model and its writer. Ours because the record files need their keys
// in declared order with plain values before tables, which no packaged writer keeps.
namespace zelq_common::toml_writer {

class Value;
using Array = std::vector<Value>;

// Keys in insertion order.
class Table {
public:
    // Appends, or replaces the value of an existing key in place.
    void set(std::string key, Value value);
    const Value* find(std::string_view key) const;
    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    const std::string& key(std::size_t i) const { return keys_[i]; }
    const Value& value(std::size_t i) const;

private:
    std::vector<std::string> keys_;
    std::vector<Value> values_;
};

// A value of a type that records never hold (float, date, time); kept so that reading a
// document with such a value under an unknown key still works.
struct OtherType {
    bool operator==(const OtherType&) const = default;
};

class Value {
public:
    using Variant = std::variant<OtherType, std::string, std::int64_t, bool, Array, Table>;

    Value() = default;
    Value(std::string s) : data_(std::move(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::int64_t i) : data_(i) {}
    Value(bool b) : data_(b) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Table t) : data_(std::move(t)) {}
    Value(OtherType o) : data_(o) {}

    template <class T>
    const T* get() const {
        return std::get_if<T>(&data_);
    }
    const Variant& variant() const { return data_; }

private:
    Variant data_;
};

inline void Table::set(std::string key, Value value) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            values_[i] = std::move(value);
            return;
        }
    }
    keys_.push_back(std::move(key));
    values_.push_back(std::move(value));
}

inline const Value* Table::find(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) return &values_[i];
    return nullptr;
}

inline const Value& Table::value(std::size_t i) const { return values_[i]; }

enum class Layout {
    // Arrays on one line, every string a basic string.
    Compact,
    // Arrays that are key values one element per line, indented by four spaces, each with a
    // trailing comma (nested arrays stay on one line); a string with line breaks and no other
    // control character and no three single quotes in a row as a multi-line literal string.
    Pretty,
};

// The TOML text of a document: in each table its plain values first, in order, then its
// tables, each under its own header. A key that is not a bare key is quoted. Fails on text
// that is not UTF-8 and on values that records never hold.
Result<std::string> write(const Table& document, Layout layout = Layout::Pretty);

}  // namespace zelq_common::toml_writer
