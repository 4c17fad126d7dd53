#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace zelq_common {

// Lets a frequent log message through on its first occurrence and then at most once per
// interval. Callers append " (xN)" to the message when the reported count N is above 1.
class EventRateCounter {
public:
    struct Tick {
        bool report;
        std::uint64_t count;  // meaningful only when report is true
    };

    // `clock` is for tests; the default is the system's monotonic clock.
    constexpr explicit EventRateCounter(std::chrono::nanoseconds interval,
                                        const platform::Clock* clock = nullptr)
        : interval_(interval), clock_(clock) {}

    Tick tick();

private:
    std::mutex lock_;
    std::uint64_t count_ = 0;
    std::optional<platform::MonotonicTime> last_report_;
    const std::chrono::nanoseconds interval_;
    const platform::Clock* clock_;
};

// " (xN)" when more than one event was counted, else nothing.
std::string rate_suffix(std::uint64_t count);

// The farthest any wait of the system reaches: 30 years.
inline constexpr std::chrono::seconds kFarFuture{946'080'000};

// The duration of a sleep of `seconds`: NaN and negative values give 0, infinite or larger
// values than the far-future cap give the cap.
std::chrono::nanoseconds sleep_duration(float seconds);

// The moment `milliseconds` after `now`, or the far-future cap when that would overflow.
platform::MonotonicTime deadline_after(platform::MonotonicTime now, std::uint64_t milliseconds);

// Waits on the runtime's timer without blocking the thread.
runtime::Task<void> sleep(float seconds);

inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

// True for the error of a time limit that passed, not one of the limited operation.
bool is_deadline(const Error& error);

namespace detail {
template <class T>
struct ResultValue {
    using type = T;
    static constexpr bool is_result = false;
};
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
    static constexpr bool is_result = true;
};
}  // namespace detail

namespace detail {

// `op` raced against `deadline`, a deferred wait: the operation's own result when it completes
// first, else the timed-out error once the wait completes (the operation is then cancelled).
template <class T, class DeadlineWait>
runtime::Task<Result<typename ResultValue<T>::type>> race_deadline(runtime::Task<T> op, DeadlineWait deadline) {
    namespace asio = boost::asio;
    using Value = typename ResultValue<T>::type;
    auto executor = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<T>) {
        auto [order, op_error, deadline_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                             std::move(deadline))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)deadline_error;
        if (order[0] != 0) co_return fail(Error::timed_out(std::string(kDeadlineElapsed)));
        if (op_error) std::rethrow_exception(op_error);
        co_return Result<void>{};
    } else {
        auto [order, op_error, value, deadline_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                             std::move(deadline))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)deadline_error;
        if (order[0] != 0) co_return fail(Error::timed_out(std::string(kDeadlineElapsed)));
        if (op_error) std::rethrow_exception(op_error);
        if constexpr (ResultValue<T>::is_result) {
            co_return std::move(value);
        } else {
            co_return Result<Value>(std::move(value));
        }
    }
}

}  // namespace detail

// Runs `op` with a time limit. The operation's own result, errors included, comes back
// unchanged when it completes first; otherwise it is cancelled once the deadline passes and
// the result is a timed-out error "deadline has elapsed". A Result-returning operation gives
// the same Result type; any other type T gives Result<T>.
template <class T>
runtime::Task<Result<typename detail::ResultValue<T>::type>> timeout(std::uint64_t milliseconds,
                                                                     runtime::Task<T> op) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline_after(platform::MonotonicClock::now(), milliseconds));
    auto raced = detail::race_deadline(std::move(op), timer.async_wait(asio::deferred));
    co_return co_await std::move(raced);
}

}  // namespace zelq_common

// ---------------------------------------------------------------------------------------
// Machine identifier and device key material

#include "libs/zelq_common/src/secret.hpp"

namespace zelq_common {

// Fills MACHINE_UID from the machine-identifier reader, with 16 tries for root and 8 for
// anyone else, 50 ms apart. Runs once per process; later calls return at once.
void read_machine_uid_with_retries(platform::Sleeper& sleeper = platform::real_sleeper());

// The key material of sealed text: the machine identifier, else the device public key.
SecretBytes get_uuid();

}  // namespace zelq_common

// ---------------------------------------------------------------------------------------
// Versions

namespace zelq_common {

// A version text as one comparable number: the dotted pieces before the first "-" folded as
// n * 1000 + piece (each piece a signed decimal, 0 when it does not parse; wrapping on
// overflow), the last piece counted ten times, plus the number after the first "-" up to the
// next one. "1.5.0" gives 1005000, "1.5.1" 1005010, "1.5.0-1" 1005001, "1.5" 1050, "" 0.
std::int64_t version_to_number(std::string_view version);

}  // namespace zelq_common
