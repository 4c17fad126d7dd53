// Time limits and waits on injected timers, driven by the fake timers the probes' tests use.

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/timer.hpp"
#include "libs/zelq_common/testing/fake_timers.hpp"

namespace zelq_common::timer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Task;

// An operation that takes an hour of real time unless it is cancelled.
Task<int> an_hour() {
    // This timer runs on the real clock, so moving the fake one cannot finish it. On cancellation
    // as_tuple hands back the error as a value, and the coroutine ends normally instead of
    // throwing.
    asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 1;
}

Task<int> at_once() { co_return 7; }

TEST(FakeTimers, ALimitPassesOnlyWhenTheClockReachesIt) {
    testing::FakeTimers timers;
    std::optional<Result<int>> outcome;
    // block_on holds its thread until the limit passes, so it needs a thread of its own while this
    // one moves the clock.
    std::thread run([&] { outcome = runtime::block_on(timeout(timers, 5000, an_hour())); });
    // The clock may move only after the limit is waiting; otherwise its deadline would be counted
    // from the later time.
    ASSERT_TRUE(timers.wait_for_waiting(1));
    timers.advance(4999ms);
    // Real time for a limit that wrongly ended at 4999 to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_EQ(timers.waiting(), 1u);
    timers.advance(1ms);
    // 4999 + 1 reaches 5000. Joining also makes the outcome ready to read here.
    run.join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_TRUE(is_deadline(outcome->error()));
    EXPECT_EQ(outcome->error().text(), "deadline has elapsed");
}

TEST(FakeTimers, AnOperationThatEndsFirstGivesItsValueAndDropsTheWait) {
    testing::FakeTimers timers;
    auto outcome = runtime::block_on(timeout(timers, 5000, at_once()));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, 7);
    // The unused limit must not stay registered with the timers.
    EXPECT_EQ(timers.waiting(), 0u);
}

TEST(FakeTimers, SleepsEndAtTheirDeadlineInOrder) {
    testing::FakeTimers timers;
    std::vector<int> woken;
    std::mutex lock;
    auto sleeper = [&](int which, std::chrono::seconds duration) -> Task<void> {
        co_await sleep_for(timers, duration);
        std::lock_guard guard(lock);
        woken.push_back(which);
    };
    std::thread run([&] {
        runtime::Runtime rt;
        rt.spawn(sleeper(2, 2s));
        // Blocks on the longer sleep, so the runtime outlives the spawned one.
        rt.block_on(sleeper(1, 3s));
    });
    ASSERT_TRUE(timers.wait_for_waiting(2));
    timers.advance(2s);
    // Waits up to about a second for the 2-second sleeper to leave before the clock reaches 3, so
    // the two wake-ups cannot swap.
    for (int i = 0; i < 1000 && timers.waiting() != 1; ++i) std::this_thread::sleep_for(1ms);
    timers.advance(1s);
    run.join();
    EXPECT_EQ(woken, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace zelq_common::timer
