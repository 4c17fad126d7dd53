// Envelope parse + write with our codec against libprotobuf's generated code on the same
// bytes. Prints, per message, our time over libprotobuf's (below 1 is faster); argument 0 is a
// typical NatProbeResponse, 1 a ProxiedHttpResponse with a 64 KiB body.
//
// Copying a 64 KiB body runs several times slower for some pairs of heap addresses than for
// others on this kind of CPU, and within one process the addresses stay where its heap first
// put them, so one process measures its layout more than either codec. The benchmark runs in
// 11 fresh processes (--ratio_processes=N for another count), in the environment the service
// has, and reports the median ratio with the lowest and the highest.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_report.hpp"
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

// 0: a typical NatProbeResponse; 1: a ProxiedHttpResponse with a 64 KiB body.
const Bytes& frame_of(const benchmark::State& state) {
    static const Bytes kNatProbeResponse = nat_probe_response_frame();
    static const Bytes kProxiedHttpResponse = proxied_http_response_frame();
    return state.range(0) == 0 ? kNatProbeResponse : kProxiedHttpResponse;
}

void BM_Ours(benchmark::State& state) {
    const Bytes& frame = frame_of(state);
    for (auto _ : state) {
        auto envelope = RendezvousEnvelope::parse_from_bytes(frame);
        auto bytes = envelope->write_to_bytes();
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_Libprotobuf(benchmark::State& state) {
    const Bytes& frame = frame_of(state);
    for (auto _ : state) {
        qv::peer::RendezvousEnvelope envelope;
        if (!envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) state.SkipWithError("parse");
        std::string bytes = envelope.SerializeAsString();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

BENCHMARK(BM_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_Libprotobuf)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios_across_processes(argc, argv,
                                                   {{"BM_Ours/0", "BM_Libprotobuf/0", bench::Figure::items("envelopes")},
                                                    {"BM_Ours/1", "BM_Libprotobuf/1", bench::Figure::bytes()}},
                                                   11);
}
