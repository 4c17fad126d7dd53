/*
 * Fixes FS as the type of the generic jm templates, so callers can parse and write FS values
 * through plain functions. The decode functions that take an index use it to choose which
 * alternative of the variant to read.
 */
#include "src/ipc/fs.hpp"

namespace ipc {

json::Result<std::size_t> parse_fs_variant_name(std::string_view name) { return jm::match_variant_name<FS>(name); }

std::optional<std::size_t> read_fs_tag(json::Reader& reader) { return jm::read_array_tag<FS>(reader); }

std::optional<std::size_t> read_fs_tag_value(json::Reader& reader) { return jm::read_tag_value<FS>(reader); }

bool decode_fs(json::Reader& reader, std::size_t index, FS& out) { return jm::read_content_at(reader, index, out); }

bool decode_fs_content(json::Reader& reader, FS& out) { return jm::read(reader, out); }

json::Result<FS> decode_buffered_fs(std::size_t index, json::Value content) {
    return jm::decode_held_content<FS>(index, std::move(content));
}

void write_fs(json::Writer& w, const FS& value) { jm::write(w, value); }

}  // namespace ipc
