// The coverage check of the fuzz build: a trap behind a five-byte prefix tested byte by byte.
// Without comparison tracing only block coverage leads the fuzzer there, and it must find it
// within seconds.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 5 && data[0] == 'Q') {
        if (data[1] == 'v') {
            if (data[2] == '!') {
                if (data[3] == 0x7f) {
                    if (data[4] == 0x03) __builtin_trap();
                }
            }
        }
    }
    return 0;
}
