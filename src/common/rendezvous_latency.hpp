#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/zelq_common/src/runtime.hpp"

namespace common {

// Per server, for the whole connection set-up.
inline constexpr std::uint64_t kLatencyTimeoutMs = 18'000;
// With fewer servers there is nothing to choose between.
inline constexpr std::size_t kMinLatencyServers = 2;

// The latency test thread's body: connects to every configured rendezvous server at once on a
// private runtime, hands each latency to the configuration's bookkeeping (which keeps the
// fastest reachable server), then empties the bookkeeping.
void measure_rendezvous_latency();

// Measures one server, as configured, and records the time the connection took in
// microseconds, or -1 when it failed.
zelq_common::runtime::Task<void> measure_server_latency(std::string server);

}  // namespace common
