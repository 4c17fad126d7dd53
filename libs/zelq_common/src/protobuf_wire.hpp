#pragma once

// A table-driven codec for the Protocol Buffers wire format with proto3 field rules.
//
// Every message type is a table of field descriptors; every message, whatever its type, is one
// `Message` holding its fields in slots that the table assigns. One reader and one writer
// serve every table. Typed message classes derive from `Message`, add no data and only name
// the fields of their table.
//
// The rules that differ from common protobuf runtimes are deliberate: a second occurrence of
// a nested message replaces the first instead of merging into it; unknown fields are kept
// sorted by field number and kind (32-bit fixed, 64-bit fixed, varint, length-delimited),
// arrival order within one number and kind; unknown groups are skipped and dropped; int32 and
// uint32 varints are range-checked on read; a one-of member is written after every other
// known field of its message, even when it holds its default.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::protobuf_wire {

using Bytes = std::vector<std::uint8_t>;

enum class WireType : std::uint8_t {
    Varint = 0,
    Fixed64 = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5,
};

enum class FieldType : std::uint8_t {
    Int32,   // varint, sign-extended to 64 bits on write, must fit 32 bits on read
    Uint32,  // varint, must fit 32 bits on read
    Uint64,  // varint of up to 64 bits, no range check
    Bool,    // varint, any non-zero value reads as true, written as 0x01
    String,  // length-delimited, valid UTF-8
    Bytes,   // length-delimited, any bytes
    Message, // length-delimited nested message
};

// Embedded messages open at once, the outermost message not counted.
inline constexpr int kMaxNestingDepth = 100;

// Field numbers below this are found by one table lookup; larger ones by a scan.
inline constexpr std::uint32_t kDirectLookup = 32;

class Message;
struct MessageDesc;

struct FieldDesc {
    std::uint32_t number = 0;
    FieldType type = FieldType::Int32;
    bool repeated = false;
    std::uint8_t oneof = 0;                 // 1-based one-of group; 0 outside any group
    const MessageDesc* message = nullptr;   // the nested type of a FieldType::Message field
    std::string_view name;
    // Filled in by field_table():
    std::uint8_t slot = 0;                  // storage slot; the members of a group share one
    std::uint8_t tag_size = 0;
    std::uint32_t tag = 0;

    constexpr WireType wire_type() const {
        switch (type) {
            case FieldType::String:
            case FieldType::Bytes:
            case FieldType::Message:
                return WireType::LengthDelimited;
            default:
                return WireType::Varint;
        }
    }
};

constexpr FieldDesc scalar(std::uint32_t number, FieldType type, std::string_view name = {}) {
    return FieldDesc{.number = number, .type = type, .name = name};
}
constexpr FieldDesc repeated(std::uint32_t number, FieldType type, std::string_view name = {}) {
    return FieldDesc{.number = number, .type = type, .repeated = true, .name = name};
}
constexpr FieldDesc nested(std::uint32_t number, const MessageDesc& type, std::string_view name = {}) {
    return FieldDesc{.number = number, .type = FieldType::Message, .message = &type, .name = name};
}
constexpr FieldDesc repeated_nested(std::uint32_t number, const MessageDesc& type,
                                    std::string_view name = {}) {
    return FieldDesc{
        .number = number, .type = FieldType::Message, .repeated = true, .message = &type, .name = name};
}
constexpr FieldDesc one_of(std::uint8_t group, FieldDesc member) {
    member.oneof = group;
    return member;
}

template <std::size_t N>
struct FieldTable {
    std::array<FieldDesc, N> fields{};  // in write order
    std::uint8_t slot_count = 0;
    std::array<std::int8_t, kDirectLookup> by_number{};
};

namespace detail {
constexpr std::uint8_t varint_size(std::uint64_t value) {
    std::uint8_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}
}  // namespace detail

// Builds a message table from its fields (given in any order): puts them in write order
// (ascending field number, one-of members after all other fields), assigns storage slots and
// precomputes tags. A malformed table does not compile.
template <std::size_t N>
consteval FieldTable<N> field_table(std::array<FieldDesc, N> fields) {
    static_assert(N < 128, "a message table holds fewer than 128 fields");
    auto before = [](const FieldDesc& a, const FieldDesc& b) {
        return a.oneof != b.oneof ? a.oneof < b.oneof : a.number < b.number;
    };
    for (std::size_t i = 1; i < N; ++i) {
        for (std::size_t j = i; j > 0 && before(fields[j], fields[j - 1]); --j) {
            FieldDesc moved = fields[j];
            fields[j] = fields[j - 1];
            fields[j - 1] = moved;
        }
    }
    FieldTable<N> table;
    table.by_number.fill(-1);
    std::uint8_t group = 0;
    for (std::size_t i = 0; i < N; ++i) {
        FieldDesc& f = fields[i];
        if (f.number == 0 || f.number >= (1u << 29)) throw "field number out of range";
        for (std::size_t j = 0; j < i; ++j) {
            if (fields[j].number == f.number) throw "duplicate field number";
        }
        if ((f.type == FieldType::Message) != (f.message != nullptr)) throw "message field without its type";
        if (f.repeated && f.wire_type() != WireType::LengthDelimited) throw "packed repeated scalars are not supported";
        if (f.repeated && f.oneof != 0) throw "a one-of member cannot be repeated";
        if (f.oneof == 0 || f.oneof != group) {
            group = f.oneof;
            f.slot = table.slot_count++;
        } else {
            f.slot = static_cast<std::uint8_t>(table.slot_count - 1);
        }
        f.tag = (f.number << 3) | static_cast<std::uint32_t>(f.wire_type());
        f.tag_size = detail::varint_size(f.tag);
        if (f.number < kDirectLookup) table.by_number[f.number] = static_cast<std::int8_t>(i);
        table.fields[i] = f;
    }
    return table;
}

