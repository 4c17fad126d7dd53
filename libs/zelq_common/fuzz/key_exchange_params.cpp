// Fuzzes the reader of the signed key-exchange parameters: the kind tag, then a message body
// with the public key (field 1, bytes) and the version (field 2, uint32). Its own wire reader
// must accept what the project's table-driven protobuf codec accepts for the same two-field
// table, and read the same key and version; the parameters written again (known fields, then
// the unknown ones as they came) read back to themselves.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/zelq_common/src/protobuf_wire.hpp"
#include "libs/zelq_common/src/stream.hpp"

namespace pw = zelq_common::protobuf_wire;
using zelq_common::stream::KeyExchangeParams;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kTag = QV_KEX_PARAMS_TAG;

constexpr auto kParamsTable =
    pw::field_table(std::array{pw::scalar(1, pw::FieldType::Bytes), pw::scalar(2, pw::FieldType::Uint32)});
constinit const pw::MessageDesc kParams("KeyExchangeParams", kParamsTable, &pw::create_generic<kParams>,
                                        &pw::default_generic<kParams>);

void varint(Bytes& out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
    out.push_back(static_cast<std::uint8_t>(value));
}

Bytes tagged(std::span<const std::uint8_t> body) {
    Bytes out(kTag.begin(), kTag.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes written(const KeyExchangeParams& p) {
    Bytes body;
    if (!p.public_key.empty()) {
        body.push_back(0x0A);
        varint(body, p.public_key.size());
        body.insert(body.end(), p.public_key.begin(), p.public_key.end());
    }
    if (p.version != 0) {
        body.push_back(0x10);
        varint(body, p.version);
    }
    body.insert(body.end(), p.unknown_fields.begin(), p.unknown_fields.end());
    return tagged(body);
}

bool same(const KeyExchangeParams& a, const KeyExchangeParams& b) {
    return a.public_key == b.public_key && a.version == b.version && a.unknown_fields == b.unknown_fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Most inputs are bodies behind the right tag; the rest are taken as they are.
    const bool as_is = size > 0 && data[0] == 0xFF;
    const std::span<const std::uint8_t> input(data + (as_is ? 1 : 0), size - (as_is ? 1 : 0));
    const Bytes blob = as_is ? Bytes(input.begin(), input.end()) : tagged(input);
    const auto params = zelq_common::stream::parse_key_exchange_params(blob);

    const bool has_tag = blob.size() >= kTag.size() && std::equal(kTag.begin(), kTag.end(), blob.begin());
    pw::Message reference(kParams);
    const bool reference_reads =
        has_tag && pw::parse(reference, std::span(blob).subspan(kTag.size())).has_value();
    if (params.has_value() != reference_reads) std::abort();
    if (!params) return 0;
    if (params->public_key != reference.get_bytes(1) || params->version != reference.get_uint32(2)) std::abort();

    const auto again = zelq_common::stream::parse_key_exchange_params(written(*params));
    if (!again || !same(*again, *params)) std::abort();
    auto body = pw::write_to_bytes(reference);
    if (!body) std::abort();
    const auto from_codec = zelq_common::stream::parse_key_exchange_params(tagged(*body));
    if (!from_codec || from_codec->public_key != params->public_key || from_codec->version != params->version)
        std::abort();
    return 0;
}
