/*
 * Simulates the main queue with work ordered by due time on a virtual clock that starts no thread.
 * Queued work runs on whichever thread calls sync, run_due or advance, and counts as on the main
 * thread while it does. Virtual time moves in step with the optional FakeClock, so both agree on
 * how much has passed.
 */
#include "libs/platform/testing/fake_main_queue.hpp"

namespace platform::testing {

FakeMainQueue::FakeMainQueue(FakeClock* clock) : clock_(clock) { set_main_queue(this); }

FakeMainQueue::~FakeMainQueue() { set_main_queue(nullptr); }

void FakeMainQueue::set_served(bool served) {
    std::lock_guard guard(lock_);
    served_ = served;
}

void FakeMainQueue::set_caller_is_main(bool main) {
    std::lock_guard guard(lock_);
    caller_is_main_ = main;
}

bool FakeMainQueue::is_main_thread() const {
    std::lock_guard guard(lock_);
    // Only the thread now running queued work passes here; others get the answer the test set.
    if (running_depth_ > 0 && running_on_ == std::this_thread::get_id()) return true;
    return caller_is_main_;
}

void FakeMainQueue::async(std::function<void()> work) { async_after(std::chrono::nanoseconds(0), std::move(work)); }

void FakeMainQueue::async_after(std::chrono::nanoseconds delay, std::function<void()> work) {
    std::lock_guard guard(lock_);
    delays_.push_back(delay);
    // The running number keeps work due at the same time in the order it was queued.
    queue_.emplace(Key{now_ + delay, next_++}, std::move(work));
}

bool FakeMainQueue::sync(std::function<void()> work, std::chrono::nanoseconds limit) {
    {
        std::lock_guard guard(lock_);
        sync_limits_.push_back(limit);
        if (!served_) {
            // An unserved queue drops the work and lets the full limit pass, like a caller that
            // waited and gave up.
            now_ += limit;
            if (clock_ != nullptr) clock_->advance(limit);
            return false;
        }
    }
    // A serial queue runs what was queued before first.
    run_due();
    run_as_main(work);
    return true;
}

void FakeMainQueue::run_as_main(const std::function<void()>& work) {
    {
        std::lock_guard guard(lock_);
        // A depth rather than a flag, because work may call sync and nest; the inner end must not
        // end the outer run.
        ++running_depth_;
        running_on_ = std::this_thread::get_id();
    }
    work();
    std::lock_guard guard(lock_);
    --running_depth_;
}

bool FakeMainQueue::run_next_due_by(std::chrono::nanoseconds limit) {
    std::function<void()> work;
    {
        std::lock_guard guard(lock_);
        if (queue_.empty() || queue_.begin()->first.first > limit) return false;
        auto first = queue_.begin();
        // Time moves before the work runs, so the work reads its own due time. Overdue work does
        // not turn time back.
        if (first->first.first > now_) {
            if (clock_ != nullptr) clock_->advance(first->first.first - now_);
            now_ = first->first.first;
        }
        work = std::move(first->second);
        queue_.erase(first);
    }
    run_as_main(work);
    return true;
}

std::size_t FakeMainQueue::run_due() {
    std::size_t ran = 0;
    while (run_next_due_by(now())) ++ran;
    return ran;
}

void FakeMainQueue::advance(std::chrono::nanoseconds by) {
    const auto target = now() + by;
    // Stepping lets work queued along the way run too. Advancing 10 from 0 with work at 4 that
    // queues more 3 later runs them at 4 and 7, then time moves on to 10.
    while (run_next_due_by(target)) {
    }
    std::lock_guard guard(lock_);
    if (clock_ != nullptr) clock_->advance(target - now_);
    now_ = target;
}

std::size_t FakeMainQueue::pending() const {
    std::lock_guard guard(lock_);
    return queue_.size();
}

std::vector<std::chrono::nanoseconds> FakeMainQueue::delays() const {
    std::lock_guard guard(lock_);
    return delays_;
}

std::vector<std::chrono::nanoseconds> FakeMainQueue::sync_limits() const {
    std::lock_guard guard(lock_);
    return sync_limits_;
}

std::chrono::nanoseconds FakeMainQueue::now() const {
    std::lock_guard guard(lock_);
    return now_;
}

}  // namespace platform::testing
