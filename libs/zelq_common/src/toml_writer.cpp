/*
 * Turns a Table into TOML text, appending everything to one SecretText. The walk starts at the
 * root table: append_table writes the plain entries of a table and then recurses into its
 * sub-tables, while append_inline dispatches on the type a value holds. Arrays and inline tables
 * call back into append_inline, so nesting of any depth goes through the same functions. Each step
 * returns a Result, and the first failure stops the walk and reaches the caller of write in place
 * of the text.
 */
#include "libs/zelq_common/src/toml_writer.hpp"

#include <charconv>

#include "libs/zelq_common/src/text.hpp"

namespace zelq_common::toml_writer {

namespace {

// An empty key is not bare, so it comes out as a pair of quotes. Non-ASCII letters are outside the
// allowed ranges and force quoting too.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Runs before a key or string is appended, so rejected text adds none of its bytes to the output.
// The byte-wise scans below rely on it: in valid UTF-8 the bytes of a multi-byte character are all
// 0x80 or above and cannot be mistaken for a quote, a backslash or a control character.
Result<void> check_utf8(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail(Error::invalid_data("string is not valid UTF-8"));
    return {};
}

// Copies unescaped stretches in one go and breaks only at a byte that needs an escape. For a"b the
// hit at index 1 flushes "a", sets run to 2 and writes the escaped quote; the final append then
// adds "b".
void append_basic_string(SecretText& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c != '"' && c != '\\' && !is_control(c)) continue;
        out += s.substr(run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char kHex[] = "0123456789ABCDEF";
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out += std::string_view(escape, sizeof escape);
            }
        }
    }
    // When the last byte was escaped, run equals s.size(); substr accepts that position and yields
    // an empty piece.
    out += s.substr(run);
    out += '"';
}

// A literal string has no escapes, so whatever cannot stand in it verbatim must go to the basic
// form. A tab or carriage return also counts as a control character here, so text with CRLF line
// ends is written on one line with \r\n escapes.
bool fits_multiline_literal(std::string_view s) {
    if (s.find('\n') == std::string_view::npos || s.find("'''") != std::string_view::npos) return false;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\n' && is_control(c)) return false;
    }
    return true;
}

Result<void> append_string(SecretText& out, std::string_view s, Layout layout) {
    if (auto ok = check_utf8(s); !ok) return ok;
    if (layout == Layout::Pretty && fits_multiline_literal(s)) {
        // The line break right after the opening quotes is dropped by readers.
        out += "'''\n";
        out += s;
        out += "'''";
    } else {
        append_basic_string(out, s);
    }
    return {};
}

Result<void> append_key(SecretText& out, std::string_view key) {
    if (auto ok = check_utf8(key); !ok) return ok;
    if (is_bare_key(key)) {
        out += key;
    } else {
        append_basic_string(out, key);
    }
    return {};
}

Result<void> append_inline(SecretText& out, const Value& value, Layout layout);

// Mutually recursive with append_inline, hence the declaration above. An empty table gives "{}",
// one entry gives "{ a = 1 }". Entries keep their stored order, since a nested table here has no
// header that could capture later keys.
Result<void> append_inline_table(SecretText& out, const Table& table, Layout layout) {
    out += '{';
    for (std::size_t i = 0; i < table.size(); ++i) {
        out += i == 0 ? " " : ", ";
        if (auto ok = append_key(out, table.key(i)); !ok) return ok;
        out += " = ";
        if (auto ok = append_inline(out, table.value(i), layout); !ok) return ok;
    }
    out += table.empty() ? "}" : " }";
    return {};
}

Result<void> append_inline(SecretText& out, const Value& value, Layout layout) {
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return append_string(out, v, layout);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // Straight into the text: a formatted copy would leave key bytes behind.
                char* at = out.spare(20);
                // The longest value, -9223372036854775808, takes exactly 20 characters, so
                // to_chars cannot run out of room. Only the characters really written are
                // committed.
                out.commit(static_cast<std::size_t>(std::to_chars(at, at + 20, v).ptr - at));
                return {};
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
                return {};
            } else if constexpr (std::is_same_v<T, Array>) {
                out += '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i > 0) out += ", ";
                    if (auto ok = append_inline(out, v[i], layout); !ok) return ok;
                }
                out += ']';
                return {};
            } else if constexpr (std::is_same_v<T, Table>) {
                return append_inline_table(out, v, layout);
            } else {
                // OtherType is the one alternative left at this point; it carries no data that
                // could be written back.
                return fail(Error::invalid_input("unsupported value type"));
            }
        },
        value.variant());
}

// Writes one complete line, or a block for a non-empty array in the Pretty layout. An empty array
// falls through to append_inline and stays "[]".
Result<void> append_key_value(SecretText& out, std::string_view key, const Value& value, Layout layout) {
    if (auto ok = append_key(out, key); !ok) return ok;
    out += " = ";
    const auto* array = value.get<Array>();
    if (layout == Layout::Pretty && array != nullptr && !array->empty()) {
        out += "[\n";
        for (const auto& element : *array) {
            out += "    ";
            if (auto ok = append_inline(out, element, layout); !ok) return ok;
            out += ",\n";
        }
        out += ']';
    } else if (auto ok = append_inline(out, value, layout); !ok) {
        return ok;
    }
    out += '\n';
    return {};
}

// Two passes are needed because TOML assigns each key to the latest header above it: a plain value
// written after a sub-table would be read as part of that sub-table. With a = {x = 1} stored
// before b = 2, the text is b = 2, a blank line, [a], x = 1.
Result<void> append_table(SecretText& out, const Table& table, const std::string& header, Layout layout) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Only direct Table values are held back. An array of tables counts as plain and is
        // written with inline tables.
        if (table.value(i).get<Table>() != nullptr) continue;
        if (auto ok = append_key_value(out, table.key(i), table.value(i), layout); !ok) return ok;
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto* sub = table.value(i).get<Table>();
        if (sub == nullptr) continue;
        // The key is rendered on its own first, so that a quoted part keeps its quotes inside the
        // dotted path: "b c" under a gives [a."b c"].
        SecretText key;
        if (auto ok = append_key(key, table.key(i)); !ok) return ok;
        const std::string path = header.empty() ? std::string(key.view()) : header + "." + std::string(key.view());
        // The blank line separates a header from what precedes it; a document that starts with a
        // table gets none.
        if (!out.empty()) out += '\n';
        out += '[' + path + "]\n";
        if (auto ok = append_table(out, *sub, path, layout); !ok) return ok;
    }
    return {};
}

}  // namespace

Result<SecretText> write(const Table& document, Layout layout) {
    SecretText out;
    out.reserve(128);
    if (auto ok = append_table(out, document, "", layout); !ok) return fail(ok.error());
    return out;
}

}  // namespace zelq_common::toml_writer
