#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zelq_common::stream {

// The responder's key-exchange parameters, once the caller has removed their signature.
struct KeyExchangeParams {
    std::vector<std::uint8_t> public_key;  // field 1: the responder's box public key
    std::uint32_t version = 0;             // field 2: the announced key-exchange version
    // Fields of other numbers or wire types, as they were encoded, in their order.
    std::vector<std::uint8_t> unknown_fields;
};

// The parameters from their encoded form (the kind tag, then the message body); nothing when
// the input is absent, untagged or malformed. The input is released in every case.
std::optional<KeyExchangeParams> parse_key_exchange_params(std::optional<std::vector<std::uint8_t>> input);

}  // namespace zelq_common::stream
