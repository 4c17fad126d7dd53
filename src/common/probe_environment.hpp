#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/timer.hpp"

namespace common {

// The stack of the NAT-type and public-IPv6 probe threads.
inline constexpr std::size_t kProbeStackSize = 2 * 1024 * 1024;

// Starts `body` on a new detached thread with `stack_size` bytes of stack (0: the system's
// default); a thread that cannot be started is logged.
void start_probe_thread(std::function<void()> body, std::size_t stack_size);

using ThreadStarter = std::function<void(std::function<void()> body, std::size_t stack_size)>;

// What the network probes take from outside: their clock and waits, how their threads start,
// and the public hosts they ask. The defaults are the service's own; tests install theirs so
// that nothing waits for real minutes or leaves loopback.
struct ProbeEnvironment {
    zelq_common::timer::Timers* timers = &zelq_common::timer::real_timers();
    platform::Sleeper* sleeper = &platform::real_sleeper();
    ThreadStarter start_thread = start_probe_thread;
    // "stun:host:port" entries; the built-in ones are the WebRTC transport's.
    std::vector<std::string> stun_servers;
    // The IPv6 address the local phase of the IPv6 probe aims at (port 53, nothing is sent).
    std::string ipv6_resolver;

    ProbeEnvironment();
};

// A copy of the environment in force.
ProbeEnvironment probe_environment();
// Replaces the environment; gives back the one it replaced.
ProbeEnvironment set_probe_environment(ProbeEnvironment environment);

namespace detail {
void log_runtime_failure();
void log_task_failure(const std::exception& failure);
}  // namespace detail

// Runs `task` to its end on a private single-threaded runtime that is dropped afterwards.
// None when the runtime cannot be built ("Failed building the Runtime") or the task threw (a
// bug, logged): a probe never takes the service down.
template <class T>
std::optional<T> run_on_own_runtime(zelq_common::runtime::Task<T> task) {
    std::optional<zelq_common::runtime::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception&) {
        detail::log_runtime_failure();
        return std::nullopt;
    }
    try {
        return runtime->block_on(std::move(task));
    } catch (const std::exception& failure) {
        detail::log_task_failure(failure);
        return std::nullopt;
    }
}

namespace detail {
inline zelq_common::runtime::Task<bool> completed(zelq_common::runtime::Task<void> task) {
    co_await std::move(task);
    co_return true;
}
}  // namespace detail

// The same for a task without a value: false when it could not run to its end.
inline bool run_on_own_runtime(zelq_common::runtime::Task<void> task) {
    return run_on_own_runtime(detail::completed(std::move(task))).has_value();
}

}  // namespace common
