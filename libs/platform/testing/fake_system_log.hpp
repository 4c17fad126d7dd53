/*
 * Captures system-log text in memory by installing a writer that appends to a locked vector, and
 * removes that writer on destruction. Lines may be written and read from different threads, since
 * both sides take the same lock.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "libs/platform/system_log.hpp"

namespace platform::testing {

// Keeps the system-log lines while it lives.
class FakeSystemLog {
public:
    FakeSystemLog() {
        // The writer holds this object's address, so the object must stay where it is, which the
        // deleted copy operations ensure.
        set_system_log_writer([this](std::string_view text) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(text);
        });
    }
    ~FakeSystemLog() { set_system_log_writer({}); }
    FakeSystemLog(const FakeSystemLog&) = delete;
    FakeSystemLog& operator=(const FakeSystemLog&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }
    std::size_t count(std::string_view line) const {
        std::lock_guard guard(lock_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    void clear() {
        std::lock_guard guard(lock_);
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace platform::testing
