/*
 * Serves real time and real blocking waits through two stateless objects, each built on the first
 * call of its accessor and seen by callers only as the abstract interface.
 */
#include "libs/platform/clock.hpp"

#include <thread>

namespace platform {

namespace {

class RealClock final : public Clock {
public:
    MonotonicTime monotonic_now() const override { return MonotonicClock::now(); }
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }
};

class RealSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::nanoseconds duration) override {
        // A zero or negative wait, such as a deadline already passed, returns at once.
        if (duration.count() > 0) std::this_thread::sleep_for(duration);
    }
};

}  // namespace

const Clock& real_clock() {
    static const RealClock instance;
    return instance;
}

Sleeper& real_sleeper() {
    static RealSleeper instance;
    return instance;
}

}  // namespace platform
