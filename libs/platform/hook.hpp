#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace platform {

// A process-wide replacement of one system query. Empty means the real query; the fakes
// under testing/ install one for the life of a test.
template <class Signature>
class Hook {
public:
    void set(std::function<Signature> fn) {
        std::lock_guard guard(lock_);
        fn_ = std::move(fn);
    }
    std::function<Signature> get() const {
        std::lock_guard guard(lock_);
        return fn_;
    }

private:
    mutable std::mutex lock_;
    std::function<Signature> fn_;
};

// A process-wide replacement of one facility object. Null means the system's own; the fakes
// under testing/ install themselves for their life.
template <class Facility>
class Replaceable {
public:
    Facility& get(Facility& system) const {
        Facility* installed = installed_.load(std::memory_order_acquire);
        return installed != nullptr ? *installed : system;
    }
    void set(Facility* facility) { installed_.store(facility, std::memory_order_release); }

private:
    std::atomic<Facility*> installed_{nullptr};
};

}  // namespace platform
