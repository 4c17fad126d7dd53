/*
 * Stores, compares, parses and encodes protobuf messages whose types are described at run time by
 * a MessageDesc. A Message keeps one Slot per plain field or one-of group, allocated on the first
 * write, and its accessors check number, type and repetition against the descriptor before
 * touching a slot. Parsing walks the input with a Codec that fills slots, and keeps fields it
 * cannot place in the unknown list. Encoding takes two passes that must see the same unchanged
 * message: size_of caches each nested length, then write_message emits those cached lengths ahead
 * of the bodies. write_to_bytes runs both passes in that order and compares the totals.
 */
#include "libs/zelq_common/src/protobuf_wire.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <utf8cpp/utf8/core.h>

namespace zelq_common::protobuf_wire {

namespace {

using detail::MessagePtr;
using detail::Slot;

// The getters return references, so an absent field needs an object that outlives the call. These
// shared empty values serve that purpose for all messages.
const std::string& empty_string() {
    static const std::string empty;
    return empty;
}
const Bytes& empty_bytes() {
    static const Bytes empty;
    return empty;
}
const std::vector<std::string>& empty_strings() {
    static const std::vector<std::string> empty;
    return empty;
}
const std::vector<Bytes>& empty_bytes_list() {
    static const std::vector<Bytes> empty;
    return empty;
}
const std::vector<MessagePtr>& empty_messages() {
    static const std::vector<MessagePtr> empty;
    return empty;
}

std::string_view type_name(FieldType type) {
    switch (type) {
        case FieldType::Int32: return "int32";
        case FieldType::Uint32: return "uint32";
        case FieldType::Uint64: return "uint64";
        case FieldType::Bool: return "bool";
        case FieldType::String: return "string";
        case FieldType::Bytes: return "bytes";
        case FieldType::Message: return "message";
    }
    return "?";
}

// The copy starts as a fresh message of the same descriptor and then takes over the contents,
// nested messages included, through copy assignment.
MessagePtr clone(const Message& message) {
    MessagePtr copy = message.descriptor().create();
    *copy = message;
    return copy;
}

// The default of a slot's field, as stored: scalars as their 64-bit wire value.
template <class T>
T* slot_value(Slot& slot) {
    // A slot holding another alternative, such as monostate after clear_field, is replaced by an
    // empty T. A T already there is kept, which lets repeated fields grow across calls.
    if (T* held = std::get_if<T>(&slot.value)) return held;
    return &slot.value.emplace<T>();
}

// A repeated field read from the wire: its list, with room for a few elements from the first
// one on, as lists on this wire are short and grow one element at a time.
template <class T>
std::vector<T>& list_for_read(Slot& slot) {
    std::vector<T>& list = *slot_value<std::vector<T>>(slot);
    if (list.capacity() == 0) list.reserve(4);
    return list;
}

// Kinds in the order unknown fields are written within one field number.
int kind_rank(WireType type) {
    // Groups have no rank of their own because read_unknown skips them instead of storing them, so
    // the default stands for length-delimited fields.
    switch (type) {
        case WireType::Fixed32: return 0;
        case WireType::Fixed64: return 1;
        case WireType::Varint: return 2;
        default: return 3;
    }
}

// Text on this wire is nearly all ASCII, which the library checks one call per character: skip
// the ASCII prefix eight bytes at a time and leave only the rest to the full check.
bool valid_utf8(std::span<const std::uint8_t> data) {
    // The mask tests the top bit of all eight bytes at once, and being the same in each byte it
    // works in either byte order. memcpy is used because the input may be unaligned. With 20 ASCII
    // bytes, two words cover 16 and the byte loop takes the last 4. After a break, that loop
    // advances to the exact byte that is not ASCII, so the library starts on a character boundary.
    const std::uint8_t* at = data.data();
    const std::uint8_t* const end = at + data.size();
    while (end - at >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) break;
        at += 8;
    }
    while (at != end && *at < 0x80) ++at;
    return at == end || utf8::is_valid(at, end);
}

// Fields with the same number and kind compare as equal, so a stable sort keeps them in the order
// they arrived.
bool unknown_before(const UnknownField& a, const UnknownField& b) {
    return a.number != b.number ? a.number < b.number : kind_rank(a.wire_type) < kind_rank(b.wire_type);
}

}  // namespace

// ---- Message -------------------------------------------------------------------------------

Message::Message(const Message& other)
    : desc_(other.desc_), unknown_(other.unknown_), cached_size_(other.cached_size()) {
    // Slots are rebuilt one by one because a MessagePtr must be cloned, not shared: afterwards the
    // two messages own separate trees.
    slots_.reserve(other.slots_.size());
    for (const Slot& from : other.slots_) {
        Slot& to = slots_.emplace_back();
        to.which = from.which;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, MessagePtr>) {
                    // A null pointer stays null, so a nested message that is absent does not turn
                    // into one that is present and empty.
                    to.value = value ? clone(*value) : MessagePtr();
                } else if constexpr (std::is_same_v<T, std::vector<MessagePtr>>) {
                    auto& list = to.value.emplace<std::vector<MessagePtr>>();
                    list.reserve(value.size());
                    // List elements are dereferenced without a check, so a list filled through
                    // mutable_messages must not contain null pointers.
                    for (const MessagePtr& item : value) list.push_back(clone(*item));
                } else {
                    to.value = value;
                }
            },
            from.value);
    }
}

