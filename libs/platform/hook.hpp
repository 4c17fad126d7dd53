#pragma once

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

}  // namespace platform
