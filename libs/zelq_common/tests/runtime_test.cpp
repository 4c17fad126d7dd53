/*
 * Exercises the coroutine runtime: running a task to its result, a gate with one permit, and a
 * watched value. Most tests spawn tasks on a Runtime and then use block_on with a sleep to give
 * them time to run, since they share the calling thread. The order in which tasks got the gate is
 * recorded in a vector and checked afterwards. The Watch tests cover a send from another thread
 * and the end of the sender.
 */
#include "libs/zelq_common/src/runtime.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/lib.hpp"

namespace zelq_common::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheTaskValueAndRunsSpawnedTasks) {
    Runtime rt;
    int side = 0;
    // The pointer is passed as a parameter because parameters are copied into the coroutine frame.
    // The lambda object is gone after this statement, so captures would dangle once the task runs.
    rt.spawn([](int* out) -> Task<void> {
        *out = 1;
        co_return;
    }(&side));
    int v = rt.block_on([]() -> Task<int> { co_return 3; }());
    EXPECT_EQ(v, 3);
    // The runtime is reusable and the spawned task ran on the same thread.
    rt.block_on(sleep(0.001f));
    EXPECT_EQ(side, 1);
}

TEST(Gate, PermitMovesIntoAnotherTaskAndReopensWhenDropped) {
    Runtime rt;
    Gate gate;
    std::vector<std::string> order;
    rt.block_on([](Runtime& rt, Gate& gate, std::vector<std::string>& order) -> Task<void> {
        auto permit = co_await gate.acquire();
        EXPECT_TRUE(permit.has_value());
        // There is a single permit, so a second attempt fails while the first is held.
        EXPECT_FALSE(gate.try_acquire().has_value());

        // A second task waits while the permit is held.
        rt.spawn([](Gate& gate, std::vector<std::string>& order) -> Task<void> {
            auto p = co_await gate.acquire();
            EXPECT_TRUE(p.has_value());
            order.push_back("waiter");
        }(gate, order));

        // The permit travels into another task, which drops it later.
        rt.spawn([](Gate::Permit p, std::vector<std::string>& order) -> Task<void> {
            co_await sleep(0.01f);
            // Recorded before the release, so "waiter" can only come second if the gate really
            // kept the other task back.
            order.push_back("holder");
            p.release();
        }(std::move(*permit), order));

        // Keeps block_on running five times as long as the holder sleeps, so that both spawned
        // tasks can finish.
        co_await sleep(0.05f);
    }(rt, gate, order));
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "holder");
    EXPECT_EQ(order[1], "waiter");
    // Both permits have been given back by now, the waiter's by the end of its coroutine.
    EXPECT_TRUE(gate.try_acquire().has_value());
}

TEST(Gate, WaitingForThePermitCanTimeOut) {
    Gate gate;
    auto held = gate.try_acquire();
    ASSERT_TRUE(held.has_value());
    auto r = block_on(timeout(10, gate.acquire()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
    held->release();
    // The acquire that timed out must not remain queued, or the released permit could go to a
    // waiter that no longer exists.
    EXPECT_TRUE(gate.try_acquire().has_value());
}

TEST(Gate, AWaiterBetweenOthersCanGiveUp) {
    Runtime rt;
    Gate gate;
    auto held = gate.try_acquire();
    ASSERT_TRUE(held.has_value());
    std::vector<int> order;
    auto waiter = [](Gate& gate, std::vector<int>& order, int which) -> Task<void> {
        auto permit = co_await gate.acquire();
        if (permit) order.push_back(which);
    };
    rt.spawn(waiter(gate, order, 1));
    // The second waiter gives up while the first and the third still wait.
    rt.spawn([](Gate& gate) -> Task<void> { (void)co_await timeout(5, gate.acquire()); }(gate));
    rt.spawn(waiter(gate, order, 3));
    // Lets all three queue up and the second time out before the permit is released.
    rt.block_on(sleep(0.05f));
    held->release();
    rt.block_on(sleep(0.01f));
    // The first waiter's permit ends with its coroutine and passes on to the third, so the gap
    // left between them must not break the queue.
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(Watch, ReceiverSeesChangesFromAnotherThread) {
    Watch<int> watch(0);
    auto rx = watch.subscribe();
    // A new receiver counts the current value as already seen.
    EXPECT_FALSE(rx.has_changed());
    // The delay makes it likely that changed() is already waiting when the value arrives from the
    // other thread.
    std::thread sender([&] {
        std::this_thread::sleep_for(10ms);
        watch.send(5);
    });
    auto r = block_on(rx.changed());
    sender.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(rx.borrow(), 5);
    // Waiting in changed() marked the value as seen.
    EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ChangedFailsOnceTheSenderIsGone) {
    auto watch = std::make_unique<Watch<std::string>>("a");
    auto rx = watch->subscribe();
    watch->send("b");
    // Destroying the Watch is what ends the sender; the receiver stays usable afterwards.
    watch.reset();
    // The last value is still seen, then the end.
    EXPECT_TRUE(block_on(rx.changed()).has_value());
    EXPECT_EQ(rx.borrow(), "b");
    auto end = block_on(rx.changed());
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), ErrorKind::BrokenPipe);
}

// A result type without a default constructor, like a connection in a Result.
struct Connection {
    // Declaring this constructor removes the implicit default one, so block_on cannot create an
    // empty result first and assign to it later.
    explicit Connection(int fd) : fd(fd) {}
    int fd;
};

TEST(Runtime, BlockOnReturnsTypesWithoutADefault) {
    auto ok = block_on([]() -> Task<Result<Connection>> { co_return Connection(7); }());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->fd, 7);
    auto err = block_on([]() -> Task<Result<Connection>> { co_return fail(Error::not_found("none")); }());
    EXPECT_EQ(err.error(), Error::not_found("none"));
}

}  // namespace
}  // namespace zelq_common::runtime
