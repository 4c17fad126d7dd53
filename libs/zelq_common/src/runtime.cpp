/*
 * Implements an async lock whose permit passes straight from its holder to the oldest waiter.
 * acquire takes a free gate without suspending and otherwise parks its handler in the shared
 * State; release, also run when a Permit is destroyed, completes that handler or marks the gate
 * free.
 */
#include "libs/zelq_common/src/runtime.hpp"

namespace zelq_common::runtime {

void Gate::Permit::release() {
    // Emptying state_ first makes a second release, such as the destructor's after an explicit
    // call, do nothing.
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock guard(state->lock);
    if (state->waiters.empty()) {
        state->held = false;
        return;
    }
    // Hand the permit straight to the oldest waiter; the gate stays held.
    auto next = state->waiters.take_front();
    guard.unlock();
    detail::WaitList<Permit>::complete(std::move(next), {}, Permit(std::move(state)));
}

Gate::Gate() : state_(std::make_shared<State>()) {}

std::optional<Gate::Permit> Gate::try_acquire() {
    std::lock_guard guard(state_->lock);
    if (state_->held) return std::nullopt;
    state_->held = true;
    return Permit(state_);
}

Task<Result<Gate::Permit>> Gate::acquire() {
    if (auto permit = try_acquire()) co_return std::move(*permit);
    auto state = state_;
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice when
    // the coroutine suspends.
    auto initiation = [state](auto handler) {
        std::unique_lock guard(state->lock);
        // Checked again under the lock: the gate may have opened since try_acquire, and a handler
        // parked then would have no release to wake it.
        if (!state->held) {
            state->held = true;
            guard.unlock();
            detail::WaitList<Permit>::complete_now(std::move(handler), {}, Permit(state));
            return;
        }
        state->waiters.park(std::move(handler), &state->lock, state);
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, permit] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, Permit)>(
        std::move(initiation), token);
    if (ec) co_return fail(Error::other("gate wait cancelled"));
    co_return std::move(permit);
}

}  // namespace zelq_common::runtime
