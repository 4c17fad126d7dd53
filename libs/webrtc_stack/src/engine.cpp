#include "libs/webrtc_stack/src/engine.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <glib.h>
#include <nice/debug.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "libs/zelq_common/src/log.hpp"

namespace webrtc_stack::engine {

namespace log = zelq_common::log;

namespace {

constexpr const char* kTarget = "webrtc";
constexpr const char* kIceAgentTarget = "webrtc::ice::agent";
constexpr guint kTickMs = 10;

log::Level glib_level(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
    return log::Level::Debug;
}

void route_glib_record(const gchar*, GLogLevelFlags flags, const gchar* message, gpointer) {
    ZLOG_AT(glib_level(flags), kIceAgentTarget, "{}", message ? message : "");
}

// libnice's debug output is costly; it is switched on only when the installed logger would
// keep it (a test's log capture sees every level and must not turn it on).
void route_libnice_logs() {
    for (const char* domain : {"libnice", "libnice-socket", "libnice-stun", "libnice-verbose"}) {
        g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          route_glib_record, nullptr);
    }
    auto logger = log::logger();
    if (logger && logger->enabled(log::Level::Debug, kIceAgentTarget)) {
        nice_debug_enable(FALSE);
    } else {
        nice_debug_disable(TRUE);
    }
}

struct Engine {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread::id thread_id;
    pid_t pid = 0;  // a forked child has no stack thread to wait for

    std::mutex lock;
    std::deque<std::function<void()>> queue;
    bool scheduled = false;
    // Dispatches the queue; armed by post(). One source for the life of the engine: a fresh
    // idle source per post cost more than the work it carried.
    GSource* work = nullptr;
    bool stopped = false;  // the loop has ended; under `lock`
    std::condition_variable ended;

    // Stack thread only.
    std::map<std::uint64_t, std::function<void()>> tickers;
    std::uint64_t next_ticker = 1;
    GSource* timer = nullptr;
};

gboolean run_queue(gpointer data);
void stop_at_exit();

gboolean dispatch_work(GSource* source, GSourceFunc callback, gpointer data) {
    g_source_set_ready_time(source, -1);
    return callback(data);
}

GSourceFuncs kWorkFuncs = {nullptr, nullptr, dispatch_work, nullptr, nullptr, nullptr};

// The engine lives for the whole process: peers may be closing while the process exits.
Engine& instance() {
    static Engine* engine = [] {
        auto* e = new Engine();
        e->pid = ::getpid();
        e->context = g_main_context_new();
        e->loop = g_main_loop_new(e->context, FALSE);
        route_libnice_logs();
        e->work = g_source_new(&kWorkFuncs, sizeof(GSource));
        g_source_set_priority(e->work, G_PRIORITY_DEFAULT);
        g_source_set_callback(e->work, run_queue, e, nullptr);
        g_source_attach(e->work, e->context);
        // A promise, not a condition variable on this stack: this function may return and
        // free that while the new thread is still inside its notify.
        std::promise<void> started;
        auto ready = started.get_future();
        std::thread([e, started = std::move(started)]() mutable {
            pthread_setname_np(pthread_self(), "webrtc-stack");
            g_main_context_push_thread_default(e->context);
            e->thread_id = std::this_thread::get_id();
            started.set_value();
            g_main_loop_run(e->loop);
            OPENSSL_thread_stop();  // this thread's random generators, before OpenSSL's own exit
            std::lock_guard guard(e->lock);
            e->stopped = true;
            e->ended.notify_all();
        }).detach();
        ready.wait();
        // OpenSSL registers its own exit handler when first set up; ours, registered after
        // it, runs before it.
        OPENSSL_init_ssl(0, nullptr);
        std::atexit(stop_at_exit);
        return e;
    }();
    return *engine;
}

// At exit the libraries under the stack (OpenSSL above all) free their global state; the
// stack thread finishes what was handed to it and stops before that.
void stop_at_exit() {
    Engine& e = instance();
    if (::getpid() != e.pid) return;
    post([&e] { g_main_loop_quit(e.loop); });
    std::unique_lock guard(e.lock);
    e.ended.wait_for(guard, std::chrono::seconds(2), [&] { return e.stopped; });
}

// Wakes the stack thread when it waits elsewhere.
void schedule(Engine& e) { g_source_set_ready_time(e.work, 0); }

gboolean run_queue(gpointer data) {
    auto& e = *static_cast<Engine*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(e.lock);
        batch.swap(e.queue);
        e.scheduled = false;
    }
    for (auto& work : batch) {
        try {
            work();
        } catch (const std::exception& ex) {
            ZLOG_ERROR(kTarget, "WebRTC stack task threw: {}", ex.what());
        }
    }
    return G_SOURCE_CONTINUE;
}

