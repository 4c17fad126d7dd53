#include "libs/keysim/src/key.hpp"

#include <fmt/format.h>

#include "libs/zelq_common/src/json.hpp"

namespace keysim {

namespace {

// A character between single quotes, with the quote, the backslash and control characters
// escaped so a log line stays one line.
std::string quoted(char32_t c) {
    std::string out = "'";
    switch (c) {
        case U'\'': out += "\\'"; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else
                zelq_common::json::append_utf8(out, c);
    }
    return out + "'";
}

}  // namespace

std::string to_string(const Key& key) {
    const auto name = kKeyNames[static_cast<std::size_t>(key.name)];
    if (key.name == KeyName::Layout) return fmt::format("{}({})", name, quoted(key.layout));
    if (key.name == KeyName::Raw) return fmt::format("{}({})", name, key.raw);
    return std::string(name);
}

}  // namespace keysim
