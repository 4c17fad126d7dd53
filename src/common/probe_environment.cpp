/*
 * Holds the one process-wide set of services the network probes use, behind a mutex, and starts
 * their threads. Probes work on a copy from probe_environment, so a later replacement does not
 * change what they already hold.
 */
#include "src/common/probe_environment.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "libs/platform/detached_thread.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "src/common/log_target.hpp"

namespace common {

namespace {

struct Cell {
    std::mutex lock;
    ProbeEnvironment environment;
};

Cell& cell() {
    // Never deleted, so detached threads still running at process exit find the lock and the
    // environment intact.
    static auto* instance = new Cell();
    return *instance;
}

}  // namespace

ProbeEnvironment::ProbeEnvironment()
    : stun_servers(zelq_common::webrtc::DEFAULT_ICE_SERVERS.begin(), zelq_common::webrtc::DEFAULT_ICE_SERVERS.end()),
      ipv6_resolver(QV_IPV6_PROBE_RESOLVER) {}

void start_probe_thread(std::function<void()> body, std::size_t stack_size) {
    // A failed start is only logged; the caller gets no sign of it and `body` does not run.
    if (const int err = platform::start_detached_thread(std::move(body), stack_size); err != 0)
        ZLOG_ERROR(kLogTarget, "Failed to start a thread: {}", std::strerror(err));
}

namespace detail {

void log_runtime_failure() { ZLOG_ERROR(kLogTarget, "Failed building the Runtime"); }

void log_task_failure(const std::exception& failure) { ZLOG_ERROR(kLogTarget, "probe failed: {}", failure.what()); }

}  // namespace detail

ProbeEnvironment probe_environment() {
    std::lock_guard guard(cell().lock);
    return cell().environment;
}

// Hands back the former environment, which lets the caller put it back later.
ProbeEnvironment set_probe_environment(ProbeEnvironment environment) {
    std::lock_guard guard(cell().lock);
    return std::exchange(cell().environment, std::move(environment));
}

}  // namespace common
