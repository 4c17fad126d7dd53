/*
 * Queues work from any thread as blocks in a map sorted by due time, which one detached thread
 * takes out and runs one after another. The entry points call start() before they queue, and what
 * happens when no thread can be made differs for each of them. One mutex guards the map, the block
 * states and the start flags, and it is released while work runs, so work may queue more work.
 * changed_ wakes the serving thread and callers waiting for it to start; finished_ wakes callers
 * of sync().
 */
#include "libs/platform/main_queue.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/platform/clock.hpp"
#include "libs/platform/hook.hpp"

namespace platform {

namespace {

// Shared by the map and a waiting sync() call, so either may let go first. The state changes only
// under the queue's lock: Pending to Running to Done, or Pending to Dropped when the waiter gives
// up.
struct Block {
    enum class State { Pending, Running, Done, Dropped };
    std::function<void()> work;
    State state = State::Pending;
};

// A serial queue served by a thread of its own, ordered by due time, then by arrival.
// Without that thread nothing serves it: waits fail and delayed work never runs.
class ServedQueue final : public MainQueue {
public:
    explicit ServedQueue(QueueThreadStarter start_thread) : start_thread_(std::move(start_thread)) {}

    bool is_main_thread() const override {
        std::lock_guard guard(lock_);
        return serving_ && std::this_thread::get_id() == server_id_;
    }

    void async(std::function<void()> work) override {
        // Not asked to come later: without the thread it runs at once, on the caller's thread.
        if (!start()) {
            work();
            return;
        }
        enqueue(MonotonicClock::now(), std::move(work));
    }

    void async_after(std::chrono::nanoseconds delay, std::function<void()> work) override {
        // Run inline it would come too early, and work that posts itself again recurses.
        if (!start()) return;
        enqueue(MonotonicClock::now() + delay, std::move(work));
    }

    bool sync(std::function<void()> work, std::chrono::nanoseconds limit) override {
        // On the serving thread a wait would block the one thread able to finish the block. The
        // work therefore runs directly, ahead of queued blocks and without regard to the limit.
        if (is_main_thread()) {
            work();
            return true;
        }
        if (!start()) return false;
        const auto deadline = MonotonicClock::now() + limit;
        auto block = enqueue(MonotonicClock::now(), std::move(work));
        std::unique_lock guard(lock_);
        finished_.wait_until(guard, deadline, [&] { return block->state == Block::State::Done; });
        // serve() moves a block from Pending to Running under this same lock, so a block is either
        // dropped or run, never both. With a limit of 50 ms behind work that takes 80 ms, the
        // block is still Pending at 50 ms and sync() returns false.
        if (block->state == Block::State::Pending) block->state = Block::State::Dropped;
        return block->state == Block::State::Done;
    }

private:
    using Key = std::pair<MonotonicTime, std::uint64_t>;

    // Starts the serving thread unless it runs; false when it cannot be made (a later call
    // tries again).
    bool start() {
        std::unique_lock guard(lock_);
        while (!serving_) {
            // Another caller is already making the thread. If that attempt fails, the flag is
            // cleared and a waiter goes round the loop to try for itself.
            if (starting_) {
                changed_.wait(guard);
                continue;
            }
            starting_ = true;
            guard.unlock();
            const bool made = start_thread_([this] { serve(); });
            guard.lock();
            if (!made) {
                starting_ = false;
                changed_.notify_all();
                return false;
            }
            // serve() may have set the flag before this wait begins; the predicate catches that.
            // Returning only now means server_id_ is set for whoever got true.
            changed_.wait(guard, [this] { return serving_; });
        }
        return true;
    }

    std::shared_ptr<Block> enqueue(MonotonicTime due, std::function<void()> work) {
        auto block = std::make_shared<Block>();
        block->work = std::move(work);
        std::lock_guard guard(lock_);
        // The counter orders blocks with equal due times and keeps keys unique: two blocks due at
        // 100 get {100, 4} and {100, 5} and run in that order.
        queue_.emplace(Key{due, next_++}, block);
        changed_.notify_all();
        return block;
    }

    [[noreturn]] void serve() {
        std::unique_lock guard(lock_);
        server_id_ = std::this_thread::get_id();
        serving_ = true;
        changed_.notify_all();
        for (;;) {
            if (queue_.empty()) {
                changed_.wait(guard);
                continue;
            }
            auto first = queue_.begin();
            if (first->first.first > MonotonicClock::now()) {
                // A new block may be due sooner, so after each wake-up the loop looks at the front
                // of the map again.
                changed_.wait_until(guard, first->first.first);
                continue;
            }
            auto block = std::move(first->second);
            queue_.erase(first);
            if (block->state != Block::State::Pending) continue;
            block->state = Block::State::Running;
            auto work = std::move(block->work);
            guard.unlock();
            work();
            // Destroys what the work captured before the block counts as Done, and outside the
            // lock, so a destructor may use the queue.
            work = nullptr;
            guard.lock();
            block->state = Block::State::Done;
            finished_.notify_all();
        }
    }

    const QueueThreadStarter start_thread_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::condition_variable finished_;
    bool starting_ = false;
    bool serving_ = false;
    std::thread::id server_id_;
    std::map<Key, std::shared_ptr<Block>> queue_;
    std::uint64_t next_ = 0;
};

bool start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

Replaceable<MainQueue>& slot() {
    static Replaceable<MainQueue> instance;
    return instance;
}

}  // namespace

MainQueue& system_main_queue() {
    // Never deleted, because the detached thread keeps using it until the process exits.
    static auto* instance = new ServedQueue(start_detached_thread);
    return *instance;
}

std::unique_ptr<MainQueue> make_served_main_queue(QueueThreadStarter start_thread) {
    return std::make_unique<ServedQueue>(std::move(start_thread));
}

MainQueue& main_queue() { return slot().get(system_main_queue()); }

void set_main_queue(MainQueue* replacement) { slot().set(replacement); }

}  // namespace platform
