// Sealing and opening one message, against the bare secret box on preallocated buffers.
#include <array>
#include <vector>

#include <sodium.h>

#include "bench/ratio_report.hpp"
#include "libs/zelq_common/src/tcp.hpp"

namespace {

using zelq_common::tcp::EncryptState;
using zelq_common::tcp::SessionKey;

// Every call gives the same key bytes, so the two ends in BM_SealOpen can open each other's
// frames.
SessionKey bench_key() {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(0x42);
    return SessionKey(std::span<const std::uint8_t, 32>(raw));
}

// Both states are set up before the loop and carried through it, so only sealing and opening are
// timed, including the making of each frame.
void BM_SealOpen(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    SessionKey a = bench_key(), b = bench_key();
    EncryptState sender = EncryptState::from_session_key(a);
    EncryptState receiver = EncryptState::from_session_key(b);
    for (auto _ : state) {
        auto frame = sender.seal(payload);
        if (!receiver.open(frame)) state.SkipWithError("did not open");
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareSecretBox(benchmark::State& state) {
    // A negative result alone means failure: libsodium returns 1 when it is already initialised,
    // as on a repeated run.
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    // The sealed form is the payload plus its authentication tag: 1024 bytes become 1040.
    std::vector<std::uint8_t> sealed(payload.size() + crypto_secretbox_MACBYTES);
    std::vector<std::uint8_t> opened(payload.size());
    const SessionKey key = bench_key();
    std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    nonce[0] = 1;
    for (auto _ : state) {
        crypto_secretbox_easy(sealed.data(), payload.data(), payload.size(), nonce.data(), key.data());
        if (crypto_secretbox_open_easy(opened.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) != 0)
            state.SkipWithError("did not open");
        benchmark::DoNotOptimize(opened.data());
    }
    // The payload counts once per iteration though it is both sealed and opened, as in
    // BM_SealOpen, so the MB/s figures compare.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The argument becomes part of the name, 1 << 20 giving "/1048576"; main must spell it so, or the
// ratio line is left out.
BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_BareSecretBox)->Arg(1024)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(argc, argv,
                                  {{"BM_SealOpen/1024", "BM_BareSecretBox/1024", bench::Figure::bytes()},
                                   {"BM_SealOpen/1048576", "BM_BareSecretBox/1048576", bench::Figure::bytes()}});
}