Message& Message::operator=(const Message& other) {
    if (this != &other) {
        // The full copy is made before anything here changes. If it throws, this message keeps its
        // old contents, and `other` may be a message nested inside this one.
        Message copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Message::Message(Message&& other) noexcept
    : desc_(other.desc_),
      slots_(std::move(other.slots_)),
      unknown_(std::move(other.unknown_)),
      cached_size_(other.cached_size()) {
    // The source is left as an empty message that keeps its descriptor, so it can be written to
    // again.
    other.slots_.clear();
    other.unknown_.clear();
}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        // The descriptor travels with the contents, so assignment can change the type of the
        // target. set_message compares descriptors first for this reason.
        desc_ = other.desc_;
        slots_ = std::move(other.slots_);
        unknown_ = std::move(other.unknown_);
        cached_size_.store(other.cached_size(), std::memory_order_relaxed);
        other.slots_.clear();
        other.unknown_.clear();
    }
    return *this;
}

Message::~Message() = default;

const FieldDesc& Message::field(std::uint32_t number, FieldType type, bool repeated) const {
    // Every typed accessor passes through here, so using a wrong number, type or repetition throws
    // instead of reading a slot as something else. Reading a repeated string field through
    // get_string, for instance, reports "is repeated string, not string".
    const FieldDesc* f = desc_->find(number);
    if (f == nullptr) {
        throw std::invalid_argument(fmt::format("{} has no field {}", desc_->name, number));
    }
    if (f->type != type || f->repeated != repeated) {
        throw std::invalid_argument(fmt::format("field {} of {} is {}{}, not {}{}", number, desc_->name,
                                                f->repeated ? "repeated " : "", type_name(f->type),
                                                repeated ? "repeated " : "", type_name(type)));
    }
    return *f;
}

const Slot* Message::slot(const FieldDesc& f) const {
    // No slots means nothing has been written since construction or clear(), and indexing would
    // run past the empty vector.
    if (slots_.empty()) return nullptr;
    const Slot& s = slots_[f.slot];
    // Members of a one-of group share a slot, so a value stored by another member must read as
    // absent for this field.
    if (f.oneof != 0 && s.which != f.number) return nullptr;
    return &s;
}

Slot& Message::slot_for_write(const FieldDesc& f) {
    // All slots are created together, so slots_ has either no elements or slot_count of them.
    // Later writes therefore do not move the slots.
    if (slots_.empty()) slots_.resize(desc_->slot_count);
    Slot& s = slots_[f.slot];
    // Choosing another member of a one-of drops the old member's value before the new number is
    // recorded. For a plain field, or the member already held, the value stays and the caller may
    // add to it.
    if (f.oneof != 0 && s.which != f.number) {
        s.value = std::monostate();
        s.which = f.number;
    }
    return s;
}

const std::uint64_t* Message::scalar(std::uint32_t number, FieldType type) const {
    const Slot* s = slot(field(number, type, false));
    // Null covers an unallocated message, a one-of held by another member and a cleared slot
    // alike; the getters turn it into 0 or false.
    return s ? std::get_if<std::uint64_t>(&s->value) : nullptr;
}

void Message::set_scalar(std::uint32_t number, FieldType type, std::uint64_t value) {
    slot_for_write(field(number, type, false)).value = value;
}

