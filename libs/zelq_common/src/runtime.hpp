#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {
// co_spawn hands a default-constructed value to its handler on failure; an optional lets
// block_on return types without a default (Result<T>, connections).
template <class T>
Task<std::optional<T>> into_optional(Task<T> task) {
    co_return co_await std::move(task);
}
}  // namespace detail

// A single-threaded async runtime driven on the thread that calls block_on.
class Runtime {
public:
    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }

    // Starts a task that runs while the runtime is driven; it is dropped with the runtime.
    void spawn(Task<void> task) { asio::co_spawn(context_, std::move(task), asio::detached); }

    // Drives the runtime on this thread until `task` completes and returns its value. Other
    // tasks stay suspended until the next block_on. An exception escaping the task (a bug,
    // never an expected failure) is rethrown here.
    template <class T>
    T block_on(Task<T> task);

private:
    asio::io_context context_{1};
    // Other threads complete this runtime's waits, and the completion that ends block_on may
    // let the runtime go at once. A timer gives the context its reactor, so this thread waits
    // in it and is woken under the context's lock; without one it waits on a condition
    // variable that the posting thread signals after unlocking, by then perhaps freed.
    asio::steady_timer reactor_{context_};
};

// block_on on a fresh runtime of its own.
template <class T>
T block_on(Task<T> task) {
    Runtime runtime;
    return runtime.block_on(std::move(task));
}

template <class T>
T Runtime::block_on(Task<T> task) {
    std::exception_ptr failure;
    bool done = false;
    // Keeps run() waiting for the task even while nothing else is scheduled, like a runtime
    // parked on a future.
    auto guard = asio::make_work_guard(context_);
    auto finish = [&](std::exception_ptr e) {
        failure = e;
        done = true;
        guard.reset();
        context_.stop();
    };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(context_, std::move(task), [&](std::exception_ptr e) { finish(e); });
        context_.restart();
        context_.run();
        if (failure) std::rethrow_exception(failure);
        (void)done;
    } else {
        std::optional<T> out;
        asio::co_spawn(context_, detail::into_optional(std::move(task)),
                       [&](std::exception_ptr e, std::optional<T> value) {
                           if (!e) out = std::move(value);
                           finish(e);
                       });
        context_.restart();
        context_.run();
        if (failure) std::rethrow_exception(failure);
        (void)done;
        return std::move(*out);
    }
}

namespace detail {

// The suspended waiters of one async primitive. Every call happens under the primitive's
// own mutex; completions are posted to each waiter's executor, never run inline.
template <class... Args>
class WaitList {
public:
    using Handler = asio::any_completion_handler<void(boost::system::error_code, Args...)>;

    // Parks `handler`. A cancellation of the waiting operation removes it again and completes
    // it with operation_aborted; `keep_alive` owns `mutex` and this list for that moment.
    template <class ConcreteHandler, class KeepAlive>
    void park(ConcreteHandler&& handler, std::mutex* mutex, std::shared_ptr<KeepAlive> keep_alive) {
        const std::uint64_t id = next_id_++;
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
        waiters_.push_back({id, Waiting{std::move(executor), Handler(std::forward<ConcreteHandler>(handler))}});
        if (slot.is_connected()) {
            slot.assign([this, mutex, keep_alive, id](asio::cancellation_type) {
                std::unique_lock guard(*mutex);
                auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                       [id](const Waiter& w) { return w.id == id; });
                if (it == waiters_.end()) return;
                Waiting w = std::move(it->waiting);
                waiters_.erase(it);
                guard.unlock();
                complete(std::move(w), asio::error::operation_aborted, Args{}...);
            });
        }
    }

    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }

    // A parked waiter with the executor it completes on.
    struct Waiting {
        asio::any_io_executor executor;
        Handler handler;
    };

    // Takes the oldest waiter out of the list; the caller completes it after unlocking.
    Waiting take_front() {
        Waiting w = std::move(waiters_.front().waiting);
        waiters_.pop_front();
        return w;
    }

    std::deque<Waiting> take_all() {
        std::deque<Waiting> all;
        for (auto& w : waiters_) all.push_back(std::move(w.waiting));
        waiters_.clear();
        return all;
    }

    static void complete(Waiting waiting, boost::system::error_code ec, Args... args) {
        asio::post(waiting.executor, [h = std::move(waiting.handler), ec, ... a = std::move(args)]() mutable {
            std::move(h)(ec, std::move(a)...);
        });
    }

    // Completes a handler that was never parked, on its own executor.
    template <class ConcreteHandler>
    static void complete_now(ConcreteHandler&& handler, boost::system::error_code ec, Args... args) {
        asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
        complete(Waiting{std::move(executor), Handler(std::forward<ConcreteHandler>(handler))}, ec,
                 std::move(args)...);
    }

