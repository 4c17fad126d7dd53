// Fuzzes the JSON reader: parsing, skipping and the writer must agree on every input.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/zelq_common/src/json.hpp"

namespace json = zelq_common::json;

namespace {

bool all_finite(const json::Value& value) {
    switch (value.type()) {
        case json::Value::Type::Float: return std::isfinite(value.as_number().real);
        case json::Value::Type::Array:
            for (const auto& item : value.as_array())
                if (!all_finite(item)) return false;
            return true;
        case json::Value::Type::Object:
            for (const auto& member : value.as_object())
                if (!all_finite(member.value)) return false;
            return true;
        default: return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = json::parse(text);
    json::Reader skipper(text);
    skipper.skip();
    const bool skipped = skipper.finish();

    // Skipping accepts what parsing does; it only ignores the nesting budget.
    if (value && !skipped) std::abort();
    if (!value && skipped && value.error().message != "recursion limit exceeded") std::abort();
    if (!value) return 0;

    // What the writer makes of a parsed value is valid JSON that parses back to it.
    std::string written;
    json::Writer(written).value(*value);
    if (!json::is_valid_utf8(written)) std::abort();
    auto again = json::parse(written);
    if (!again) std::abort();
    if (all_finite(*value) && !(*again == *value)) std::abort();
    return 0;
}
