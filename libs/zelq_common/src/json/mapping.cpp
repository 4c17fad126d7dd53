/*
 * Words the failures of the JSON mapping templates and narrows doubles to floats for them. The
 * templates' fail_type and fail_length put describe() and describe_length() into their messages,
 * while lookup and match_name both report a miss through unknown_variant. Nothing here keeps state
 * between calls.
 */
#include "libs/zelq_common/src/json/mapping.hpp"

#include <cmath>
#include <cstdlib>

namespace zelq_common::json::mapping {

std::string Expected::describe() const {
    switch (form) {
        case Form::Text: return std::string(type);
        case Form::Struct: return fmt::format("struct {}", type);
        case Form::StructVariant: return fmt::format("struct variant {}::{}", type, variant);
        case Form::TupleVariant: return fmt::format("tuple variant {}::{}", type, variant);
        case Form::Tuple: return fmt::format("a tuple of size {}", size);
        case Form::UnitVariant: return fmt::format("unit variant {}::{}", type, variant);
        case Form::Tagged: return fmt::format("adjacently tagged enum {}", type);
    }
    return std::string(type);
}

std::string Expected::describe_length() const {
    switch (form) {
        case Form::Struct:
        // Only these forms add the count: a Tuple's describe() already holds it, as in "a tuple of
        // size 3".
        case Form::TupleVariant: return fmt::format("{} with {} elements", describe(), size);
        default: return describe();
    }
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string expected;
    if (names.empty()) {
        expected = "there are no variants";
    } else if (names.size() == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) expected += ", ";
            fmt::format_to(std::back_inserter(expected), "`{}`", names[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

// The body runs only when declared() is evaluated at run time; in a constant expression the call
// itself is the error.
void declared_name_needs_escaping() { std::abort(); }

Result<std::size_t> match_name(std::span<const std::string_view> names, std::string_view name) {
    const std::size_t index = find_name(names, name);
    // Returns the failure to the caller, where lookup records it on a source.
    if (index == npos) return std::unexpected(Error{unknown_variant(name, names)});
    return index;
}

float to_f32(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Half a unit in the last place above the largest float: from here rounding goes to
    // infinity (the largest float's mantissa is odd, so the tie does too).
    constexpr double kOverflow = 0x1.ffffffp127;
    // NaN compares false with everything, so it would slip past the range check below to the cast.
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    const double magnitude = std::fabs(value);
    if (magnitude > kMax) {
        // So 3.4028235e38, just above kMax, gives the largest float, and 3.5e38 gives infinity;
        // the sign is put back afterwards.
        const float clamped = magnitude >= kOverflow ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::max();
        return value < 0 ? -clamped : clamped;
    }
    return static_cast<float>(value);
}

}  // namespace zelq_common::json::mapping
