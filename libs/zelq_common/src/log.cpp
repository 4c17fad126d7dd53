#include "libs/zelq_common/src/log.hpp"

#include <atomic>
#include <mutex>

namespace zelq_common::log {

namespace {

// The installed logger is never replaced, so a raw pointer read without a lock is safe once
// set; the shared_ptr keeps it alive for the life of the process.
std::atomic<Logger*> installed{nullptr};
std::shared_ptr<Logger>& installed_owner() {
    static auto* owner = new std::shared_ptr<Logger>();  // never destroyed: logging at exit
    return *owner;
}
std::mutex install_lock;

std::atomic<Sink*> sink{nullptr};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

bool set_logger(std::shared_ptr<Logger> logger) {
    if (!logger) return false;
    std::lock_guard guard(install_lock);
    if (installed.load() != nullptr) return false;
    installed_owner() = std::move(logger);
    installed.store(installed_owner().get());
    return true;
}

std::shared_ptr<Logger> logger() {
    std::lock_guard guard(install_lock);
    return installed_owner();
}

void attach_sink(Sink* s) { sink.store(s); }

void detach_sink(Sink* s) {
    Sink* expected = s;
    sink.compare_exchange_strong(expected, nullptr);
}

bool enabled(Level level, std::string_view target) {
    if (sink.load(std::memory_order_acquire) != nullptr) return true;
    Logger* l = installed.load(std::memory_order_acquire);
    return l != nullptr && l->enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string_view message) {
    Record record{level, target, message, file, line};
    if (Sink* s = sink.load(std::memory_order_acquire)) s->record(record);
    if (Logger* l = installed.load(std::memory_order_acquire); l != nullptr && l->enabled(level, target))
        l->log(record);
}

}  // namespace zelq_common::log
