#pragma once

#include <chrono>

namespace platform {

// Monotonic time that does not advance while the machine sleeps (CLOCK_MONOTONIC here).
using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// The source of time for everything that waits or measures; tests inject a fake.
class Clock {
public:
    virtual ~Clock() = default;
    virtual MonotonicTime monotonic_now() const = 0;
    virtual SystemTime system_now() const = 0;
};

// Blocking waits of threads that are not inside an async runtime (the updater, retries).
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The real clock and sleeper, process-wide and never destroyed.
const Clock& real_clock();
Sleeper& real_sleeper();

}  // namespace platform
