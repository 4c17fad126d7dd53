#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::testing {

// The calls several fakes saw, in the order they came, so a test can check their order
// across facilities. Thread-safe.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard guard(lock_);
        if (observer_) observer_(call);
        calls_.push_back(std::move(call));
    }
    // Called with every call as it comes (a child process reports them as they happen).
    void on_add(std::function<void(const std::string&)> observer) {
        std::lock_guard guard(lock_);
        observer_ = std::move(observer);
    }
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::function<void(const std::string&)> observer_;
};

}  // namespace platform::testing