std::int32_t Message::get_int32(std::uint32_t number) const {
    const std::uint64_t* v = scalar(number, FieldType::Int32);
    // Narrowing undoes the sign extension done by set_int32: -1 is held as 64 one bits and comes
    // back as -1.
    return v ? static_cast<std::int32_t>(static_cast<std::int64_t>(*v)) : 0;
}
std::uint32_t Message::get_uint32(std::uint32_t number) const {
    const std::uint64_t* v = scalar(number, FieldType::Uint32);
    return v ? static_cast<std::uint32_t>(*v) : 0;
}
std::uint64_t Message::get_uint64(std::uint32_t number) const {
    const std::uint64_t* v = scalar(number, FieldType::Uint64);
    return v ? *v : 0;
}
bool Message::get_bool(std::uint32_t number) const {
    const std::uint64_t* v = scalar(number, FieldType::Bool);
    return v && *v != 0;
}
void Message::set_int32(std::uint32_t number, std::int32_t value) {
    // Held as its sign-extended 64-bit wire value.
    set_scalar(number, FieldType::Int32, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}
void Message::set_uint32(std::uint32_t number, std::uint32_t value) {
    set_scalar(number, FieldType::Uint32, value);
}
void Message::set_uint64(std::uint32_t number, std::uint64_t value) {
    set_scalar(number, FieldType::Uint64, value);
}
void Message::set_bool(std::uint32_t number, bool value) {
    set_scalar(number, FieldType::Bool, value ? 1 : 0);
}

// The reference points into the slot or at the shared empty string, so it must not be kept across
// a change to this field or the end of the message.
const std::string& Message::get_string(std::uint32_t number) const {
    const Slot* s = slot(field(number, FieldType::String, false));
    const std::string* v = s ? std::get_if<std::string>(&s->value) : nullptr;
    return v ? *v : empty_string();
}
void Message::set_string(std::uint32_t number, std::string value) {
    slot_for_write(field(number, FieldType::String, false)).value = std::move(value);
}
const Bytes& Message::get_bytes(std::uint32_t number) const {
    const Slot* s = slot(field(number, FieldType::Bytes, false));
    const Bytes* v = s ? std::get_if<Bytes>(&s->value) : nullptr;
    return v ? *v : empty_bytes();
}
void Message::set_bytes(std::uint32_t number, Bytes value) {
    slot_for_write(field(number, FieldType::Bytes, false)).value = std::move(value);
}

const std::vector<std::string>& Message::get_strings(std::uint32_t number) const {
    const Slot* s = slot(field(number, FieldType::String, true));
    const auto* v = s ? std::get_if<std::vector<std::string>>(&s->value) : nullptr;
    return v ? *v : empty_strings();
}
std::vector<std::string>& Message::mutable_strings(std::uint32_t number) {
    // Creates the list when the field has none. An empty list encodes to nothing and equals an
    // absent one, so calling this without adding elements is not visible to readers.
    return *slot_value<std::vector<std::string>>(slot_for_write(field(number, FieldType::String, true)));
}
const std::vector<Bytes>& Message::get_bytes_list(std::uint32_t number) const {
    const Slot* s = slot(field(number, FieldType::Bytes, true));
    const auto* v = s ? std::get_if<std::vector<Bytes>>(&s->value) : nullptr;
    return v ? *v : empty_bytes_list();
}
std::vector<Bytes>& Message::mutable_bytes_list(std::uint32_t number) {
    return *slot_value<std::vector<Bytes>>(slot_for_write(field(number, FieldType::Bytes, true)));
}

// Presence is separate from content: a nested message created by mutable_message counts as present
// even while all its fields are unset.
bool Message::has_message(std::uint32_t number) const {
    const Slot* s = slot(field(number, FieldType::Message, false));
    const MessagePtr* v = s ? std::get_if<MessagePtr>(&s->value) : nullptr;
    return v && *v;
}
const Message& Message::get_message(std::uint32_t number) const {
    const FieldDesc& f = field(number, FieldType::Message, false);
    const Slot* s = slot(f);
    const MessagePtr* v = s ? std::get_if<MessagePtr>(&s->value) : nullptr;
    // An absent message reads as the default instance of its type, so chained reads need no
    // presence check. Use has_message to tell the two apart.
    return v && *v ? **v : f.message->default_instance();
}
Message& Message::mutable_message(std::uint32_t number) {
    const FieldDesc& f = field(number, FieldType::Message, false);
    MessagePtr& held = *slot_value<MessagePtr>(slot_for_write(f));
    // Creates the nested message on first access only; later calls return the same object with its
    // contents.
    if (!held) held = f.message->create();
    return *held;
}
void Message::set_message(std::uint32_t number, const Message& value) {
    set_message(number, Message(value));
}
void Message::set_message(std::uint32_t number, Message&& value) {
    const FieldDesc& f = field(number, FieldType::Message, false);
    // Types are compared by descriptor address, so two descriptors with equal contents still count
    // as different types.
    if (&value.descriptor() != f.message) {
        throw std::invalid_argument(fmt::format("field {} of {} holds {}, not {}", number, desc_->name,
                                                f.message->name, value.descriptor().name));
    }
    // The new message is complete before slot_for_write may drop the old value. `value` can thus
    // be the message already held in this field, and a failed allocation leaves the field as it
    // was.
    MessagePtr fresh = f.message->create();
    *fresh = std::move(value);
    slot_for_write(f).value = std::move(fresh);
}

const std::vector<MessagePtr>& Message::get_messages(std::uint32_t number) const {
    const Slot* s = slot(field(number, FieldType::Message, true));
    const auto* v = s ? std::get_if<std::vector<MessagePtr>>(&s->value) : nullptr;
    return v ? *v : empty_messages();
}
std::vector<MessagePtr>& Message::mutable_messages(std::uint32_t number) {
    return *slot_value<std::vector<MessagePtr>>(slot_for_write(field(number, FieldType::Message, true)));
}
std::size_t Message::message_count(std::uint32_t number) const { return get_messages(number).size(); }
const Message& Message::message_at(std::uint32_t number, std::size_t index) const {
    const auto& list = get_messages(number);
    if (index >= list.size()) {
        throw std::invalid_argument(fmt::format("field {} of {} has no element {}", number, desc_->name, index));
    }
    return *list[index];
}
Message& Message::add_message(std::uint32_t number) {
    const FieldDesc& f = field(number, FieldType::Message, true);
    auto& list = *slot_value<std::vector<MessagePtr>>(slot_for_write(f));
    // The returned reference is to the message itself, not to the list entry, so it survives later
    // growth of the list.
    return *list.emplace_back(f.message->create());
}

std::uint32_t Message::oneof_case(std::uint8_t group) const {
    for (const FieldDesc& f : desc_->fields) {
        // Any member of the group will do, since they share one slot whose `which` names the
        // holder, or is 0 when none is set. Group 0 marks fields outside a one-of, so asking for
        // it throws.
        if (f.oneof == group && group != 0) return slots_.empty() ? 0 : slots_[f.slot].which;
    }
    throw std::invalid_argument(fmt::format("{} has no one-of group {}", desc_->name, group));
}

void Message::clear_oneof(std::uint8_t group) {
    // oneof_case throws for an unknown group, so a wrong group number is reported even when
    // nothing is set.
    if (const std::uint32_t held = oneof_case(group); held != 0) clear_field(held);
}

void Message::clear_field(std::uint32_t number) {
    const FieldDesc* f = desc_->find(number);
    if (f == nullptr) throw std::invalid_argument(fmt::format("{} has no field {}", desc_->name, number));
    if (slots_.empty()) return;
    Slot& s = slots_[f->slot];
    // Clearing a member that is not the current one must leave the value of the member that is.
    if (f->oneof != 0 && s.which != f->number) return;
    s.value = std::monostate();
    s.which = 0;
}

void Message::clear() {
    // The descriptor stays, so the message keeps its type and its slots are allocated again on the
    // next write.
    slots_.clear();
    unknown_.clear();
}

namespace {

// Compares through the getters, so a plain scalar, string or bytes field that was never set equals
// one set to its default.
bool field_equal(const Message& a, const Message& b, const FieldDesc& f) {
    if (f.repeated) {
        switch (f.type) {
            case FieldType::String: return a.get_strings(f.number) == b.get_strings(f.number);
            case FieldType::Bytes: return a.get_bytes_list(f.number) == b.get_bytes_list(f.number);
            default: {
                // This branch is for message lists: message_count checks the type and would throw
                // for a repeated scalar.
                const std::size_t count = a.message_count(f.number);
                if (count != b.message_count(f.number)) return false;
                for (std::size_t i = 0; i < count; ++i) {
                    if (!(a.message_at(f.number, i) == b.message_at(f.number, i))) return false;
                }
                return true;
            }
        }
    }
    switch (f.type) {
        case FieldType::Int32: return a.get_int32(f.number) == b.get_int32(f.number);
        case FieldType::Uint32: return a.get_uint32(f.number) == b.get_uint32(f.number);
        case FieldType::Uint64: return a.get_uint64(f.number) == b.get_uint64(f.number);
        case FieldType::Bool: return a.get_bool(f.number) == b.get_bool(f.number);
        case FieldType::String: return a.get_string(f.number) == b.get_string(f.number);
        case FieldType::Bytes: return a.get_bytes(f.number) == b.get_bytes(f.number);
        case FieldType::Message:
            // Presence counts for nested messages: absent and present-but-empty are unequal.
            return a.has_message(f.number) == b.has_message(f.number) &&
                   (!a.has_message(f.number) || a.get_message(f.number) == b.get_message(f.number));
    }
    return false;
}

}  // namespace

bool operator==(const Message& a, const Message& b) {
    // The cached size takes no part, so encoding one of two equal messages does not make them
    // differ.
    if (a.desc_ != b.desc_ || a.unknown_ != b.unknown_) return false;
    for (const FieldDesc& f : a.desc_->fields) {
        // The getters cannot tell a one-of member holding 0 from an unset group, as both read as
        // 0. The two encode differently, so the held member is compared as well.
        if (f.oneof != 0 && a.oneof_case(f.oneof) != b.oneof_case(f.oneof)) return false;
        if (!field_equal(a, b, f)) return false;
    }
    return true;
}

// ---- Reader and writer ---------------------------------------------------------------------

namespace detail {

// The non-static part is a cursor over one input, used for one parse; the static functions form
// the size and write passes and use none of its state. As a reader moves, pos stays at or before
// stop, and stop at or before end. A reader that returns false has recorded the reason in `error`,
// and its callers pass the false straight up.
struct Codec {
    // -- reading --

    const std::uint8_t* base;
    const std::uint8_t* pos;
    const std::uint8_t* end;   // end of the input
    const std::uint8_t* stop;  // where the message being read ends: its limit or the input's end
    std::uint64_t limit;       // declared end of that message, as an offset; may lie past `end`
    const std::uint8_t* tag_start = nullptr;  // where the last tag read began
    // Number of nested messages currently open; read_nested raises and lowers it.
    int depth = 0;
    // Meaningful only after a reader has returned false.
    ParseError error{ParseErrorKind::UnexpectedEof, 0};

    explicit Codec(std::span<const std::uint8_t> input)
        : base(input.data()),
          pos(input.data()),
          end(input.data() + input.size()),
          stop(end),
          limit(std::numeric_limits<std::uint64_t>::max()) {}

    // Returns false so that a reader can record the error and leave in one statement.
    bool fail(ParseErrorKind kind) { return fail_at(kind, pos); }
    bool fail_at(ParseErrorKind kind, const std::uint8_t* at) {
        error = ParseError{kind, static_cast<std::size_t>(at - base)};
        return false;
    }

    std::size_t remaining() const { return static_cast<std::size_t>(stop - pos); }

    bool read_varint(std::uint64_t& out) {
        // Values below 128 take a single byte, which covers many tags and lengths, so they skip
        // the loop.
        if (pos != stop && *pos < 0x80) {
            out = *pos++;
            return true;
        }
        std::uint64_t value = 0;
        // Each byte adds seven bits, lowest first: 0xAC 0x02 gives 0x2C + (2 << 7) = 44 + 256 =
        // 300. On failure pos rests on the offending byte or at stop, which becomes the error
        // offset, and `out` is not written.
        for (int i = 0; i < 10; ++i) {
            if (pos == stop) return fail(ParseErrorKind::UnexpectedEof);
            const std::uint8_t byte = *pos;
            // The tenth byte may carry only bit 63 and no continuation.
            if (i == 9 && byte > 1) return fail(ParseErrorKind::InvalidVarint);
            ++pos;
            value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
            if (byte < 0x80) {
                out = value;
                return true;
            }
        }
        // The tenth byte either ends the value or fails above, so the loop does not run out in
        // practice.
        return fail(ParseErrorKind::InvalidVarint);
    }

    bool read_fixed(std::size_t width, std::uint64_t& out) {
        if (remaining() < width) return fail(ParseErrorKind::UnexpectedEof);
        std::uint64_t value = 0;
        // Assembled byte by byte, lowest first, so the result does not depend on the byte order of
        // the machine: 01 02 00 00 gives 0x0201 = 513.
        for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(pos[i]) << (8 * i);
        pos += width;
        out = value;
        return true;
    }

    // A length-delimited value read as bytes: it must end within the message and the input.
    bool read_span(std::span<const std::uint8_t>& out) {
        std::uint64_t length = 0;
        if (!read_varint(length)) return false;
        // Compared as 64-bit numbers before pos moves, so a huge declared length can neither
        // overflow the pointer nor be cut down by the cast below.
        if (length > remaining()) return fail(ParseErrorKind::UnexpectedEof);
        // The span points into the input; callers copy from it what the message is to keep.
        out = {pos, static_cast<std::size_t>(length)};
        pos += length;
        return true;
    }

    // Tag: field number and wire type, checked.
    bool read_tag(std::uint32_t& number, std::uint32_t& wire_type) {
        tag_start = pos;
        std::uint64_t tag = 0;
        if (!read_varint(tag)) return false;
        // A tag must fit in 32 bits, which bounds the field number to 29 bits.
        if (tag > std::numeric_limits<std::uint32_t>::max()) return fail_at(ParseErrorKind::InvalidVarint, tag_start);
        // The low three bits are the wire type: tag 26 is 3 * 8 + 2, field 3 with wire type 2.
        number = static_cast<std::uint32_t>(tag >> 3);
        wire_type = static_cast<std::uint32_t>(tag & 7);
        // Field 0 is not a valid number, and wire types 6 and 7 are not defined.
        if (number == 0 || wire_type >= 6) return fail_at(ParseErrorKind::IncorrectTag, tag_start);
        return true;
    }

    bool read_message(Message& message) {
        const MessageDesc& desc = *message.desc_;
        while (pos != stop) {
            std::uint32_t number = 0;
            std::uint32_t wire_type = 0;
            if (!read_tag(number, wire_type)) return false;
            const FieldDesc* f = desc.find(number);
            // A known number arriving with another wire type is handled as an unknown field, so
            // its value is kept and written back instead of being misread.
            const bool known = f != nullptr && static_cast<std::uint32_t>(f->wire_type()) == wire_type;
            if (!(known ? read_known(message, *f) : read_unknown(message, number, wire_type))) return false;
        }
        // Brings unknown fields into the order in which they are written and compared. The check
        // first avoids sorting when they already arrived in order, and the sort is stable so that
        // repeated values keep their sequence.
        if (!std::is_sorted(message.unknown_.begin(), message.unknown_.end(), unknown_before)) {
            std::stable_sort(message.unknown_.begin(), message.unknown_.end(), unknown_before);
        }
        return true;
    }

    bool read_known(Message& message, const FieldDesc& f) {
        // The slot is selected before the value is read, so a failed read can leave a one-of
        // switched to this field without a value. parse clears the whole message on failure, so
        // this state does not reach its caller.
        Slot& slot = message.slot_for_write(f);
        // Remembered so that a range or UTF-8 error points at the start of the value, not behind
        // it.
        const std::uint8_t* start = pos;
        std::uint64_t value = 0;
        std::span<const std::uint8_t> data;
        switch (f.type) {
            case FieldType::Int32: {
                if (!read_varint(value)) return false;
                const auto as_signed = static_cast<std::int64_t>(value);
                // A negative number arrives sign-extended to 64 bits, so -1 passes as 64 one bits.
                // The 32-bit pattern 4294967295 is not taken for -1: it exceeds 2147483647 and
                // fails.
                if (as_signed < std::numeric_limits<std::int32_t>::min() ||
                    as_signed > std::numeric_limits<std::int32_t>::max()) {
                    return fail_at(ParseErrorKind::Int32OutOfRange, start);
                }
                slot.value = value;
                return true;
            }
            case FieldType::Uint32:
                if (!read_varint(value)) return false;
                if (value > std::numeric_limits<std::uint32_t>::max()) return fail_at(ParseErrorKind::Uint32OutOfRange, start);
                slot.value = value;
                return true;
            case FieldType::Uint64:
                if (!read_varint(value)) return false;
                slot.value = value;
                return true;
            case FieldType::Bool:
                if (!read_varint(value)) return false;
                // Any non-zero varint is stored as 1, so the value is written back as a single
                // byte.
                slot.value = std::uint64_t{value != 0};
                return true;
            case FieldType::String: {
                if (!read_span(data)) return false;
                if (!valid_utf8(data)) return fail_at(ParseErrorKind::InvalidUtf8, start);
                std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
                if (f.repeated) {
                    list_for_read<std::string>(slot).emplace_back(text);
                } else {
                    // A later occurrence of a singular field overwrites the earlier one, reusing
                    // its storage.
                    slot_value<std::string>(slot)->assign(text);
                }
                return true;
            }
            case FieldType::Bytes:
                if (!read_span(data)) return false;
                if (f.repeated) {
                    list_for_read<Bytes>(slot).emplace_back(data.begin(), data.end());
                } else {
                    slot_value<Bytes>(slot)->assign(data.begin(), data.end());
                }
                return true;
            case FieldType::Message: {
                // A second occurrence replaces the first whole: read into a fresh message.
                MessagePtr fresh = f.message->create();
                if (!read_nested(*fresh)) return false;
                if (f.repeated) {
                    list_for_read<MessagePtr>(slot).push_back(std::move(fresh));
                } else {
                    slot.value = std::move(fresh);
                }
                return true;
            }
        }
        return fail(ParseErrorKind::IncorrectTag);
    }

    bool read_nested(Message& message) {
        // Each level recurses through read_message and read_known, so the depth limit bounds the
        // stack used by a deeply nested input.
        if (depth >= kMaxNestingDepth) return fail(ParseErrorKind::NestingTooDeep);
        std::uint64_t length = 0;
        if (!read_varint(length)) return false;
        const auto offset = static_cast<std::uint64_t>(pos - base);
        // Checked before the addition, which could otherwise wrap to a small limit that passes the
        // next test.
        if (length > std::numeric_limits<std::uint64_t>::max() - offset) return fail(ParseErrorKind::LimitOverflow);
        const std::uint64_t nested_limit = offset + length;
        // With the body starting at offset 10, a length of 5 gives limit 15; inside a message
        // whose limit is 12 that is an error.
        if (nested_limit > limit) return fail(ParseErrorKind::LimitExceeded);
        const std::uint64_t outer_limit = limit;
        const std::uint8_t* outer_stop = stop;
        // Two ends are kept because the declared one may lie past the input. With 10 input bytes
        // and a body at offset 2 declaring 20, limit is 22 while stop is the end of the input.
        // Messages nested inside are still checked against 22.
        limit = nested_limit;
        // Past the end of the input the message is read up to that end.
        stop = length <= static_cast<std::uint64_t>(end - pos) ? pos + length : end;
        ++depth;
        const bool ok = read_message(message);
        --depth;
        // read_message returns true only at the nested stop, so the outer message continues right
        // behind the nested body.
        limit = outer_limit;
        stop = outer_stop;
        return ok;
    }

    // The value of a varint, fixed or length-delimited field; `data` takes a length-delimited one.
    bool read_plain_value(WireType type, std::uint64_t& value, std::span<const std::uint8_t>& data) {
        switch (type) {
            case WireType::Varint: return read_varint(value);
            case WireType::Fixed64: return read_fixed(8, value);
            case WireType::Fixed32: return read_fixed(4, value);
            case WireType::LengthDelimited: return read_span(data);
            default: return true;  // groups are their callers' to handle
        }
    }

    bool read_unknown(Message& message, std::uint32_t number, std::uint32_t wire_type) {
        const auto type = static_cast<WireType>(wire_type);
        // An unknown group is read past and dropped, so unlike other unknown fields it does not
        // appear when the message is written again.
        if (type == WireType::StartGroup) return skip_group(number);
        // skip_group consumes the end tags of the groups it opened, so an end tag seen here closes
        // nothing.
        if (type == WireType::EndGroup) return fail_at(ParseErrorKind::UnexpectedWireType, tag_start);
        UnknownField field;
        field.number = number;
        field.wire_type = type;
        std::span<const std::uint8_t> data;
        if (!read_plain_value(type, field.value, data)) return false;
        // Copied because the input need not outlive the parse. For varint and fixed fields `data`
        // is empty and `value` carries the content.
        field.bytes.assign(data.begin(), data.end());
        message.unknown_.push_back(std::move(field));
        return true;
    }

    // Skips a group and every group nested in it without recursion, so that a frame of nested
    // start-group tags cannot exhaust the stack. The group must end, with its own end tag,
    // before the end of its message.
    bool skip_group(std::uint32_t number) {
        // Holds the numbers of the groups still open, innermost last. Start 4, start 5, end 5, end
        // 4 empties it and finishes; an end 4 while 5 is innermost is a mismatch.
        std::vector<std::uint32_t> open{number};
        while (!open.empty()) {
            if (pos == stop) return fail(ParseErrorKind::UnexpectedEof);
            std::uint32_t inner = 0;
            std::uint32_t wire_type = 0;
            if (!read_tag(inner, wire_type)) return false;
            const auto type = static_cast<WireType>(wire_type);
            if (type == WireType::StartGroup) {
                open.push_back(inner);
            } else if (type == WireType::EndGroup) {
                if (inner != open.back()) return fail_at(ParseErrorKind::MismatchedEndGroup, tag_start);
                open.pop_back();
            } else {
                std::uint64_t ignored = 0;
                std::span<const std::uint8_t> data;
                if (!read_plain_value(type, ignored, data)) return false;
            }
        }
        return true;
    }

    // -- size pass --

    static std::uint64_t length_delimited_size(std::uint64_t length) {
        // The prefix grows with the length: 100 bytes take 1 + 100, while 200 bytes take 2 + 200.
        return varint_size(length) + length;
    }

    // Computes the encoded size without tag or length prefix and stores it in each message it
    // visits, nested ones before the message holding them. write_nested depends on these stored
    // values.
    static std::uint64_t size_of(const Message& message) {
        std::uint64_t size = 0;
        if (!message.slots_.empty()) {
            // Only done when slots exist, because the descriptor lists its fields even for a
            // message nothing was written to.
            for (const FieldDesc& f : message.desc_->fields) size += field_size(message.slots_[f.slot], f);
        }
        for (const UnknownField& u : message.unknown_) {
            size += varint_size((static_cast<std::uint64_t>(u.number) << 3) | static_cast<std::uint64_t>(u.wire_type));
            switch (u.wire_type) {
                case WireType::Varint: size += varint_size(u.value); break;
                case WireType::Fixed64: size += 8; break;
                case WireType::Fixed32: size += 4; break;
                // Must count what write_message emits for the same kind, here a length prefix and
                // the bytes.
                default: size += length_delimited_size(u.bytes.size()); break;
            }
        }
        // A body beyond 32 bits is refused by write_to_bytes before anything uses this value.
        message.cached_size_.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                       size, std::numeric_limits<std::uint32_t>::max())),
                                   std::memory_order_relaxed);
        return size;
    }

    static std::uint64_t nested_size(const Message& nested) {
        return length_delimited_size(size_of(nested));
    }

    // Mirrors write_field case by case. A rule changed in one of them must change in the other, or
    // write_to_bytes finds a different total and fails.
    static std::uint64_t field_size(const Slot& slot, const FieldDesc& f) {
        const bool held = f.oneof != 0 && slot.which == f.number;
        if (f.oneof != 0 && !held) return 0;
        const std::uint64_t tag = f.tag_size;
        return std::visit(
            [&](const auto& value) -> std::uint64_t {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return 0;
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    // A plain field at its default is left out, but a held one-of member is
                    // written even at 0, since its presence tells the reader which member is set.
                    // It then takes the tag plus one byte.
                    if (value == 0 && !held) return 0;
                    return tag + varint_size(value);
                } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
                    if (value.empty() && !held) return 0;
                    return tag + length_delimited_size(value.size());
                } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                                     std::is_same_v<T, std::vector<Bytes>>) {
                    std::uint64_t size = 0;
                    // Empty items are counted too, each as a tag and a zero length, because
                    // leaving them out would change the number of elements.
                    for (const auto& item : value) size += tag + length_delimited_size(item.size());
                    return size;
                } else if constexpr (std::is_same_v<T, MessagePtr>) {
                    // A message that is present but empty still costs its tag and a zero length,
                    // which preserves has_message after parsing.
                    return value ? tag + nested_size(*value) : 0;
                } else {
                    std::uint64_t size = 0;
                    for (const MessagePtr& item : value) size += tag + nested_size(*item);
                    return size;
                }
            },
            slot.value);
    }

    // -- write pass --

    // Collects tags, lengths and small values in a buffer of its own and appends them to the
    // output in runs, large byte strings directly: the output is reserved at its exact size
    // once and never filled with zeros first.
    class Sink {
    public:
        explicit Sink(Bytes& out) : out_(out) {}
        // Bytes can remain in the stage until this runs, so the output is complete only after
        // flush() or the end of the sink.
        ~Sink() { flush(); }

        void varint(std::uint64_t value) {
            // A varint takes at most 10 bytes. Up to 246 staged bytes it is sure to fit in 256, so
            // the loop needs no check of its own.
            if (staged_ > sizeof(stage_) - 10) flush();
            while (value >= 0x80) {
                // The cast keeps the low eight bits and the top one marks that more follow: 300
                // becomes 0xAC, then 0x02.
                stage_[staged_++] = static_cast<std::uint8_t>(value | 0x80);
                value >>= 7;
            }
            stage_[staged_++] = static_cast<std::uint8_t>(value);
        }
        void fixed(std::uint64_t value, int width) {
            // Reserves for the widest case, so `width` must not exceed 8.
            if (staged_ > sizeof(stage_) - 8) flush();
            for (int i = 0; i < width; ++i) stage_[staged_++] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        void raw(const void* data, std::size_t size) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            if (size <= sizeof(stage_) - staged_) {
                // An empty vector may return a null data pointer, which memcpy does not allow even
                // for a size of 0.
                if (size != 0) std::memcpy(stage_ + staged_, bytes, size);
                staged_ += size;
                return;
            }
            // The staged bytes come earlier in the message, so they must go out before the large
            // run is appended. With 200 bytes staged, 56 are free, and a run of 100 takes this
            // path.
            flush();
            out_.insert(out_.end(), bytes, bytes + size);
        }
        void flush() {
            out_.insert(out_.end(), stage_, stage_ + staged_);
            staged_ = 0;
        }

    private:
        Bytes& out_;
        std::uint8_t stage_[256];
        std::size_t staged_ = 0;
    };

    static void put_bytes(Sink& out, const void* data, std::size_t size) {
        out.varint(size);
        out.raw(data, size);
    }

    static void write_message(const Message& message, Sink& out) {
        // Known fields go out in descriptor order and unknown ones after them, whatever order the
        // input had.
        if (!message.slots_.empty()) {
            for (const FieldDesc& f : message.desc_->fields) write_field(message.slots_[f.slot], f, out);
        }
        for (const UnknownField& u : message.unknown_) {
            out.varint((static_cast<std::uint64_t>(u.number) << 3) | static_cast<std::uint64_t>(u.wire_type));
            switch (u.wire_type) {
                case WireType::Varint: out.varint(u.value); break;
                case WireType::Fixed64: out.fixed(u.value, 8); break;
                case WireType::Fixed32: out.fixed(u.value, 4); break;
                default: put_bytes(out, u.bytes.data(), u.bytes.size()); break;
            }
        }
    }

    static void write_nested(const Message& nested, Sink& out) {
        // Takes the length from the size pass instead of computing it again, which would repeat
        // the work at each level. It is correct only if size_of has visited this message and
        // nothing has changed since.
        out.varint(nested.cached_size());
        write_message(nested, out);
    }

    static void write_field(const Slot& slot, const FieldDesc& f, Sink& out) {
        const bool held = f.oneof != 0 && slot.which == f.number;
        // The shared slot is visited once for each member of the one-of group; this lets only the
        // member that holds it write.
        if (f.oneof != 0 && !held) return;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return;
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    if (value == 0 && !held) return;
                    out.varint(f.tag);
                    out.varint(value);
                } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
                    if (value.empty() && !held) return;
                    out.varint(f.tag);
                    put_bytes(out, value.data(), value.size());
                } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                                     std::is_same_v<T, std::vector<Bytes>>) {
                    for (const auto& item : value) {
                        out.varint(f.tag);
                        put_bytes(out, item.data(), item.size());
                    }
                } else if constexpr (std::is_same_v<T, MessagePtr>) {
                    if (!value) return;
                    out.varint(f.tag);
                    write_nested(*value, out);
                } else {
                    for (const MessagePtr& item : value) {
                        out.varint(f.tag);
                        write_nested(*item, out);
                    }
                }
            },
            slot.value);
    }
};

}  // namespace detail

