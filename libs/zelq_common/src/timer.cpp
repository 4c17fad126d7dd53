/*
 * Waits on the real monotonic clock, with a steady timer for each wait. A sleep takes its deadline
 * from the same Timers it then waits on, so both follow one clock.
 */
#include "libs/zelq_common/src/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelq_common::timer {

namespace {

namespace asio = boost::asio;

class RealTimers final : public Timers {
public:
    const platform::Clock& clock() const override { return platform::real_clock(); }
    runtime::Task<void> wait_until(platform::MonotonicTime deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline);
        // The error code comes back as a value, so a cancelled timer does not throw here.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

}  // namespace

Timers& real_timers() {
    // Deliberately not deleted, so the reference stays usable during static destruction.
    static auto* instance = new RealTimers();
    return *instance;
}

runtime::Task<void> sleep_for(Timers& timers, std::chrono::nanoseconds duration) {
    co_await timers.wait_until(timers.clock().monotonic_now() + duration);
}

}  // namespace zelq_common::timer
