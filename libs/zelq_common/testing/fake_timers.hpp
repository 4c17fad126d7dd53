#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/timer.hpp"

namespace zelq_common::testing {

// Timers on a fake clock: a wait completes only once the test has advanced the clock to its
// deadline. Waits may park from any runtime thread.
class FakeTimers final : public timer::Timers {
public:
    FakeTimers();

    const platform::Clock& clock() const override { return state_->clock; }
    runtime::Task<void> wait_until(platform::MonotonicTime deadline) override;

    platform::testing::FakeClock& fake_clock() { return state_->clock; }
    // Moves the clock and completes every wait whose deadline it reached.
    void advance(std::chrono::nanoseconds by);
    // Waits parked right now.
    std::size_t waiting() const;
    // Blocks (up to 10 s of real time) until at least `count` waits are parked.
    bool wait_for_waiting(std::size_t count) const;

private:
    struct State {
        std::mutex lock;
        platform::testing::FakeClock clock;
        // One list per deadline; lists stay (cancellation handlers point at them).
        std::map<platform::MonotonicTime, runtime::detail::WaitList<>> waits;
    };
    std::shared_ptr<State> state_;
};

}  // namespace zelq_common::testing
