// The Linux main queue: a serial queue on a thread of its own, with bounded waits.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/platform/displays.hpp"
#include "libs/platform/event_tap.hpp"
#include "libs/platform/keyboard.hpp"
#include "libs/platform/main_queue.hpp"

namespace {

using namespace std::chrono_literals;

// The block for 3 is posted first and expected last, so posting order alone cannot pass the test.
TEST(MainQueue, RunsBlocksInOrderOnItsOwnThread) {
    auto& queue = platform::system_main_queue();
    EXPECT_FALSE(queue.is_main_thread());
    std::mutex lock;
    std::vector<int> order;
    // Each block ANDs its own answer into this flag, so a single block run off the queue's thread
    // leaves it false.
    std::atomic<bool> on_main{true};
    // The block holds the test's locals by reference and must run before they go out of scope; n
    // is copied because note() has returned by then.
    auto note = [&](int n) {
        return [&, n] {
            on_main = on_main && platform::system_main_queue().is_main_thread();
            std::lock_guard guard(lock);
            order.push_back(n);
        };
    };
    queue.async_after(30ms, note(3));
    queue.async(note(1));
    queue.async(note(2));
    // A wait for a no-op drains what is due before it; the delayed block comes later.
    ASSERT_TRUE(queue.sync([] {}, 10s));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
    // Due at 60 ms and posted after the 30 ms block, this one comes later, so once the promise is
    // set the 3 has been recorded.
    std::promise<void> third;
    queue.async_after(60ms, [&] { third.set_value(); });
    third.get_future().wait();
    std::lock_guard guard(lock);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(on_main);
}

TEST(MainQueue, SyncOnTheQueueItselfRunsAtOnce) {
    auto& queue = platform::system_main_queue();
    bool inner = false;
    // The outer block still occupies the thread, so an inner call that queued its work could not
    // start it within 0 ns. The last value stored in inner is the inner call's result.
    ASSERT_TRUE(queue.sync([&] { inner = platform::system_main_queue().sync([&] { inner = true; }, 0ns); }, 10s));
    EXPECT_TRUE(inner);
}

TEST(MainQueue, WorkNotStartedWithinTheLimitIsDropped) {
    auto& queue = platform::system_main_queue();
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the queue's one thread until release is set, so the next block cannot start within its
    // 50 ms.
    queue.async([released] { released.wait(); });
    std::atomic<bool> ran{false};
    EXPECT_FALSE(queue.sync([&ran] { ran = true; }, 50ms));
    release.set_value();
    // The queue is serial: had the abandoned block stayed queued, it would have run before this
    // no-op finished.
    ASSERT_TRUE(queue.sync([] {}, 10s));
    EXPECT_FALSE(ran);
}

TEST(MainQueue, WithoutItsThreadNoWorkWaitsAndNoDelayedWorkRuns) {
    int attempts = 0;
    // The starter refuses each time, so this queue never gets a thread.
    auto queue = platform::make_served_main_queue([&attempts](std::function<void()>) {
        ++attempts;
        return false;
    });
    bool ran = false;
    EXPECT_FALSE(queue->sync([&ran] { ran = true; }, 10s));
    EXPECT_FALSE(ran);
    // A block that posts itself again, as the blackout monitor does, must not recurse.
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        queue->async_after(200ms, again);
    };
    queue->async_after(200ms, again);
    EXPECT_EQ(runs, 0);
    queue->async([&ran] { ran = true; });
    EXPECT_TRUE(ran) << "undelayed work runs at once";
    EXPECT_FALSE(queue->is_main_thread());
    // sync, async_after and async make one attempt each, 1 + 1 + 1 = 3; is_main_thread makes none.
    EXPECT_EQ(attempts, 3) << "each call tries to make the thread again";
}

TEST(HeadlessMachine, NoDisplayNoTapNoEventSource) {
    EXPECT_TRUE(platform::system_displays().online_displays().empty());
    EXPECT_EQ(platform::system_displays().gamma_table_capacity(1), 0u);
    EXPECT_EQ(platform::system_event_taps().create_hid_tap(~0ull, [](const platform::TapEvent&) { return true; }),
              nullptr);
    EXPECT_EQ(platform::system_keyboard().create_event_source(), nullptr);
    EXPECT_FALSE(platform::system_keyboard().input_source(platform::InputSourceKind::CurrentKeyboard));
}

}  // namespace
