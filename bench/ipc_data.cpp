// Decode and encode of whole Data frames: a SyncConfig carrying realistic records, and an FS
// WriteBlock of 64 KiB, against Boost.JSON parsing the same bytes into its document tree.
// Messages per second and bytes per second are the counters; the ratios are printed last.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/ratio_report.hpp"
#include "src/ipc/data.hpp"

namespace {

namespace config = zelq_common::config;

ipc::Data sync_config() {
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
    return ipc::data::SyncConfig{std::move(pair)};
}

ipc::Data write_block() {
    std::vector<std::uint8_t> block(64 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return ipc::data::FS{ipc::FS{ipc::fs::WriteBlock{7, 3, ipc::Bytes(std::move(block)), false}}};
}

const std::string& sync_config_text() {
    static const std::string text = ipc::encode_data(sync_config());
    return text;
}

const std::string& write_block_text() {
    static const std::string text = ipc::encode_data(write_block());
    return text;
}

void decode_encode(benchmark::State& state, const std::string& text) {
    std::string out;
    for (auto _ : state) {
        auto value = ipc::decode_data(text);
        out.clear();
        ipc::encode_data(*value, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (ipc::encode_data(*ipc::decode_data(text)) != text) state.SkipWithError("the frame did not round-trip");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void decode(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = ipc::decode_data(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void boost_parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_SyncConfigDecodeEncode(benchmark::State& state) { decode_encode(state, sync_config_text()); }
void BM_SyncConfigDecode(benchmark::State& state) { decode(state, sync_config_text()); }
void BM_SyncConfigBoostJsonParse(benchmark::State& state) { boost_parse(state, sync_config_text()); }
void BM_WriteBlockDecodeEncode(benchmark::State& state) { decode_encode(state, write_block_text()); }
void BM_WriteBlockDecode(benchmark::State& state) { decode(state, write_block_text()); }
void BM_WriteBlockBoostJsonParse(benchmark::State& state) { boost_parse(state, write_block_text()); }

BENCHMARK(BM_SyncConfigDecodeEncode);
BENCHMARK(BM_SyncConfigDecode);
BENCHMARK(BM_SyncConfigBoostJsonParse);
BENCHMARK(BM_WriteBlockDecodeEncode);
BENCHMARK(BM_WriteBlockDecode);
BENCHMARK(BM_WriteBlockBoostJsonParse);

}  // namespace

int main(int argc, char** argv) {
    std::printf("SyncConfig frame: %zu bytes; WriteBlock frame: %zu bytes\n", sync_config_text().size(),
                write_block_text().size());
    return bench::run_with_ratios(argc, argv,
                                  {{"BM_SyncConfigDecodeEncode", "BM_SyncConfigBoostJsonParse"},
                                   {"BM_SyncConfigDecode", "BM_SyncConfigBoostJsonParse"},
                                   {"BM_WriteBlockDecodeEncode", "BM_WriteBlockBoostJsonParse"},
                                   {"BM_WriteBlockDecode", "BM_WriteBlockBoostJsonParse"}});
}
