#pragma once

// The thread of the data-channel stack. ICE (libnice and its GLib main context), DTLS and
// SCTP run on this one thread, so none of them needs locks of its own; public handles of the
// stack hand their work to it and get their results back on their own executor.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/webrtc_stack/webrtc_stack.hpp"

struct _GMainContext;

namespace webrtc_stack::engine {

// Runs `work` on the stack thread, after everything posted before it. Never inline.
void post(std::function<void()> work);

bool on_engine_thread();

// The GLib main context that the stack thread iterates.
_GMainContext* main_context();

// Milliseconds of the monotonic clock.
std::uint64_t now_ms();

// A function called on the stack thread every 10 ms while it is registered; the timer runs
// only while some ticker exists. Stack thread only.
std::uint64_t add_ticker(std::function<void()> tick);
void remove_ticker(std::uint64_t id);

// The one-shot answer of a stack operation to the task that awaits it. It may be called on
// any thread, at most once counts; when every copy is gone unanswered, the waiter gets an
// error instead of hanging.
template <class T>
class Reply {
public:
    using State = runtime::OneShot<Result<T>>;

    explicit Reply(std::shared_ptr<State> state) : guard_(std::make_shared<Guard>(std::move(state))) {}

    void operator()(Result<T> result) const { guard_->state->complete(std::move(result)); }

private:
    struct Guard {
        explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
        ~Guard() { state->complete(fail(Error::other("the WebRTC stack dropped the operation"))); }
        std::shared_ptr<State> state;
    };
    std::shared_ptr<Guard> guard_;
};

// Runs `work(reply)` on the stack thread and waits for the reply. A waiter that stops
// waiting (its task is cancelled) gets an error at once; the stack's work goes on.
template <class T, class Work>
runtime::Task<Result<T>> call(Work work) {
    namespace asio = boost::asio;
    // Named locals only: g++ 12 destroys lambda temporaries of a co_await expression twice.
    auto token = asio::use_awaitable;
    auto initiation = [work = std::move(work)](auto handler) mutable {
            auto executor = asio::get_associated_executor(handler, asio::system_executor());
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto state = std::make_shared<typename Reply<T>::State>(std::move(handler), std::move(executor));
            if (slot.is_connected()) {
                slot.assign([state](asio::cancellation_type) {
                    state->complete(fail(Error::other("WebRTC operation cancelled")));
                });
            }
            post([work = std::move(work), reply = Reply<T>(state)]() mutable { work(reply); });
    };
    Result<T> result = co_await asio::async_initiate<decltype(token), void(Result<T>)>(std::move(initiation), token);
    co_return result;
}

// A version number that tasks wait on to change; bumped from any thread. A waiter that
// stops waiting (its task is cancelled) is simply dropped.
class Notifier {
public:
    Notifier() : state_(std::make_shared<State>()) {}

    std::uint64_t version() const;
    void notify();
    // Completes once the version differs from `seen`; fails only when the task is cancelled.
    runtime::Task<Result<void>> changed_since(std::uint64_t seen) const;

private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    struct Waiter {
        std::uint64_t id;
        boost::asio::any_io_executor executor;
        Handler handler;
    };
    struct State {
        std::mutex lock;
        std::uint64_t version = 0;
        std::uint64_t next_id = 0;
        std::list<Waiter> waiters;  // a list: this Asio's handler move-assignment recurses
    };
    static void complete(Waiter waiter, boost::system::error_code ec);

    std::shared_ptr<State> state_;
};

// Runs the callbacks of one peer connection one after another on the executor of its
// owner, each awaited before the next, in the order the stack produced them. It keeps only
// the executor (no strand), so it may outlive the owner's runtime without touching it.
class CallbackQueue : public std::enable_shared_from_this<CallbackQueue> {
public:
    using Job = std::function<runtime::Task<void>()>;

    explicit CallbackQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Any thread. Ignored once stopped.
    void push(Job job);

    // No job is taken after this; jobs already taken still run.
    void stop();

private:
    // Holds the queue from the moment it is spawned: the last other owner may let go of
    // the queue before the drain first runs.
    static runtime::Task<void> drain(std::shared_ptr<CallbackQueue> self);

    boost::asio::any_io_executor executor_;
    std::mutex lock_;
    bool stopped_ = false;
    std::deque<Job> jobs_;
    bool running_ = false;  // one drain at a time keeps the order
};

}  // namespace webrtc_stack::engine
