/*
 * Keeps monotonic and wall time as two atomic counters that move only through advance and
 * set_system. The sleeper records each requested duration and advances its clock by it, so code
 * that sleeps sees time pass at once.
 */
#include "libs/platform/testing/fake_clock.hpp"

namespace platform::testing {

// Starts at an arbitrary non-zero instant so "never reported" and "time zero" differ.
FakeClock::FakeClock()
    : monotonic_ns_(std::chrono::nanoseconds(std::chrono::hours(1000)).count()),
      system_ticks_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))
                        .time_since_epoch()
                        .count()) {}

MonotonicTime FakeClock::monotonic_now() const {
    return MonotonicTime(std::chrono::duration_cast<MonotonicClock::duration>(
        std::chrono::nanoseconds(monotonic_ns_.load())));
}

SystemTime FakeClock::system_now() const {
    return SystemTime(std::chrono::system_clock::duration(system_ticks_.load()));
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    monotonic_ns_ += by.count();
    // Ticks can be coarser than nanoseconds and the cast drops the rest: with microsecond ticks,
    // 1500 ns adds 1.
    system_ticks_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
}

// Monotonic time stays put, so a test can jump the wall clock alone.
void FakeClock::set_system(SystemTime at) { system_ticks_ = at.time_since_epoch().count(); }

void FakeSleeper::sleep_for(std::chrono::nanoseconds duration) {
    {
        std::lock_guard guard(lock_);
        sleeps_.push_back(duration);
    }
    if (clock_ != nullptr) clock_->advance(duration);
}

std::vector<std::chrono::nanoseconds> FakeSleeper::sleeps() const {
    std::lock_guard guard(lock_);
    return sleeps_;
}

}  // namespace platform::testing