private:
    struct Waiter {
        std::uint64_t id;
        Waiting waiting;
    };
    // A list, not a deque: erasing a cancelled waiter from the middle of a deque move-assigns
    // the waiters behind it, and Boost 1.81's any_completion_handler move assignment wraps
    // the moved-from handler instead of taking it over.
    std::list<Waiter> waiters_;
    std::uint64_t next_id_ = 0;
};

}  // namespace detail

// An async gate with one permit (an async mutex). The permit is a value: it can be moved
// into another task, and the gate opens again when the permit is dropped, also when a
// hand-over to a waiter never runs because that waiter's runtime went away.
class Gate {
    struct State;

public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        explicit operator bool() const { return state_ != nullptr; }
        void release();

    private:
        friend class Gate;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Gate();

    // Waits for the permit. Fails only when the waiting task is cancelled.
    Task<Result<Permit>> acquire();
    std::optional<Permit> try_acquire();

private:
    struct State {
        std::mutex lock;
        bool held = false;
        detail::WaitList<Permit> waiters;
    };
    std::shared_ptr<State> state_;
};

// A watched value: one sender, any number of receivers that can wait for the next change.
template <class T>
class Watch {
    struct State {
        std::mutex lock;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
        detail::WaitList<> waiters;
    };

public:
    class Receiver {
    public:
        // The current value, marking it as seen.
        T borrow_and_update() {
            std::lock_guard guard(state_->lock);
            seen_ = state_->version;
            return state_->value;
        }
        T borrow() const {
            std::lock_guard guard(state_->lock);
            return state_->value;
        }
        bool has_changed() const {
            std::lock_guard guard(state_->lock);
            return state_->version != seen_;
        }

        // Completes once the value has changed since it was last seen; fails when the sender
        // is gone and nothing new is left to see, or when the waiting task is cancelled.
        Task<Result<void>> changed() {
            auto state = state_;
            for (;;) {
                {
                    std::lock_guard guard(state->lock);
                    if (state->version != seen_) {
                        seen_ = state->version;
                        co_return Result<void>{};
                    }
                    if (state->closed) co_return fail(Error::broken_pipe("watch sender dropped"));
                }
                // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries
                // twice when the coroutine suspends.
                auto initiation = [state, seen = seen_](auto handler) {
                    std::unique_lock guard(state->lock);
                    if (state->version != seen || state->closed) {
                        guard.unlock();
                        detail::WaitList<>::complete_now(std::move(handler), {});
                        return;
                    }
                    state->waiters.park(std::move(handler), &state->lock, state);
                };
                auto token = asio::as_tuple(asio::use_awaitable);
                auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
                    std::move(initiation), token);
                if (ec) co_return fail(Error::other("watch wait cancelled"));
            }
        }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}
        std::shared_ptr<State> state_;
        std::uint64_t seen_;
    };

    explicit Watch(T initial) : state_(std::make_shared<State>()) { state_->value = std::move(initial); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
        std::unique_lock guard(state_->lock);
        state_->closed = true;
        wake_all(guard);
    }

    void send(T value) {
        std::unique_lock guard(state_->lock);
        state_->value = std::move(value);
        ++state_->version;
        wake_all(guard);
    }

    T get() const {
        std::lock_guard guard(state_->lock);
        return state_->value;
    }

    // A receiver that has seen the current value.
    Receiver subscribe() {
        std::lock_guard guard(state_->lock);
        return Receiver(state_, state_->version);
    }

private:
    void wake_all(std::unique_lock<std::mutex>& guard) {
        auto woken = state_->waiters.take_all();
        guard.unlock();
        for (auto& h : woken) detail::WaitList<>::complete(std::move(h), {});
    }

    std::shared_ptr<State> state_;
};

// One waiter's completion, given a value from any thread; the first value counts, and the
// waiter gets it on its own executor.
template <class V>
struct OneShot {
    using Handler = boost::asio::any_completion_handler<void(V)>;

    // Built around the handler: this Asio's handler assignment recurses without end.
    OneShot(Handler h, boost::asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}

    std::mutex lock;
    bool done = false;
    Handler handler;
    boost::asio::any_io_executor executor;

    void complete(V value) {
        std::unique_lock guard(lock);
        if (done) return;
        done = true;
        Handler h = std::move(handler);
        auto ex = executor;
        guard.unlock();
        boost::asio::post(ex, [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    }
};

}  // namespace zelq_common::runtime
