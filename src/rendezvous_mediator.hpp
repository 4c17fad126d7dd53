#pragma once

#include <array>
#include <atomic>
#include <string_view>

namespace rendezvous_mediator {

inline constexpr std::string_view kLogTarget = "libquorvane::rendezvous_mediator";

// The mediator's two restart requests; the rendezvous mediator of the user-side processes
// consumes them, nothing in the service does.
inline std::array<std::atomic<bool>, 2> MEDIATOR_RESTART_FLAGS{};

// Set false when a peer reports the deployment done.
inline std::atomic<bool> DEPLOYED_FLAG{false};

// Raises both restart flags and logs "server restart".
void restart_rendezvous_mediator();

}  // namespace rendezvous_mediator
