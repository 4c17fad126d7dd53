#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "libs/zelq_common/src/log.hpp"

namespace zelq_common::testing {

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

// Captures every log record of the process while it lives (all threads).
class LogCapture final : public log::Sink {
public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void record(const log::Record& record) override;

    std::vector<CapturedRecord> records() const;
    // Records whose message equals `message` exactly.
    std::size_t count(log::Level level, std::string_view target, std::string_view message) const;
    bool contains(log::Level level, std::string_view target, std::string_view message) const;
    // Records whose message contains `fragment`.
    std::size_t count_containing(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<CapturedRecord> records_;
};

}  // namespace zelq_common::testing
