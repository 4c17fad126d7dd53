#include "libs/zelq_common/src/lib.hpp"

#include <cmath>

#include <fmt/format.h>

namespace zelq_common {

EventRateCounter::Tick EventRateCounter::tick() {
    // std::mutex cannot be poisoned, so a holder that failed never blocks later callers.
    std::lock_guard guard(lock_);
    ++count_;
    const auto now = clock_ != nullptr ? clock_->monotonic_now() : platform::MonotonicClock::now();
    bool due = !last_report_.has_value();
    if (!due) {
        auto elapsed = now - *last_report_;
        if (elapsed < platform::MonotonicClock::duration::zero()) elapsed = platform::MonotonicClock::duration::zero();
        due = elapsed >= interval_;
    }
    if (!due) return {false, 0};
    const auto count = std::exchange(count_, 0);
    last_report_ = now;
    return {true, count};
}

std::string rate_suffix(std::uint64_t count) {
    return count > 1 ? fmt::format(" (x{})", count) : std::string();
}

std::chrono::nanoseconds sleep_duration(float seconds) {
    if (std::isnan(seconds) || seconds <= 0.0f) return std::chrono::nanoseconds::zero();
    const double cap = static_cast<double>(kFarFuture.count());
    const double s = static_cast<double>(seconds);
    if (!std::isfinite(s) || s >= cap) return kFarFuture;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

platform::MonotonicTime deadline_after(platform::MonotonicTime now, std::uint64_t milliseconds) {
    using namespace std::chrono;
    const auto room = duration_cast<std::chrono::milliseconds>(platform::MonotonicTime::max() - now).count();
    if (room < 0 || milliseconds > static_cast<std::uint64_t>(room)) return now + kFarFuture;
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

runtime::Task<void> sleep(float seconds) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(sleep_duration(seconds));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelq_common
