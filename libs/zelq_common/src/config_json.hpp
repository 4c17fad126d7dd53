#pragma once

// The JSON form of the configuration records `Config` and `Config2`, in which they travel as
// the content of the IPC message `SyncConfig`: null, or the array [Config, Config2]. Readers
// are lenient (members in any order or positional, unknown members skipped, a value that
// does not fit its member gives the member's default); the writer is compact and carries
// every field exactly as the in-memory record holds it.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/json/mapping.hpp"

namespace zelq_common::config_json {

using ConfigPair = std::pair<config::Config, config::Config2>;
using BoolMap = std::map<std::string, bool>;

// Appends the member "c" and its value (null without records) to an open object.
void encode_sync_config(const std::unique_ptr<ConfigPair>& pair, json::Writer& w);

// Straight from the text, at the reader's position; failures go to the reader. Null gives no
// pair.
bool decode_config_pair(json::Reader& reader, std::unique_ptr<ConfigPair>& out);
// From a held value (a content that came before its tag).
json::Result<std::unique_ptr<ConfigPair>> decode_buffered_config_pair(json::Value value);

// The strict nested readers: two byte arrays; an object of texts; an object of booleans.
bool decode_key_pair(json::Reader& reader, config::KeyPair& out);
bool decode_string_map(json::Reader& reader, config::StringMap& out);
bool decode_bool_map(json::Reader& reader, BoolMap& out);
json::Result<config::KeyPair> decode_buffered_key_pair(json::Value value);
json::Result<config::StringMap> decode_buffered_string_map(json::Value value);
json::Result<BoolMap> decode_buffered_bool_map(json::Value value);

}  // namespace zelq_common::config_json

namespace zelq_common::json::mapping {

// [secret key bytes, public key bytes].
template <>
struct Codec<config::KeyPair> {
    template <class Src>
    static void read(Src& src, config::KeyPair& out) {
        std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> halves;
        halves.first.reserve(64);  // room for a whole key, so growing leaves no copy behind
        mapping::read(src, halves);
        if (src.ok()) {
            out.secret_key.assign(halves.first);
            out.public_key = std::move(halves.second);
        }
        halves.first.resize(halves.first.capacity());
        sodium_memzero(halves.first.data(), halves.first.size());
    }
    static void write(Writer& w, const config::KeyPair& v) {
        w.begin_array();
        w.bytes(v.secret_key.span());
        w.bytes(v.public_key);
        w.end_array();
    }
};

template <>
struct Codec<config::Socks5Server> : Socks5ServerCodec<config::Socks5Server> {};

inline constexpr auto kConfigRecord = record(
    "Config", field<lenient | omit_empty>("id", &config::Config::id), field<lenient>("enc_id", &config::Config::enc_id),
    field<lenient>("password", &config::Config::password), field<lenient>("salt", &config::Config::salt),
    field<lenient>("key_pair", &config::Config::key_pair),
    field<lenient>("key_confirmed", &config::Config::key_confirmed),
    field<lenient>("keys_confirmed", &config::Config::keys_confirmed));

// "socks" is the one member whose unfit value fails the whole content.
inline constexpr auto kConfig2Record = record(
    "Config2", field<lenient>("rendezvous_server", &config::Config2::rendezvous_server),
    field<lenient>("nat_type", &config::Config2::nat_type), field<lenient>("serial", &config::Config2::serial),
    field<lenient>("unlock_pin", &config::Config2::unlock_pin),
    field<lenient>("trusted_devices", &config::Config2::trusted_devices),
    field<missing_default>("socks", &config::Config2::socks), field<lenient>("options", &config::Config2::options));

template <>
struct Codec<config::Config> : RecordCodec<config::Config, kConfigRecord> {};
template <>
struct Codec<config::Config2> : RecordCodec<config::Config2, kConfig2Record> {};

}  // namespace zelq_common::json::mapping
