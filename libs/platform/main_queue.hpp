#pragma once

#include <chrono>
#include <functional>

namespace platform {

// The serial queue of the main thread. On Linux, where the service's main thread drives its
// async runtime instead, a thread of the queue's own, started on first use, stands in for
// the main thread and serves the queue.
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
// The system's queue or the installed replacement.
MainQueue& main_queue();
// Routes the queue to `replacement`; nullptr restores the system's.
void set_main_queue(MainQueue* replacement);

}  // namespace platform
