// Envelope parse + write with our codec against libprotobuf's generated code on the same
// bytes. Prints, per message, how many times faster ours is (libprotobuf time / our time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <map>
#include <string>

#include "libs/zelq_common/src/rendezvous.hpp"
#include "rendezvous_peer.pb.h"

namespace {

using zelq_common::rendezvous::Bytes;
using zelq_common::rendezvous::NatProbeResponse;
using zelq_common::rendezvous::ProxiedHttpHeader;
using zelq_common::rendezvous::ProxiedHttpResponse;
using zelq_common::rendezvous::RendezvousEnvelope;

Bytes nat_probe_response_frame() {
    NatProbeResponse response;
    response.set_port(52144);
    auto& list = response.mutable_server_list();
    list.set_serial(7);
    list.add_rendezvous_servers("rs-ny.example.net:21116");
    list.add_rendezvous_servers("rs-sg.example.net:21116");
    list.add_rendezvous_servers("rs-cn.example.net:21116");
    RendezvousEnvelope envelope;
    envelope.set_nat_probe_response(std::move(response));
    return *envelope.write_to_bytes();
}

Bytes proxied_http_response_frame() {
    ProxiedHttpResponse response;
    response.set_status(200);
    response.add_headers(ProxiedHttpHeader("content-type", "application/json"));
    response.add_headers(ProxiedHttpHeader("content-length", "65536"));
    response.add_headers(ProxiedHttpHeader("date", "Tue, 11 Jun 2024 08:00:00 GMT"));
    Bytes body(64 * 1024);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>('a' + i % 26);
    response.set_body(std::move(body));
    RendezvousEnvelope envelope;
    envelope.set_proxied_http_response(std::move(response));
    return *envelope.write_to_bytes();
}

void ours(benchmark::State& state, const Bytes& frame) {
    for (auto _ : state) {
        auto envelope = RendezvousEnvelope::parse_from_bytes(frame);
        auto bytes = envelope->write_to_bytes();
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void libprotobuf(benchmark::State& state, const Bytes& frame) {
    for (auto _ : state) {
        qv::peer::RendezvousEnvelope envelope;
        if (!envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) state.SkipWithError("parse");
        std::string bytes = envelope.SerializeAsString();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

const Bytes kNatProbeResponse = nat_probe_response_frame();
const Bytes kProxiedHttpResponse = proxied_http_response_frame();

BENCHMARK_CAPTURE(ours, NatProbeResponse, kNatProbeResponse);
BENCHMARK_CAPTURE(libprotobuf, NatProbeResponse, kNatProbeResponse);
BENCHMARK_CAPTURE(ours, ProxiedHttpResponse64K, kProxiedHttpResponse);
BENCHMARK_CAPTURE(libprotobuf, ProxiedHttpResponse64K, kProxiedHttpResponse);

// Keeps each case's best time per iteration over its repetitions, so that main can print the
// ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const std::string name = run.benchmark_name();
                const double time = run.GetAdjustedRealTime();
                auto [at, fresh] = times_.emplace(name, time);
                if (!fresh) at->second = std::min(at->second, time);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        for (const char* message : {"NatProbeResponse", "ProxiedHttpResponse64K"}) {
            const auto our_time = times_.find(std::string("ours/") + message);
            const auto peer_time = times_.find(std::string("libprotobuf/") + message);
            if (our_time == times_.end() || peer_time == times_.end() || our_time->second <= 0) continue;
            std::printf("%s parse+write: %.2fx libprotobuf's speed\n", message, peer_time->second / our_time->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

// On this kind of CPU, glibc's string-move copy of large buffers runs several times slower for
// some pairs of heap addresses than for others, so the 64 KiB figures would measure where the
// heap put each codec's buffers. Its vector copy has no such cliff: run under it.
void use_vector_copies(char** argv) {
    constexpr const char* kTunable = "glibc.cpu.x86_rep_movsb_threshold=2147483647";
    const char* set = std::getenv("GLIBC_TUNABLES");
    if (set != nullptr && std::strstr(set, kTunable) != nullptr) return;
    std::string value = set != nullptr && *set != '\0' ? std::string(set) + ":" + kTunable : kTunable;
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("re-running the benchmark with vector copies");  // goes on with the copies as they are
}

int main(int argc, char** argv) {
    use_vector_copies(argv);
    // Repeated and interleaved unless the command line says otherwise; later flags win.
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.insert(args.end(), argv + 1, argv + argc);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
