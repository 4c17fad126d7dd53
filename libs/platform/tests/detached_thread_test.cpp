/*
 * Starts detached threads and checks both outcomes: a body that runs with the requested
 * attributes, and a start that fails and releases the body. A detached thread cannot be joined, so
 * the first test gets its findings back through a promise and future.
 */
#include <cstddef>
#include <future>
#include <memory>
#include <pthread.h>
#include <thread>

#include <gtest/gtest.h>

#include "libs/platform/detached_thread.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::thread::id id;
    // Starts as -1, which is no valid detach state, so a failed attribute query cannot pass for a
    // detached thread.
    int detach_state = -1;
    std::size_t stack_size = 0;
};

TEST(DetachedThread, RunsTheBodyOnADetachedThreadWithTheStackAskedFor) {
    constexpr std::size_t kStack = 3 * 1024 * 1024;
    std::promise<Seen> seen;
    auto result = seen.get_future();
    ASSERT_EQ(start_detached_thread(
                  [&seen] {
                      Seen s;
                      s.id = std::this_thread::get_id();
                      pthread_attr_t attributes;
                      if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
                          ::pthread_attr_getdetachstate(&attributes, &s.detach_state);
                          ::pthread_attr_getstacksize(&attributes, &s.stack_size);
                          ::pthread_attr_destroy(&attributes);
                      }
                      seen.set_value(s);
                  },
                  kStack),
              0);
    // The wait is bounded, so a body that never runs fails the test instead of hanging it.
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    const auto s = result.get();
    EXPECT_NE(s.id, std::this_thread::get_id());
    EXPECT_EQ(s.detach_state, PTHREAD_CREATE_DETACHED);
    // At least the 3145728 bytes asked for; the system may round a stack size up.
    EXPECT_GE(s.stack_size, kStack);
}

// A stack larger than the address space: the start fails, says why, and the body is dropped
// without running.
TEST(DetachedThread, AFailedStartGivesTheErrorAndNeverRunsTheBody) {
    auto witness = std::make_shared<int>(0);
    const int err = start_detached_thread([witness] { ++*witness; }, std::size_t(1) << 50);
    EXPECT_NE(err, 0);
    // Back to the test's own reference: the copy captured by the body has been destroyed by the
    // time the start returns.
    EXPECT_EQ(witness.use_count(), 1);
    EXPECT_EQ(*witness, 0);
}

}  // namespace
}  // namespace platform
