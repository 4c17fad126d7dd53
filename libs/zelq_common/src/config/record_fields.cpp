#include "libs/zelq_common/src/config/record_fields.hpp"

#include <utility>

#include <toml++/toml.h>

namespace zelq_common::config::record_fields {

namespace {

// The conversion takes the texts and numbers out of the reader's tree and leaves zeroes
// behind: the tree held the key pair and sealed secrets, and it is freed without a wipe.
Value convert(toml::node& node);

Table convert_table(toml::table& table) {
    Table out;
    out.reserve(table.size());
    for (auto&& [key, node] : table) out.append(std::string(key.str()), convert(node));
    return out;
}

Value convert(toml::node& node) {
    if (auto* s = node.as_string()) {
        Value value(std::move(s->get()));
        Value::wipe_string(s->get());
        return value;
    }
    if (auto* i = node.as_integer()) return Value(static_cast<std::int64_t>(std::exchange(i->get(), 0)));
    if (const auto* b = node.as_boolean()) return Value(b->get());
    if (auto* t = node.as_table()) return Value(convert_table(*t));
    if (auto* a = node.as_array()) {
        Array out;
        out.reserve(a->size());
        for (auto& element : *a) out.push_back(convert(element));
        return Value(std::move(out));
    }
    return Value(toml_writer::OtherType{});
}

}  // namespace

Result<Table> parse(std::string_view text) {
    try {
        auto table = toml::parse(text);
        return convert_table(table);
    } catch (const toml::parse_error& e) {
        return fail(Error::invalid_data(std::string(e.description())));
    }
}

}  // namespace zelq_common::config::record_fields
