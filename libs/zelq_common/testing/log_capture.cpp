/*
 * Attaches itself as a log sink on construction, detaches on destruction, and in between stores
 * what arrives in record(). Writers and the query methods share one mutex, so a test can count
 * records while other threads still log.
 */
#include "libs/zelq_common/testing/log_capture.hpp"

namespace zelq_common::testing {

LogCapture::LogCapture() { log::attach_sink(this); }

LogCapture::~LogCapture() { log::detach_sink(this); }

void LogCapture::record(const log::Record& record) {
    std::lock_guard guard(lock_);
    // Target and message become owned strings, so a captured record does not depend on the
    // caller's buffers.
    records_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CapturedRecord> LogCapture::records() const {
    std::lock_guard guard(lock_);
    return records_;
}

std::size_t LogCapture::count(log::Level level, std::string_view target, std::string_view message) const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& r : records_)
        if (r.level == level && r.target == target && r.message == message) ++n;
    return n;
}

bool LogCapture::contains(log::Level level, std::string_view target, std::string_view message) const {
    // Takes no lock here: count() locks the same non-recursive mutex, and a second lock would
    // deadlock.
    return count(level, target, message) > 0;
}

std::size_t LogCapture::count_containing(std::string_view fragment) const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& r : records_)
        if (r.message.find(fragment) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard guard(lock_);
    records_.clear();
}

}  // namespace zelq_common::testing
