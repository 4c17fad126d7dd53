#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "libs/platform/main_queue.hpp"
#include "libs/platform/testing/fake_clock.hpp"

namespace platform::testing {

// A main queue on a time of its own that runs blocks only when the test says so; the blocks
// run on the test's thread, which counts as the main thread while they run. Moving its time
// moves the fake clock too. Installed while it lives.
class FakeMainQueue final : public MainQueue {
public:
    explicit FakeMainQueue(FakeClock* clock = nullptr);
    ~FakeMainQueue() override;
    FakeMainQueue(const FakeMainQueue&) = delete;
    FakeMainQueue& operator=(const FakeMainQueue&) = delete;

    // How `sync` behaves: run what is due and then the work, as a serving main thread would
    // (the default), or let the limit pass as when nothing serves the queue (the work is
    // dropped).
    void set_served(bool served);
    // Whether callers outside a block are on the main thread.
    void set_caller_is_main(bool main);

    bool is_main_thread() const override;
    void async(std::function<void()> work) override;
    void async_after(std::chrono::nanoseconds delay, std::function<void()> work) override;
    bool sync(std::function<void()> work, std::chrono::nanoseconds limit) override;

    // Runs every block due by now, those they queue included, in due order.
    std::size_t run_due();
    // Moves time forward by `by`, running each block when its time comes.
    void advance(std::chrono::nanoseconds by);
    std::size_t pending() const;
    // The delay of every async_after, in the order they came (0 for async).
    std::vector<std::chrono::nanoseconds> delays() const;
    // The limit of every sync, in the order they came.
    std::vector<std::chrono::nanoseconds> sync_limits() const;
    // Time since creation.
    std::chrono::nanoseconds now() const;

private:
    using Key = std::pair<std::chrono::nanoseconds, std::uint64_t>;
    bool run_next_due_by(std::chrono::nanoseconds limit);
    // Runs `work` on this thread, which is the main thread meanwhile.
    void run_as_main(const std::function<void()>& work);

    FakeClock* clock_;
    mutable std::mutex lock_;
    std::map<Key, std::function<void()>> queue_;
    std::chrono::nanoseconds now_{0};
    std::uint64_t next_ = 0;
    bool served_ = true;
    bool caller_is_main_ = false;
    std::thread::id running_on_;
    int running_depth_ = 0;
    std::vector<std::chrono::nanoseconds> delays_;
    std::vector<std::chrono::nanoseconds> sync_limits_;
};

}  // namespace platform::testing
