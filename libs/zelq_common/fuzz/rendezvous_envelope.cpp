// Any frame either fails to parse or parses to an envelope whose encoding parses back to the
// same envelope, is a fixed point of parse-then-write, and is no longer than the frame (the
// writer only drops, shortens or reorders).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/zelq_common/src/rendezvous.hpp"

using zelq_common::rendezvous::RendezvousEnvelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto envelope = RendezvousEnvelope::parse_from_bytes(std::span<const std::uint8_t>(data, size));
    if (!envelope) return 0;
    auto bytes = envelope->write_to_bytes();
    if (!bytes || bytes->size() > size) std::abort();
    auto again = RendezvousEnvelope::parse_from_bytes(*bytes);
    if (!again || !(*again == *envelope)) std::abort();
    auto rewritten = again->write_to_bytes();
    if (!rewritten || *rewritten != *bytes) std::abort();
    return 0;
}