struct MessageDesc {
    std::string_view name;
    std::span<const FieldDesc> fields;  // in write order
    std::uint8_t slot_count = 0;
    const std::int8_t* by_number = nullptr;
    // Creates an empty message of the C++ type that stands for this table.
    std::unique_ptr<Message> (*create)() = nullptr;
    // An empty message of that type, for reads of absent nested messages.
    const Message& (*default_instance)() = nullptr;

    template <std::size_t N>
    constexpr MessageDesc(std::string_view name, const FieldTable<N>& table,
                          std::unique_ptr<Message> (*create)(), const Message& (*default_instance)())
        : name(name),
          fields(table.fields),
          slot_count(table.slot_count),
          by_number(table.by_number.data()),
          create(create),
          default_instance(default_instance) {}

    const FieldDesc* find(std::uint32_t number) const {
        if (number < kDirectLookup) {
            const std::int8_t index = by_number[number];
            return index < 0 ? nullptr : &fields[static_cast<std::size_t>(index)];
        }
        for (const FieldDesc& f : fields) {
            if (f.number == number) return &f;
        }
        return nullptr;
    }
};

// A field read from the wire that the message does not know, kept to be written back.
struct UnknownField {
    std::uint32_t number = 0;
    WireType wire_type = WireType::Varint;  // Varint, Fixed64, LengthDelimited or Fixed32
    std::uint64_t value = 0;                // a varint or fixed value
    Bytes bytes;                            // a length-delimited value

    bool operator==(const UnknownField&) const = default;
};

namespace detail {
struct Codec;

using MessagePtr = std::unique_ptr<Message>;
// One storage slot: std::monostate until first written, which reads as the field's default.
struct Slot {
    std::variant<std::monostate, std::uint64_t, std::string, Bytes, std::vector<std::string>,
                 std::vector<Bytes>, MessagePtr, std::vector<MessagePtr>>
        value;
    std::uint32_t which = 0;  // one-of slots: the field number of the member held, 0 for none
};
}  // namespace detail

// Typed read-only view of a repeated nested-message field.
template <class T>
class RepeatedView {
public:
    using Items = std::vector<std::unique_ptr<Message>>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        iterator() = default;
        explicit iterator(typename Items::const_iterator at) : at_(at) {}
        const T& operator*() const { return static_cast<const T&>(**at_); }
        const T* operator->() const { return &**this; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const iterator&) const = default;

    private:
        typename Items::const_iterator at_;
    };

    explicit RepeatedView(const Items& items) : items_(&items) {}
    std::size_t size() const { return items_->size(); }
    bool empty() const { return items_->empty(); }
    const T& operator[](std::size_t i) const { return static_cast<const T&>(*(*items_)[i]); }
    iterator begin() const { return iterator(items_->begin()); }
    iterator end() const { return iterator(items_->end()); }

private:
    const Items* items_;
};

// One message of any table. Fields are addressed by number; a number the table lacks, or an
// accessor of another type than the field's, is a programming error and throws
// std::invalid_argument. A one-of member that is not the one held reads as its default.
class Message {
public:
    explicit Message(const MessageDesc& desc) noexcept : desc_(&desc) {}
    Message(const Message& other);
    Message& operator=(const Message& other);
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    virtual ~Message();

    const MessageDesc& descriptor() const { return *desc_; }

    std::int32_t get_int32(std::uint32_t number) const;
    std::uint32_t get_uint32(std::uint32_t number) const;
    std::uint64_t get_uint64(std::uint32_t number) const;
    bool get_bool(std::uint32_t number) const;
    const std::string& get_string(std::uint32_t number) const;
    const Bytes& get_bytes(std::uint32_t number) const;
    void set_int32(std::uint32_t number, std::int32_t value);
    void set_uint32(std::uint32_t number, std::uint32_t value);
    void set_uint64(std::uint32_t number, std::uint64_t value);
    void set_bool(std::uint32_t number, bool value);
    void set_string(std::uint32_t number, std::string value);
    void set_bytes(std::uint32_t number, Bytes value);

