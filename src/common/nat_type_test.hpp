#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/stream.hpp"

namespace common {

using zelq_common::Result;
using zelq_common::runtime::Task;

// Per connection of the test, and per read of its answer.
inline constexpr std::uint64_t kNatTimeoutMs = 18'000;
// The longest pause between two test runs.
inline constexpr std::chrono::seconds kMaxNatPause{300};
// The longest server text a NAT response may bring (a DNS name's limit).
inline constexpr std::size_t kMaxServerTextLength = 253;

// Set while a NAT-type test thread is at work; at most one works at a time.
extern std::atomic<bool> NAT_TEST_RUNNING;

// When the direct-network state differs from `was_direct` (the state before a settings
// change), starts the public-IPv6 probe thread and then the NAT-type test thread; waits for
// neither.
void retest_network_on_mode_change(bool was_direct);

// The NAT-type test thread: asks the user-side process for its proxy and WebSocket settings,
// stores SYMMETRIC without a test when traffic does not leave directly, else tests again with
// growing pauses until a NAT type is known.
void nat_type_test_thread();

// One test over two connections from one local address to the server's port and the one
// below it: true once it stored a NAT type, false when it found none.
Task<Result<bool>> run_nat_type_test();

// The next envelope that is no key-exchange offer; none on silence (`timeout_ms`, else
// kNatTimeoutMs, per read), end of stream, an undecodable frame or two offers in a row.
Task<std::optional<zelq_common::rendezvous::RendezvousEnvelope>> next_rendezvous_message(
    zelq_common::stream::Stream& stream, std::optional<std::uint64_t> timeout_ms);

// The pause after one with `pause`: 1, 3, 7, ... seconds, at most kMaxNatPause.
std::chrono::seconds next_nat_pause(std::chrono::seconds pause);

// A plain "host" or "host:port" text (IPv6 in brackets): letters, digits, '.', '-', ':', '['
// and ']', at most kMaxServerTextLength bytes. The server list of a NAT response arrives
// over a connection nobody authenticated, and these texts become connection targets.
bool is_plain_server_text(std::string_view text);

}  // namespace common
