#pragma once

// Test helpers for JSON codecs: decode a text through the text reader or through a held
// value, and run one tagged value (a tag and a content) through every form it can take.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/json/mapping.hpp"

namespace zelq_common::testing {

// Through the text reader.
template <class T>
json::Result<T> decode_text(std::string_view text) {
    return json::mapping::decode<T>(text);
}

// Parsed into a held value first, as a content that came before its tag would be.
template <class T>
json::Result<T> decode_held(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    return json::mapping::decode_held<T>(std::move(*value));
}

// What one reading should give: success, or a failure whose message contains `names`.
struct Expect {
    bool ok = true;
    std::string_view names = {};
};
inline constexpr Expect kOk{true, {}};
inline Expect fails(std::string_view names = {}) { return {false, names}; }

template <class T>
void check_outcome(const json::Result<T>& result, const Expect& expect, const std::string& what) {
    SCOPED_TRACE(what);
    if (expect.ok) {
        EXPECT_TRUE(result.has_value()) << (result ? std::string() : result.error().message);
    } else {
        ASSERT_FALSE(result.has_value()) << "decoded, expected a failure naming " << expect.names;
        EXPECT_NE(result.error().message.find(expect.names), std::string::npos)
            << result.error().message << " does not name " << expect.names;
    }
}

struct Form {
    std::string name;
    std::string text;
    bool content_held;  // the content is read from a held value
};

// The forms of one tagged value: tag first, content first and the array form, each read
// from the text and read as a whole held value. Without content, or with a one-member tag
// object, only the object forms exist.
inline std::vector<Form> tagged_forms(std::string_view tag, std::optional<std::string_view> content) {
    std::vector<std::pair<std::string, std::string>> texts;
    if (content) {
        texts.emplace_back("tag first", fmt::format(R"({{"t":{},"c":{}}})", tag, *content));
        texts.emplace_back("content first", fmt::format(R"({{"c":{},"t":{}}})", *content, tag));
        if (!tag.starts_with('{')) texts.emplace_back("array", fmt::format("[{},{}]", tag, *content));
    } else {
        texts.emplace_back("tag only", fmt::format(R"({{"t":{}}})", tag));
    }
    std::vector<Form> forms;
    for (auto& [name, text] : texts) {
        forms.push_back({name + " (text)", text, name == "content first"});
        forms.push_back({name + " (held)", text, true});
    }
    return forms;
}

template <class T>
json::Result<T> decode_form(const Form& form) {
    return form.name.ends_with("(held)") ? decode_held<T>(form.text) : decode_text<T>(form.text);
}

// Runs (tag, content) through every form. `text` is what a content read straight from the
// text gives, `held` what a held content gives; all successful forms must agree, and with
// `value` equal it.
template <class T>
void check_tagged(std::string_view tag, std::optional<std::string_view> content, Expect text, Expect held,
                  const std::optional<T>& value = std::nullopt) {
    std::optional<T> first;
    for (const Form& form : tagged_forms(tag, content)) {
        const auto result = decode_form<T>(form);
        check_outcome(result, form.content_held ? held : text, form.name + ": " + form.text);
        if (!result) continue;
        if (value) {
            EXPECT_TRUE(*result == *value) << form.name << ": " << form.text;
        }
        if (!first) first = *result;
        EXPECT_TRUE(*result == *first) << form.name << " disagrees: " << form.text;
    }
}

// The same expectation for both readings.
template <class T>
void check_tagged(std::string_view tag, std::optional<std::string_view> content, Expect both,
                  const std::optional<T>& value = std::nullopt) {
    check_tagged<T>(tag, content, both, both, value);
}

// A whole value read from the text and as a held value.
template <class T>
void check_value(std::string_view text, Expect from_text, Expect from_held,
                 const std::optional<T>& value = std::nullopt) {
    const auto a = decode_text<T>(text);
    const auto b = decode_held<T>(text);
    check_outcome(a, from_text, fmt::format("text: {}", text));
    check_outcome(b, from_held, fmt::format("held: {}", text));
    if (value && a) {
        EXPECT_TRUE(*a == *value) << "text: " << text;
    }
    if (value && b) {
        EXPECT_TRUE(*b == *value) << "held: " << text;
    }
    if (a && b) {
        EXPECT_TRUE(*a == *b) << "readings disagree: " << text;
    }
}

template <class T>
void check_value(std::string_view text, Expect both, const std::optional<T>& value = std::nullopt) {
    check_value<T>(text, both, both, value);
}

// One row of a table of whole values: the text, what each reading gives, and the value a
// successful reading must equal.
template <class T>
struct ValueCase {
    const char* text;
    Expect from_text;
    Expect from_held;
    T value;
};

template <class T>
void check_values(std::span<const ValueCase<T>> rows) {
    for (const auto& row : rows) check_value<T>(row.text, row.from_text, row.from_held, row.value);
}

}  // namespace zelq_common::testing
