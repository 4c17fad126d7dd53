#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sodium.h>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/secret.hpp"

// A small TOML document model and its writer. Ours because the record files need their keys
// in declared order with plain values before tables, which no packaged writer keeps.
namespace zelq_common::toml_writer {

class Value;
using Array = std::vector<Value>;

// Keys in insertion order.
class Table {
public:
    // Appends, or replaces the value of an existing key in place (a search of all keys).
    void set(std::string key, Value value);
    // Appends a key that the table does not hold yet, without searching for it.
    void append(std::string key, Value value);
    void reserve(std::size_t n) { entries_.reserve(n); }
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::string& key(std::size_t i) const;
    std::string& key(std::size_t i);
    const Value& value(std::size_t i) const;
    Value& value(std::size_t i);

private:
    struct Entry;
    std::vector<Entry> entries_;
};

// A value of a type that records never hold (float, date, time); kept so that reading a
// document with such a value under an unknown key still works.
struct OtherType {
    bool operator==(const OtherType&) const = default;
};

// Documents carry the key pair and sealed secrets: a value wipes its text and number when it
// is released or overwritten, also what a move leaves behind in a short string.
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

    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other) {
        if (this != &other) {
            wipe();
            data_ = other.data_;
        }
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
        }
        return *this;
    }
    ~Value() { wipe(); }

    template <class T>
    const T* get() const {
        return std::get_if<T>(&data_);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&data_);
    }
    const Variant& variant() const { return data_; }

private:
    // Nested values wipe themselves as their containers release them.
    void wipe() noexcept {
        if (auto* s = std::get_if<std::string>(&data_)) {
            wipe_string(*s);
        } else if (auto* i = std::get_if<std::int64_t>(&data_)) {
            volatile std::int64_t* slot = i;
            *slot = 0;
        }
    }

public:
    // Zeroes the whole buffer of a string, the part past its end included.
    static void wipe_string(std::string& s) noexcept { sodium_memzero(s.data(), s.capacity()); }

private:
    Variant data_;
};

struct Table::Entry {
    std::string key;
    Value value;

    Entry(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
    Entry(const Entry&) = default;
    Entry(Entry&&) noexcept = default;
    Entry& operator=(const Entry&) = default;
    Entry& operator=(Entry&&) noexcept = default;
    ~Entry() { Value::wipe_string(key); }
};

inline void Table::set(std::string key, Value value) {
    for (auto& entry : entries_) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    append(std::move(key), std::move(value));
}

inline void Table::append(std::string key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

inline const Value* Table::find(std::string_view key) const {
    for (const auto& entry : entries_)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

inline Value* Table::find(std::string_view key) {
    for (auto& entry : entries_)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

inline const std::string& Table::key(std::size_t i) const { return entries_[i].key; }
inline std::string& Table::key(std::size_t i) { return entries_[i].key; }
inline const Value& Table::value(std::size_t i) const { return entries_[i].value; }
inline Value& Table::value(std::size_t i) { return entries_[i].value; }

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
Result<SecretText> write(const Table& document, Layout layout = Layout::Pretty);

}  // namespace zelq_common::toml_writer
