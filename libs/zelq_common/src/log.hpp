#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelq_common::log {

// Ordered from most to least severe; a filter at level L lets through every level <= L.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One log record. `target` is the module path of the caller ("zelq_common::config").
struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const char* file;  // null when the record has no source location
    std::uint32_t line;
};

// The process-wide logger behind the facade.
class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() {}
};

// Installs the process-wide logger once; false (and the logger unused) when one is installed.
// An installed logger stays for the life of the process.
bool set_logger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> logger();

// An observer that sees every record, whatever the installed logger filters. Tests use it
// to assert exact texts, levels and targets; at most one is attached at a time.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void record(const Record& record) = 0;
};
void attach_sink(Sink* sink);
void detach_sink(Sink* sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string_view message);

}  // namespace zelq_common::log

// Formats only when some logger or sink would take the record.
#define ZLOG_AT(level, target, ...)                                                             \
    do {                                                                                        \
        if (::zelq_common::log::enabled((level), (target)))                                     \
            ::zelq_common::log::write((level), (target), __FILE__, __LINE__,                    \
                                      ::fmt::format(__VA_ARGS__));                              \
    } while (false)

#define ZLOG_ERROR(target, ...) ZLOG_AT(::zelq_common::log::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG_AT(::zelq_common::log::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG_AT(::zelq_common::log::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG_AT(::zelq_common::log::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG_AT(::zelq_common::log::Level::Trace, target, __VA_ARGS__)
