// Decode plus encode of whole Data frames, against Boost.JSON parsing the same bytes into its
// document and serialising that document again: a SyncConfig carrying realistic records, the
// same with 20,000 options (about 1 MiB, to show that the cost stays linear), and an FS
// WriteBlock of 64 KiB. Both sides allocate through the same malloc, tuned once for the whole
// run so that neither side's large buffers go to mmap and back on every iteration.

#include <malloc.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/ratio_report.hpp"
#include "src/ipc/data.hpp"

namespace {

namespace config = zelq_common::config;

ipc::Data sync_config(int extra_options) {
    auto pair = std::make_unique<ipc::ConfigPair>();
    auto& [c, c2] = *pair;
    c.id = "1843925107";
    c.enc_id = "00AXzN1bWVkX2lkX3NlYWxlZF9mb3JfYmVuY2htYXJrX29ubHkAAAAAAAAAAAAAAAAAAAA=";
    c.password = "01AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKlMnOpQrStUvWxYz012345678==";
    c.salt = "k2m4p6r8t9v3x5z7b2d4f6h8j2m4p6r8";
    std::vector<std::uint8_t> secret(64), public_key(32);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t i = 0; i < public_key.size(); ++i) public_key[i] = static_cast<std::uint8_t>(i * 53 + 5);
    c.key_pair.secret_key.assign(secret);
    c.key_pair.public_key = public_key;
    c.key_confirmed = true;
    c.keys_confirmed = {{"rs-ny.example.com:21116", true}, {"rs-sg.example.com:21116", false}};
    c2.rendezvous_server = "rs-ny.example.com:21116";
    c2.nat_type = 1;
    c2.serial = 12;
    c2.unlock_pin = "482913";
    c2.trusted_devices = "00" + std::string(320, 'Q');
    c2.socks = config::Socks5Server{"socks5://10.0.0.2:1080", "alice", "s3cr\"t"};
    for (int i = 0; i < 30; ++i) c2.options.emplace(fmt::format("option-key-{:02}", i), i % 3 == 0 ? "Y" : "N");
    c2.options.emplace("custom-rendezvous-server", "rs-ny.example.com");
    c2.options.emplace("relay-server", "relay.example.com:21117");
    for (int i = 0; i < extra_options; ++i)
        c2.options.emplace(fmt::format("setting-{:06}", i), fmt::format("a value of setting number {}", i));
    return ipc::data::SyncConfig{std::move(pair)};
}

ipc::Data write_block() {
    std::vector<std::uint8_t> block(64 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return ipc::data::FS{ipc::FS{ipc::fs::WriteBlock{7, 3, ipc::Bytes(std::move(block)), false}}};
}

const std::string& sync_config_text() {
    static const std::string text = ipc::encode_data(sync_config(0));
    return text;
}

const std::string& large_sync_config_text() {
    static const std::string text = ipc::encode_data(sync_config(20'000));
    return text;
}

const std::string& write_block_text() {
    static const std::string text = ipc::encode_data(write_block());
    return text;
}

// As the IPC path does it: decode the frame, then encode a reply into a fresh buffer.
void decode_encode(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = ipc::decode_data(text);
        auto out = ipc::encode_data(*value);
        benchmark::DoNotOptimize(out.data());
    }
    if (ipc::encode_data(*ipc::decode_data(text)) != text) state.SkipWithError("the frame did not round-trip");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void boost_parse_serialize(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = boost::json::parse(text);
        auto out = boost::json::serialize(value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_SyncConfigDecodeEncode(benchmark::State& state) { decode_encode(state, sync_config_text()); }
void BM_SyncConfigBoostJson(benchmark::State& state) { boost_parse_serialize(state, sync_config_text()); }
void BM_LargeSyncConfigDecodeEncode(benchmark::State& state) { decode_encode(state, large_sync_config_text()); }
void BM_LargeSyncConfigBoostJson(benchmark::State& state) { boost_parse_serialize(state, large_sync_config_text()); }
void BM_WriteBlockDecodeEncode(benchmark::State& state) { decode_encode(state, write_block_text()); }
void BM_WriteBlockBoostJson(benchmark::State& state) { boost_parse_serialize(state, write_block_text()); }

BENCHMARK(BM_SyncConfigDecodeEncode);
BENCHMARK(BM_SyncConfigBoostJson);
BENCHMARK(BM_LargeSyncConfigDecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeSyncConfigBoostJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBlockDecodeEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBlockBoostJson)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Large blocks stay in the heap and freed memory is not given back between iterations.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    std::printf("SyncConfig frame: %zu bytes; with 20,000 options: %zu bytes; WriteBlock frame: %zu bytes\n",
                sync_config_text().size(), large_sync_config_text().size(), write_block_text().size());
    return bench::run_with_ratios(argc, argv,
                                  {{"BM_SyncConfigDecodeEncode", "BM_SyncConfigBoostJson", bench::Figure::time("frame")},
                                   {"BM_LargeSyncConfigDecodeEncode", "BM_LargeSyncConfigBoostJson", bench::Figure::bytes()},
                                   {"BM_WriteBlockDecodeEncode", "BM_WriteBlockBoostJson", bench::Figure::bytes()}});
}
