#include "libs/zelq_common/src/config/record_fields.hpp"

#include <toml++/toml.h>

namespace zelq_common::config::record_fields {

namespace {

Value convert(const toml::node& node);

Table convert_table(const toml::table& table) {
    Table out;
    out.reserve(table.size());
    for (const auto& [key, node] : table) out.append(std::string(key.str()), convert(node));
    return out;
}

Value convert(const toml::node& node) {
    if (const auto* s = node.as_string()) return Value(std::string(s->get()));
    if (const auto* i = node.as_integer()) return Value(static_cast<std::int64_t>(i->get()));
    if (const auto* b = node.as_boolean()) return Value(b->get());
    if (const auto* t = node.as_table()) return Value(convert_table(*t));
    if (const auto* a = node.as_array()) {
        Array out;
        out.reserve(a->size());
        for (const auto& element : *a) out.push_back(convert(element));
        return Value(std::move(out));
    }
    return Value(toml_writer::OtherType{});
}

}  // namespace

Result<Table> parse(std::string_view text) {
    try {
        return convert_table(toml::parse(text));
    } catch (const toml::parse_error& e) {
        return fail(Error::invalid_data(std::string(e.description())));
    }
}

}  // namespace zelq_common::config::record_fields