// ---- Entry points --------------------------------------------------------------------------

std::string_view to_string(ParseErrorKind kind) {
    switch (kind) {
        case ParseErrorKind::IncorrectTag: return "incorrect tag";
        case ParseErrorKind::UnexpectedWireType: return "unexpected wire type";
        case ParseErrorKind::UnexpectedEof: return "unexpected end of input";
        case ParseErrorKind::InvalidVarint: return "invalid varint";
        case ParseErrorKind::LimitOverflow: return "limit overflow";
        case ParseErrorKind::LimitExceeded: return "limit exceeded";
        case ParseErrorKind::NestingTooDeep: return "nesting too deep";
        case ParseErrorKind::Int32OutOfRange: return "int32 value out of range";
        case ParseErrorKind::Uint32OutOfRange: return "uint32 value out of range";
        case ParseErrorKind::InvalidUtf8: return "invalid UTF-8 in a string field";
        case ParseErrorKind::MismatchedEndGroup: return "end-group tag does not match its group";
    }
    // Reached only for a value outside the listed kinds.
    return "parse error";
}

std::expected<void, ParseError> parse(Message& message, std::span<const std::uint8_t> input) {
    // Parsing replaces the old contents and does not merge with them.
    message.clear();
    detail::Codec codec(input);
    if (!codec.read_message(message)) {
        // A failed parse leaves an empty message, so fields read before the error are not mistaken
        // for a full result.
        message.clear();
        return std::unexpected(codec.error);
    }
    return {};
}

