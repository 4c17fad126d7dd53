// Coverage for fuzz targets built with g++, whose only block instrumentation is a call to
// __sanitizer_cov_trace_pc at the start of every basic block (-fsanitize-coverage=trace-pc),
// a form libFuzzer no longer reads. This hook turns those calls into what it does read:
//
// - blocks: each call site gets its own 8-bit counter the first time it runs, from a
//   direct map indexed by the site's offset in the executable's text, so no two blocks share
//   a counter (a hash of the address would) and only reached blocks take space. The counters
//   and their sites are handed to libFuzzer as one module with a PC table, which gives its
//   status line a block count ("cov:") and lets -print_pcs name new blocks;
// - edges: the pair (previous block, this block) of each thread is hashed into the extra
//   counters section, for the branches that join at a block already seen from elsewhere.
//
// The rest of the libFuzzer runtime is a copy whose own __sanitizer_cov_trace_pc is weak.
// Built without instrumentation: the hook must not call itself.

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
extern const char __executable_start[];
extern const char __etext[];
void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);
}

namespace {

// A fuzz target reaches far fewer blocks than this; past it, new blocks share counters.
constexpr std::size_t block_slots = 1 << 16;
constexpr std::size_t edge_slots = 1 << 16;

struct PcEntry {
    std::uintptr_t pc;
    std::uintptr_t flags;
};

std::uint8_t block_counters[block_slots];
PcEntry block_pcs[block_slots];
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t edge_counters[edge_slots];

// One slot index (0 = not seen yet) per byte of text; a block is named by its return address.
std::uint16_t* site_slots = nullptr;
std::uintptr_t text_begin = 0;
std::uintptr_t text_size = 0;
std::atomic<std::uint32_t> slots_used{1};  // slot 0 stays empty, it means "not seen"
std::atomic<bool> overflow_reported{false};

thread_local std::uint32_t previous_slot = 0;

__attribute__((constructor(101))) void register_counters() {
    text_begin = reinterpret_cast<std::uintptr_t>(__executable_start);
    text_size = reinterpret_cast<std::uintptr_t>(__etext) - text_begin;
    void* map = mmap(nullptr, text_size * sizeof(std::uint16_t), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        std::fputs("coverage: cannot map the block index, running without block coverage\n", stderr);
        return;
    }
    site_slots = static_cast<std::uint16_t*>(map);
    __sanitizer_cov_8bit_counters_init(block_counters, block_counters + block_slots);
    __sanitizer_cov_pcs_init(reinterpret_cast<const std::uintptr_t*>(block_pcs),
                             reinterpret_cast<const std::uintptr_t*>(block_pcs + block_slots));
}

std::uint16_t new_slot(std::uint16_t* site, std::uintptr_t return_address) {
    std::uint32_t slot = slots_used.fetch_add(1, std::memory_order_relaxed);
    if (slot >= block_slots) {
        if (!overflow_reported.exchange(true))
            std::fputs("coverage: more blocks reached than counters, some now share one\n", stderr);
        slot = 1 + static_cast<std::uint32_t>((return_address * 0x9E3779B97F4A7C15ull) >> 48) % (block_slots - 1);
    } else {
        // The call instruction ends just before the return address.
        block_pcs[slot].pc = return_address - 1;
    }
    std::uint16_t expected = 0;
    std::atomic_ref<std::uint16_t>(*site).compare_exchange_strong(
        expected, static_cast<std::uint16_t>(slot), std::memory_order_release, std::memory_order_relaxed);
    return expected == 0 ? static_cast<std::uint16_t>(slot) : expected;
}

void bump(std::uint8_t& counter) {
    if (counter != 0xFF) ++counter;  // saturate: a wrapped counter would read as never hit
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    const auto return_address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t offset = return_address - text_begin;
    if (site_slots == nullptr || offset >= text_size) return;
    std::uint16_t* site = &site_slots[offset];
    std::uint16_t slot = std::atomic_ref<std::uint16_t>(*site).load(std::memory_order_relaxed);
    if (slot == 0) slot = new_slot(site, return_address);
    bump(block_counters[slot]);
    const std::uint64_t edge = (std::uint64_t{previous_slot} << 16 | slot) * 0x9E3779B97F4A7C15ull;
    bump(edge_counters[edge >> 48]);
    previous_slot = slot;
}
