// Any datagram either fails to decode or decodes to an answer whose addresses are of their
// family's shape; an answer's header is the datagram's own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/zelq_common/src/stun.hpp"

namespace stun = zelq_common::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    auto answer = stun::decode(datagram);
    if (!answer) return 0;
    if (size < stun::kHeaderSize || size % 4 != 0) std::abort();
    if (answer->type != ((data[0] << 8) | data[1])) std::abort();
    if (!std::equal(answer->transaction_id.begin(), answer->transaction_id.end(), data + 8)) std::abort();
    if (answer->reported() != (answer->xor_mapped ? answer->xor_mapped : answer->mapped)) std::abort();
    return 0;
}
