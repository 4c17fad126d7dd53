// Encoding a frame and splitting it off a read buffer, against a plain copy of the payload.
#include <cstring>
#include <vector>

#include "bench/ratio_report.hpp"
#include "libs/zelq_common/src/bytes_codec.hpp"

namespace {

using zelq_common::bytes_codec::BytesCodec;
using zelq_common::bytes_codec::BytesMut;

// Each pass encodes one frame, swaps the two buffers and decodes the same frame, so the next
// encode writes into the buffer that was just read from.
void BM_CodecRoundTrip(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    BytesCodec codec;
    // Eight bytes beyond the payload leave room for the framing, so the 1024 run asks for 1032.
    BytesMut write_buffer(payload.size() + 8);
    BytesMut read_buffer(payload.size() + 8);
    for (auto _ : state) {
        (void)codec.encode(payload, write_buffer);
        // The bytes the peer wrote become the bytes this side reads.
        std::swap(write_buffer, read_buffer);
        auto frame = codec.decode(read_buffer);
        benchmark::DoNotOptimize(frame->value().data());
    }
    // Only payload bytes are counted, not the framing, so both benchmarks report the same bytes
    // per iteration and their rates can be divided.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PlainCopy(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::vector<std::uint8_t> copy(payload.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler assume the copied bytes are read, otherwise the memcpy could be
        // dropped as a dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The arguments become part of the benchmark names, so 1 << 20 is found as "/1048576" in the
// ratios of main.
BENCHMARK(BM_CodecRoundTrip)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_PlainCopy)->Arg(1024)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(argc, argv,
                                  {{"BM_CodecRoundTrip/1024", "BM_PlainCopy/1024", bench::Figure::bytes()},
                                   {"BM_CodecRoundTrip/1048576", "BM_PlainCopy/1048576", bench::Figure::bytes()}});
}
