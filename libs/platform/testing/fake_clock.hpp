#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "libs/platform/clock.hpp"

namespace platform::testing {

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
public:
    FakeClock();
    MonotonicTime monotonic_now() const override;
    SystemTime system_now() const override;

    void advance(std::chrono::nanoseconds by);
    void set_system(SystemTime at);

private:
    std::atomic<MonotonicClock::rep> monotonic_ns_;
    std::atomic<std::chrono::system_clock::rep> system_ticks_;
};

// Records every requested sleep and advances the fake clock by it instead of waiting.
class FakeSleeper final : public Sleeper {
public:
    explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
    void sleep_for(std::chrono::nanoseconds duration) override;
    std::vector<std::chrono::nanoseconds> sleeps() const;

private:
    FakeClock* clock_;
    mutable std::mutex lock_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace platform::testing