gboolean run_tickers(gpointer data) {
    auto& e = *static_cast<Engine*>(data);
    std::vector<std::uint64_t> ids;
    ids.reserve(e.tickers.size());
    for (const auto& [id, tick] : e.tickers) ids.push_back(id);
    for (auto id : ids) {
        auto it = e.tickers.find(id);
        if (it == e.tickers.end()) continue;  // removed by an earlier ticker of this round
        auto tick = it->second;
        tick();
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void post(std::function<void()> work) {
    auto& e = instance();
    bool wake = false;
    {
        std::lock_guard guard(e.lock);
        e.queue.push_back(std::move(work));
        if (!e.scheduled) {
            e.scheduled = true;
            wake = true;
        }
    }
    if (wake) schedule(e);
}

bool on_engine_thread() { return std::this_thread::get_id() == instance().thread_id; }

_GMainContext* main_context() { return instance().context; }

std::uint64_t now_ms() { return static_cast<std::uint64_t>(g_get_monotonic_time() / 1000); }

std::uint64_t add_ticker(std::function<void()> tick) {
    auto& e = instance();
    const auto id = e.next_ticker++;
    e.tickers.emplace(id, std::move(tick));
    if (e.timer == nullptr) {
        e.timer = g_timeout_source_new(kTickMs);
        g_source_set_callback(e.timer, run_tickers, &e, nullptr);
        g_source_attach(e.timer, e.context);
    }
    return id;
}

void remove_ticker(std::uint64_t id) {
    auto& e = instance();
    e.tickers.erase(id);
    if (e.tickers.empty() && e.timer != nullptr) {
        g_source_destroy(e.timer);
        g_source_unref(e.timer);
        e.timer = nullptr;
    }
}

std::uint64_t Notifier::version() const {
    std::lock_guard guard(state_->lock);
    return state_->version;
}

void Notifier::complete(Waiter waiter, boost::system::error_code ec) {
    boost::asio::post(waiter.executor, [h = std::move(waiter.handler), ec]() mutable { std::move(h)(ec); });
}

void Notifier::notify() {
    std::list<Waiter> woken;
    {
        std::lock_guard guard(state_->lock);
        ++state_->version;
        woken.splice(woken.end(), state_->waiters);
    }
    while (!woken.empty()) {
        complete(std::move(woken.front()), {});
        woken.pop_front();
    }
}

runtime::Task<Result<void>> Notifier::changed_since(std::uint64_t seen) const {
    namespace asio = boost::asio;
    auto state = state_;
    // A named initiation: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto initiation = [state, seen](auto handler) {
        auto executor = asio::get_associated_executor(handler, asio::system_executor());
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock guard(state->lock);
        if (state->version != seen) {
            guard.unlock();
            complete(Waiter{0, std::move(executor), Handler(std::move(handler))}, {});
            return;
        }
        const auto id = state->next_id++;
        state->waiters.push_back(Waiter{id, std::move(executor), Handler(std::move(handler))});
        if (slot.is_connected()) {
            slot.assign([state, id](asio::cancellation_type) {
                std::unique_lock guard(state->lock);
                for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
                    if (it->id != id) continue;
                    std::list<Waiter> cancelled;
                    cancelled.splice(cancelled.end(), state->waiters, it);
                    guard.unlock();
                    complete(std::move(cancelled.front()), asio::error::operation_aborted);
                    return;
                }
            });
        }
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation),
                                                                                              token);
    if (ec) co_return fail(Error::other("WebRTC wait cancelled"));
    co_return Result<void>{};
}

void CallbackQueue::push(Job job) {
    auto self = weak_from_this().lock();
    if (!self) return;  // the queue is being freed
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        jobs_.push_back(std::move(job));
        if (running_) return;
        running_ = true;
    }
    // Outside the lock: on the owner's own thread the drain may start right here.
    boost::asio::co_spawn(executor_, drain(std::move(self)), boost::asio::detached);
}

void CallbackQueue::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
}

runtime::Task<void> CallbackQueue::drain(std::shared_ptr<CallbackQueue> self) {
    for (;;) {
        Job job;
        {
            std::lock_guard guard(self->lock_);
            if (self->jobs_.empty()) {
                self->running_ = false;
                co_return;
            }
            job = std::move(self->jobs_.front());
            self->jobs_.pop_front();
        }
        try {
            co_await job();
        } catch (const std::exception& ex) {
            ZLOG_ERROR(kTarget, "WebRTC callback threw: {}", ex.what());
        }
    }
}

}  // namespace webrtc_stack::engine
