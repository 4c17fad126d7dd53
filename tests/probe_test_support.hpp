#pragma once

// Shared set-up of the network-probe tests: fake time, recorded probe threads and a probe
// environment that never leaves loopback.

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/testing/fake_timers.hpp"
#include "src/common/probe_environment.hpp"

namespace common::testing {

// Installs, for as long as it lives, a probe environment on fake timers and a fake sleeper,
// with no STUN server and [::1] as the IPv6 resolver. Every thread a probe asks for is
// recorded; with `run_threads` it also runs, on a thread the harness joins.
class ProbeHarness {
public:
    explicit ProbeHarness(bool run_threads = false) : sleeper(&timers.fake_clock()), run_threads_(run_threads) {
        ProbeEnvironment environment;
        environment.timers = &timers;
        environment.sleeper = &sleeper;
        environment.stun_servers = {};
        environment.ipv6_resolver = "::1";
        environment.start_thread = [this](std::function<void()> body, std::size_t stack_size) {
            std::lock_guard guard(lock_);
            stack_sizes_.push_back(stack_size);
            if (run_threads_) threads_.emplace_back(std::move(body));
        };
        previous_ = set_probe_environment(std::move(environment));
    }
    ~ProbeHarness() {
        join();
        set_probe_environment(std::move(previous_));
    }
    ProbeHarness(const ProbeHarness&) = delete;
    ProbeHarness& operator=(const ProbeHarness&) = delete;

    // The stack size of every thread asked for so far, in order.
    std::vector<std::size_t> started() const {
        std::lock_guard guard(lock_);
        return stack_sizes_;
    }
    // Waits for every thread that ran.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(lock_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }
    // Changes the installed environment (its STUN servers, its resolver, ...).
    void set_environment(const std::function<void(ProbeEnvironment&)>& change) {
        auto environment = probe_environment();
        change(environment);
        set_probe_environment(std::move(environment));
    }

    zelq_common::testing::FakeTimers timers;
    platform::testing::FakeSleeper sleeper;

private:
    const bool run_threads_;
    mutable std::mutex lock_;
    std::vector<std::size_t> stack_sizes_;
    std::vector<std::thread> threads_;
    ProbeEnvironment previous_;
};

}  // namespace common::testing
