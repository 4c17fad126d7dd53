/*
 * Implements timers that move only when a test advances the fake clock. Waits park in one list per
 * deadline, and a single lock guards both the clock and the lists.
 */
#include "libs/zelq_common/testing/fake_timers.hpp"

#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelq_common::testing {

namespace asio = boost::asio;
using Waits = runtime::detail::WaitList<>;

FakeTimers::FakeTimers() : state_(std::make_shared<State>()) {}

runtime::Task<void> FakeTimers::wait_until(platform::MonotonicTime deadline) {
    // The wait holds its own reference, so the state outlives the FakeTimers object if need be.
    auto state = state_;
    // Named, not a temporary inside the co_await (g++ 12).
    auto initiation = [state, deadline](auto handler) {
        std::unique_lock guard(state->lock);
        // Checked under the same lock that parking uses, so advance() cannot pass the deadline in
        // between and leave the wait behind.
        if (state->clock.monotonic_now() >= deadline) {
            guard.unlock();
            Waits::complete_now(std::move(handler), {});
            return;
        }
        state->waits[deadline].park(std::move(handler), &state->lock, state);
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation), token);
}

void FakeTimers::advance(std::chrono::nanoseconds by) {
    std::vector<std::deque<Waits::Waiting>> due;
    {
        std::lock_guard guard(state_->lock);
        state_->clock.advance(by);
        const auto now = state_->clock.monotonic_now();
        for (auto& [deadline, list] : state_->waits) {
            // The map is sorted by deadline, so the first later one ends the search: at time 7, a
            // list for 5 is taken and one for 10 stays.
            if (deadline > now) break;
            due.push_back(list.take_all());
        }
    }
    // Completed after the lock is released, because a resumed task may call wait_until() again and
    // need it.
    for (auto& list : due)
        for (auto& waiting : list) Waits::complete(std::move(waiting), {});
}

std::size_t FakeTimers::waiting() const {
    std::lock_guard guard(state_->lock);
    std::size_t count = 0;
    for (const auto& [deadline, list] : state_->waits) count += list.size();
    return count;
}

bool FakeTimers::wait_for_waiting(std::size_t count) const {
    for (int i = 0; i < 10'000; ++i) {
        if (waiting() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace zelq_common::testing
