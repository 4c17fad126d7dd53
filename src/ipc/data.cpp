/*
 * Converts Data values to tagged JSON text and back through the jm mapping templates. Whole frames
 * use decode_data and encode_data; the step functions resolve the tag to a variant index first,
 * and that index then selects how the content is read, from the reader or from a held value.
 */
#include "src/ipc/data.hpp"

#include <algorithm>

namespace ipc {

namespace {

using Alternatives = jm::Alternatives<Data>;

// The variants that may come without "c": the units and the contents that may be absent.
constexpr std::array<std::size_t, 26> kMayOmitContent = {3,  6,  7,  8,  9,  11, 12, 13, 15, 17, 18, 21, 22,
                                                         29, 30, 34, 36, 37, 48, 49, 51, 53, 54, 56, 57, 59};
// Checks both directions, so a variant inserted mid-list, which shifts later indices, stops the
// build wherever the two disagree.
static_assert([] {
    for (std::size_t i = 0; i < Alternatives::size; ++i) {
        const bool listed = std::find(kMayOmitContent.begin(), kMayOmitContent.end(), i) != kMayOmitContent.end();
        if (Alternatives::may_omit[i] != listed) return false;
    }
    return true;
}());

}  // namespace

json::Result<Data> decode_data(std::string_view frame) { return jm::decode<Data>(frame); }

void encode_data(const Data& value, std::string& out) { jm::encode_into(out, value); }

std::string encode_data(const Data& value) {
    std::string out;
    out.reserve(128);
    encode_data(value, out);
    return out;
}

json::Result<std::size_t> parse_data_variant_name(std::string_view name) { return jm::match_variant_name<Data>(name); }

std::optional<std::size_t> read_data_tag(json::Reader& reader) { return jm::read_tag_value<Data>(reader); }

bool decode_data_content(json::Reader& reader, std::size_t index, Data& out) {
    // With 60 variants, index 59 is the last accepted; 60 fails the reader and leaves `out`
    // untouched.
    if (index >= Alternatives::size) {
        reader.fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index,
                                Alternatives::size));
        return false;
    }
    jm::read_tagged_content(reader, index, out);
    return reader.ok();
}

json::Result<Data> decode_held_data_content(std::size_t index, json::Value content) {
    return jm::decode_held_content<Data>(index, std::move(content));
}

// Writes the tag alone; content and the object's end are left to the caller.
void write_data_tag(json::Writer& w, const Data& value) {
    w.key("t");
    w.string(data_variant_name(value));
}

std::string_view data_variant_name(const Data& value) { return kDataVariantNames[value.index()]; }

}  // namespace ipc
