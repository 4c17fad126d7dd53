#pragma once

// Waits of runtime tasks on an injectable clock: the probes' limits and pauses go through a
// `Timers`, so tests drive them with a fake clock instead of waiting.

#include <chrono>
#include <cstdint>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace zelq_common::timer {

class Timers {
public:
    virtual ~Timers() = default;
    virtual const platform::Clock& clock() const = 0;
    // Completes once the clock has reached `deadline`; a cancelled wait completes at once.
    virtual runtime::Task<void> wait_until(platform::MonotonicTime deadline) = 0;
};

// The runtime's steady timer on the real monotonic clock; process-wide, never destroyed.
Timers& real_timers();

// Waits `duration` on `timers`.
runtime::Task<void> sleep_for(Timers& timers, std::chrono::nanoseconds duration);

// zelq_common::timeout with its limit on `timers`: the operation's result when it completes
// first, else the timed-out error "deadline has elapsed".
template <class T>
runtime::Task<Result<typename detail::ResultValue<T>::type>> timeout(Timers& timers, std::uint64_t milliseconds,
                                                                     runtime::Task<T> op) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto wait = asio::co_spawn(executor, timers.wait_until(deadline_after(timers.clock().monotonic_now(), milliseconds)),
                               asio::deferred);
    auto raced = detail::race_deadline(std::move(op), std::move(wait));
    co_return co_await std::move(raced);
}

}  // namespace zelq_common::timer
