#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// The serial queue of the main thread. On Linux, where the service's main thread drives its
// async runtime instead, a thread of the queue's own, started on first use, stands in for
// the main thread and serves the queue. While that thread cannot be made, `async` runs its
// work at once on the caller's thread, `async_after` drops it and `sync` fails without
// running it.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual bool is_main_thread() const = 0;
    virtual void async(std::function<void()> work) = 0;
    virtual void async_after(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
    // Runs `work` on the main thread (at once when called there) and waits at most `limit`
    // for its end; true when it ended in time. Work that has not started by then is dropped
    // and never runs; work that started goes on alone, so it must own what it touches. A wait
    // for a no-op drains what was queued before it.
    virtual bool sync(std::function<void()> work, std::chrono::nanoseconds limit) = 0;
};

MainQueue& system_main_queue();

// Makes the serving thread, detached, with `serve` as its body; false when it cannot.
using QueueThreadStarter = std::function<bool(std::function<void()> serve)>;
// A queue like the system's whose serving thread `start_thread` makes. The thread never ends,
// so the queue must live as long as the process once one was made.
std::unique_ptr<MainQueue> make_served_main_queue(QueueThreadStarter start_thread);
// The system's queue or the installed replacement.
MainQueue& main_queue();
// Routes the queue to `replacement`; nullptr restores the system's.
void set_main_queue(MainQueue* replacement);

}  // namespace platform
