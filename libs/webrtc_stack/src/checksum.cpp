/*
 * Computes CRC32c with the SSE4.2 instruction where the processor has it and with usrsctp
 * otherwise. Sealing and checking both sum the packet with its checksum field zeroed, so the two
 * sides agree. Both paths must give the same value for the same bytes.
 */
#include "libs/webrtc_stack/src/checksum.hpp"

#include <cstring>

#include <usrsctp.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace webrtc_stack::checksum {

namespace {

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_instruction(std::span<const std::uint8_t> bytes) {
    // CRC32c starts from all ones and is inverted at the end.
    std::uint64_t crc = 0xffffffffu;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        // memcpy permits a load from an unaligned address.
        std::memcpy(&word, p, sizeof word);
        crc = _mm_crc32_u64(crc, word);
    }
    // The last 0 to 7 bytes go one at a time.
    auto narrow = static_cast<std::uint32_t>(crc);
    for (; n > 0; ++p, --n) narrow = _mm_crc32_u8(narrow, *p);
    return ~narrow;
}

bool has_instruction() {
    // The processor is asked once and the answer kept.
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
    if (has_instruction()) return crc32c_instruction(bytes);
#endif
    return usrsctp_crc32c(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

void seal_sctp_packet(std::span<std::uint8_t> packet) {
    if (packet.size() < kSctpCommonHeader) return;
    std::memset(packet.data() + kSctpChecksumOffset, 0, 4);
    const std::uint32_t sum = crc32c(packet);
    std::memcpy(packet.data() + kSctpChecksumOffset, &sum, 4);
}

bool sctp_packet_intact(std::span<std::uint8_t> packet) {
    if (packet.size() < kSctpCommonHeader) return false;
    std::uint32_t carried;
    std::memcpy(&carried, packet.data() + kSctpChecksumOffset, 4);
    std::memset(packet.data() + kSctpChecksumOffset, 0, 4);
    const std::uint32_t sum = crc32c(packet);
    std::memcpy(packet.data() + kSctpChecksumOffset, &carried, 4);
    return sum == carried;
}

}  // namespace webrtc_stack::checksum