    // Repeated string and bytes fields.
    const std::vector<std::string>& get_strings(std::uint32_t number) const;
    std::vector<std::string>& mutable_strings(std::uint32_t number);
    const std::vector<Bytes>& get_bytes_list(std::uint32_t number) const;
    std::vector<Bytes>& mutable_bytes_list(std::uint32_t number);

    // Nested message fields: absent or one message. get_message gives an empty message of the
    // field's type when absent; mutable_message makes the field present.
    bool has_message(std::uint32_t number) const;
    const Message& get_message(std::uint32_t number) const;
    Message& mutable_message(std::uint32_t number);
    void set_message(std::uint32_t number, const Message& value);
    void set_message(std::uint32_t number, Message&& value);

    // Repeated nested message fields.
    std::size_t message_count(std::uint32_t number) const;
    const Message& message_at(std::uint32_t number, std::size_t index) const;
    Message& add_message(std::uint32_t number);

    // The field number of the member that one-of `group` holds, 0 for none.
    std::uint32_t oneof_case(std::uint8_t group) const;
    void clear_oneof(std::uint8_t group);

    // Back to the default (absent, empty, 0); a one-of member held is released.
    void clear_field(std::uint32_t number);
    // Every field back to its default and no unknown fields.
    void clear();

    // Sorted by field number, then kind (32-bit fixed, 64-bit fixed, varint, length-delimited),
    // then arrival.
    const std::vector<UnknownField>& unknown_fields() const { return unknown_; }

    // The body size that the last size pass stored.
    std::uint32_t cached_size() const { return cached_size_.load(std::memory_order_relaxed); }

    // Same type, same field values (a field never written equals one set to its default), same
    // unknown fields.
    friend bool operator==(const Message& a, const Message& b);

protected:
    const std::vector<std::unique_ptr<Message>>& get_messages(std::uint32_t number) const;
    std::vector<std::unique_ptr<Message>>& mutable_messages(std::uint32_t number);

private:
    friend struct detail::Codec;

    const FieldDesc& field(std::uint32_t number, FieldType type, bool repeated) const;
    const detail::Slot* slot(const FieldDesc& f) const;
    detail::Slot& slot_for_write(const FieldDesc& f);
    const std::uint64_t* scalar(std::uint32_t number, FieldType type) const;
    void set_scalar(std::uint32_t number, FieldType type, std::uint64_t value);

    const MessageDesc* desc_;
    // Empty until the first write, which reads as every field at its default. The slots of the
    // small messages that make up almost all traffic live inside the message itself.
    boost::container::small_vector<detail::Slot, 4> slots_;
    std::vector<UnknownField> unknown_;
    // Written by the size pass of a (const) write; the same value whichever thread stores it.
    mutable std::atomic<std::uint32_t> cached_size_{0};
};

template <class T>
std::unique_ptr<Message> create_typed() {
    return std::make_unique<T>();
}
template <class T>
const Message& default_typed() {
    static const T instance;
    return instance;
}
// For tables without a C++ class of their own.
template <const MessageDesc& D>
std::unique_ptr<Message> create_generic() {
    return std::make_unique<Message>(D);
}
template <const MessageDesc& D>
const Message& default_generic() {
    static const Message instance(D);
    return instance;
}

enum class ParseErrorKind {
    IncorrectTag,        // field number 0, or wire type 6 or 7
    UnexpectedWireType,  // an end-group tag outside a group
    UnexpectedEof,       // the input ends inside a value or inside a group
    InvalidVarint,       // longer than ten bytes, beyond 64 bits, or a tag beyond 32 bits
    LimitOverflow,       // a length whose end position overflows
    LimitExceeded,       // a nested message running past the end of its enclosing message
    NestingTooDeep,      // more than kMaxNestingDepth embedded messages open at once
    Int32OutOfRange,
    Uint32OutOfRange,
    InvalidUtf8,
    MismatchedEndGroup,  // an end-group tag whose field number is not that of its group
};

std::string_view to_string(ParseErrorKind kind);

struct ParseError {
    ParseErrorKind kind;
    std::size_t offset;  // where in the input the reader stood when it failed

    bool operator==(const ParseError&) const = default;
};

// Reads `input` (one whole frame, no outer length limit) into `message`, which is cleared
// first. On failure the message is left cleared.
std::expected<void, ParseError> parse(Message& message, std::span<const std::uint8_t> input);

// A parse failure as the project's error (kind InvalidData): "invalid <what>: <kind> at byte <n>".
Error to_error(const ParseError& error, std::string_view what);

// The size pass: the encoded body size of `message`, stored in it and in every nested message.
std::uint64_t compute_size(const Message& message);

// Size pass, one allocation of exactly that size, write pass. Fails only for a message too
// large for a 32-bit length.
Result<Bytes> write_to_bytes(const Message& message);

}  // namespace zelq_common::protobuf_wire
