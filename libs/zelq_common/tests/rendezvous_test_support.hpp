/*
 * Gives the codec tests their input and a way to compare results. fill_random walks a message's
 * descriptor and sets fields through the generic accessors, so it works for any table without
 * naming its fields. dump walks the same descriptor and turns the values into text, which the peer
 * test compares with text made from libprotobuf's reflection; the two formats must therefore
 * change together. hex and to_hex convert between frames and readable text, and the envelope
 * helpers at the end use them to run one parse for table-driven tests.
 */
#pragma once

// Helpers of the rendezvous codec tests: hex frames, random messages of any table, and a
// canonical text of a message's values that libprotobuf's reflection can produce as well.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libs/zelq_common/src/protobuf_wire.hpp"
#include "libs/zelq_common/src/rendezvous.hpp"

namespace zelq_common::testing {

namespace pw = protobuf_wire;

// "a2 01 02" -> {0xa2, 0x01, 0x02}; spaces are ignored.
inline pw::Bytes hex(std::string_view text) {
    pw::Bytes out;
    // Holds the first digit of a pair, with -1 meaning that none is waiting. Spaces do not reset
    // it, and a last digit without a partner is not output.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        // Digits sort before letters in ASCII. Setting bit 0x20 makes a letter lower case, so 'A'
        // and 'a' both give 10. Nothing else is checked: the text must consist of hex digits and
        // spaces.
        const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            // For "a2" the waiting digit is 10 and the new one 2, so 10 << 4 | 2 gives 0xa2.
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

// Writes two lower-case digits per byte with single spaces between them, so equal texts mean equal
// bytes. No bytes give an empty string.
inline std::string to_hex(const pw::Bytes& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ' ';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

inline pw::Bytes concat(std::initializer_list<pw::Bytes> parts) {
    pw::Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Random text of valid UTF-8 with one-, two-, three- and four-byte characters.
inline std::string random_text(std::mt19937_64& rng) {
    static constexpr std::string_view kPieces[] = {"a", "Z", "0", ":", " ", "\xc3\xa9", "\xe2\x82\xac",
                                                   "\xf0\x9f\x98\x80", "rs-ny.example.net"};
    std::string out;
    // Zero to five pieces. Each piece is whole characters, so no join can split one.
    const auto count = rng() % 6;
    for (std::uint64_t i = 0; i < count; ++i) out += kPieces[rng() % std::size(kPieces)];
    return out;
}

// Zero to 39 bytes of any value; unlike random_text the result need not be valid UTF-8.
inline pw::Bytes random_bytes(std::mt19937_64& rng) {
    pw::Bytes out(rng() % 40);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Mixes zero, small numbers, numbers of any bit length and full 64-bit ones, since uniform draws
// alone would nearly always need the longest varints. Callers with 32-bit fields keep the low
// half.
inline std::uint64_t random_varint_value(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0: return 0;
        case 1: return rng() % 200;
        // The shift is at most 63; shifting a 64-bit value by 64 would be undefined.
        case 2: return rng() >> (rng() % 64);
        default: return rng();
    }
}

// Fills every field of `message` with random values (often leaving some at their default).
inline void fill_random(pw::Message& message, std::mt19937_64& rng, int depth = 0) {
    for (const pw::FieldDesc& f : message.descriptor().fields) {
        if (rng() % 3 == 0) continue;
        // When the group already holds a member, half of the later candidates are passed over. The
        // others are set as well, which exercises replacing the held member.
        if (f.oneof != 0 && message.oneof_case(f.oneof) != 0 && rng() % 2 == 0) continue;
        // A repeated field gets zero to three elements, a singular one exactly one value.
        const auto count = f.repeated ? rng() % 4 : 1;
        for (std::uint64_t i = 0; i < count; ++i) {
            switch (f.type) {
                case pw::FieldType::Int32:
                    message.set_int32(f.number, static_cast<std::int32_t>(random_varint_value(rng)));
                    break;
                case pw::FieldType::Uint32:
                    message.set_uint32(f.number, static_cast<std::uint32_t>(random_varint_value(rng)));
                    break;
                case pw::FieldType::Uint64: message.set_uint64(f.number, random_varint_value(rng)); break;
                case pw::FieldType::Bool: message.set_bool(f.number, rng() % 2 == 0); break;
                case pw::FieldType::String:
                    if (f.repeated) {
                        message.mutable_strings(f.number).push_back(random_text(rng));
                    } else {
                        message.set_string(f.number, random_text(rng));
                    }
                    break;
                case pw::FieldType::Bytes:
                    if (f.repeated) {
                        message.mutable_bytes_list(f.number).push_back(random_bytes(rng));
                    } else {
                        message.set_bytes(f.number, random_bytes(rng));
                    }
                    break;
                case pw::FieldType::Message:
                    // Bounds the recursion for messages that contain themselves. Starting from
                    // depth 0, nested messages are filled at depths 1 to 4, and a message field
                    // met at depth 4 is left out.
                    if (depth > 3) break;
                    fill_random(f.repeated ? message.add_message(f.number) : message.mutable_message(f.number), rng,
                                depth + 1);
                    break;
            }
        }
    }
}

// "{1:5 2:{...} 3:'ab' ...}": the fields that carry a value, in field-number order. A scalar at
// its default counts only when it is the member a one-of group holds.
inline std::string dump(const pw::Message& message) {
    std::vector<const pw::FieldDesc*> fields;
    for (const pw::FieldDesc& f : message.descriptor().fields) fields.push_back(&f);
    std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number < b->number; });
    std::string out = "{";
    auto item = [&](std::uint32_t number, const std::string& value) { out += fmt::format("{}:{} ", number, value); };
    for (const pw::FieldDesc* f : fields) {
        // True only for the member that its group currently holds. Such a member is printed even
        // at its default: a held number 0 in field 5 gives "5:0", while an ungrouped one gives
        // nothing.
        const bool held = f->oneof != 0 && message.oneof_case(f->oneof) == f->number;
        if (f->oneof != 0 && !held) continue;
        const std::uint32_t n = f->number;
        switch (f->type) {
            // Numbers and bools are read as single values; only strings, bytes and messages are
            // looked at as repeated fields.
            case pw::FieldType::Int32:
                if (held || message.get_int32(n) != 0) item(n, std::to_string(message.get_int32(n)));
                break;
            case pw::FieldType::Uint32:
                if (held || message.get_uint32(n) != 0) item(n, std::to_string(message.get_uint32(n)));
                break;
            case pw::FieldType::Uint64:
                if (held || message.get_uint64(n) != 0) item(n, std::to_string(message.get_uint64(n)));
                break;
            case pw::FieldType::Bool:
                if (held || message.get_bool(n)) item(n, message.get_bool(n) ? "true" : "false");
                break;
            case pw::FieldType::String:
                if (f->repeated) {
                    // Elements of a repeated field are printed even when empty, because their
                    // count is part of the value.
                    for (const auto& s : message.get_strings(n)) item(n, "'" + s + "'");
                } else if (held || !message.get_string(n).empty()) {
                    item(n, "'" + message.get_string(n) + "'");
                }
                break;
            case pw::FieldType::Bytes:
                if (f->repeated) {
                    for (const auto& b : message.get_bytes_list(n)) item(n, "<" + to_hex(b) + ">");
                } else if (held || !message.get_bytes(n).empty()) {
                    item(n, "<" + to_hex(message.get_bytes(n)) + ">");
                }
                break;
            case pw::FieldType::Message:
                if (f->repeated) {
                    for (std::size_t i = 0; i < message.message_count(n); ++i) item(n, dump(message.message_at(n, i)));
                } else if (message.has_message(n)) {
                    // Presence decides here, not content, so a nested message that is set but has
                    // no values appears as "{}".
                    item(n, dump(message.get_message(n)));
                }
                break;
        }
    }
    if (out.size() > 1) out.pop_back();
    return out + "}";
}

// One row of a parse-then-write table: the output is hex, or "error: " and the error text.
struct RewriteCase {
    const char* name;
    const char* input;
    const char* output;
};

// Input and output are both hex text, so a table can state the expected rewrite or the expected
// error in the same column.
inline std::string rewrite_envelope(std::string_view input) {
    auto envelope = rendezvous::RendezvousEnvelope::parse_from_bytes(hex(input));
    if (!envelope) return "error: " + envelope.error().text();
    return to_hex(*envelope->write_to_bytes());
}

// The kind of failure of an envelope parse, none when the frame parses.
inline std::optional<pw::ParseErrorKind> envelope_failure(std::string_view input) {
    rendezvous::RendezvousEnvelope envelope;
    // Goes through pw::parse because its error carries the kind, which the tests can compare
    // without depending on the wording.
    auto parsed = pw::parse(envelope, hex(input));
    if (parsed) return std::nullopt;
    return parsed.error().kind;
}

}  // namespace zelq_common::testing
