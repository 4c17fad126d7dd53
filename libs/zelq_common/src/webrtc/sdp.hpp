#pragma once

// The subset of session descriptions that data-channel peers exchange: lines are kept in
// their order, attributes are split into key and optional value, media sections keep their
// "m=" fields. Nothing here interprets what a line means.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::webrtc::sdp {

// "a=key" (no value) or "a=key:value" (a value, possibly empty).
struct Attribute {
    std::string key;
    std::optional<std::string> value;

    bool operator==(const Attribute&) const = default;
};

// Any other line, such as "c=IN IP4 0.0.0.0": its type letter and the text after "=".
struct Field {
    char type;
    std::string value;

    bool operator==(const Field&) const = default;
};

struct MediaDescription {
    std::string media;  // "application", "audio", ...
    std::uint16_t port = 9;
    std::optional<std::uint16_t> port_count;
    std::string protocol;  // "UDP/DTLS/SCTP"
    std::vector<std::string> formats;
    std::vector<Field> fields;
    std::vector<Attribute> attributes;

    // The value of the first attribute named `key` that has a value.
    std::optional<std::string> attribute(std::string_view key) const;
    bool has_attribute(std::string_view key) const;
};

struct SessionDescription {
    std::vector<Field> fields;  // "v=" first, then "o=", "s=", "t=" ... as written
    std::vector<Attribute> attributes;
    std::vector<MediaDescription> media_descriptions;

    std::optional<std::string> attribute(std::string_view key) const;
};

// The space-separated fields of a value ("m=" lines, candidate lines), empty ones skipped.
std::vector<std::string_view> split_fields(std::string_view value);

// A decimal number that fills all of `text`, within T's range.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Lines end with "\n" or "\r\n"; empty lines are skipped. The first line must be "v=0".
Result<SessionDescription> parse(std::string_view text);

// Every line ended with "\r\n".
std::string marshal(const SessionDescription& description);

}  // namespace zelq_common::webrtc::sdp
