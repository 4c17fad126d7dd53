/*
 * Gives callers plain functions over the generic JSON mapping, whose codecs and field lists for
 * these records stand in the header. Each decoder comes in two forms: one reads at the reader's
 * current position, the other takes a value that has already been parsed and held.
 */
#include "libs/zelq_common/src/config_json.hpp"

namespace zelq_common::config_json {

namespace jm = json::mapping;

void encode_sync_config(const std::unique_ptr<ConfigPair>& pair, json::Writer& w) {
    w.key("c");
    jm::write(w, pair);
}

bool decode_config_pair(json::Reader& reader, std::unique_ptr<ConfigPair>& out) { return jm::read(reader, out); }

// The held value is taken over and moved into the mapping, so the caller gives it up.
json::Result<std::unique_ptr<ConfigPair>> decode_buffered_config_pair(json::Value value) {
    return jm::decode_held<std::unique_ptr<ConfigPair>>(std::move(value));
}

bool decode_key_pair(json::Reader& reader, config::KeyPair& out) { return jm::read(reader, out); }
bool decode_string_map(json::Reader& reader, config::StringMap& out) { return jm::read(reader, out); }
bool decode_bool_map(json::Reader& reader, BoolMap& out) { return jm::read(reader, out); }

json::Result<config::KeyPair> decode_buffered_key_pair(json::Value value) {
    return jm::decode_held<config::KeyPair>(std::move(value));
}

json::Result<config::StringMap> decode_buffered_string_map(json::Value value) {
    return jm::decode_held<config::StringMap>(std::move(value));
}

json::Result<BoolMap> decode_buffered_bool_map(json::Value value) {
    return jm::decode_held<BoolMap>(std::move(value));
}

}  // namespace zelq_common::config_json