Error to_error(const ParseError& error, std::string_view what) {
    // The offset counts from the start of the whole input, also for errors inside nested messages:
    // "invalid frame: unexpected end of input at byte 12".
    return Error::invalid_data(fmt::format("invalid {}: {} at byte {}", what, to_string(error.kind), error.offset));
}

// Besides returning the size, this refreshes the cached sizes throughout the message tree.
std::uint64_t compute_size(const Message& message) { return detail::Codec::size_of(message); }

Result<Bytes> write_to_bytes(const Message& message) {
    const std::uint64_t size = compute_size(message);
    // Cached lengths are 32 bits wide. No nested body is larger than the whole, so this one test
    // covers them all.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::invalid_input(
            fmt::format("{} too large to encode: {} bytes", message.descriptor().name, size)));
    }
    Bytes out;
    out.reserve(static_cast<std::size_t>(size));
    {
        // The inner block ends the sink, and its destructor flushes the last staged bytes before
        // out.size() is compared below.
        detail::Codec::Sink sink(out);
        detail::Codec::write_message(message, sink);
    }
    // Differs when the message was altered between the two passes, in which case length prefixes
    // may no longer match their bodies, so the output is discarded.
    if (out.size() != size) {
        return fail(Error::other(fmt::format("{} changed while it was being encoded", message.descriptor().name)));
    }
    return out;
}

}  // namespace zelq_common::protobuf_wire
