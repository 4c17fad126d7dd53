#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/log.hpp"

namespace zelq_common::logger {

// How much of a module's logging is written; a record passes when its level is at most this.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "off", "error", "warn", "info", "debug" or "trace" in any case.
Result<LevelFilter> parse_level_filter(std::string_view text);

struct ModuleFilter {
    std::string module;
    LevelFilter level;
    bool operator==(const ModuleFilter&) const = default;
};

// A regular expression that a record's message must match to be written.
struct TextFilter {
    std::string source;
    std::shared_ptr<const std::regex> regex;
};

// A parsed log specification: "default-level,module=level,module/regex".
struct LogSpecification {
    std::optional<LevelFilter> default_level;  // none: records no module item covers are dropped
    std::vector<ModuleFilter> modules;         // in the order given
    std::optional<TextFilter> text_filter;
};

// Fails on the first invalid item; callers drop the whole text then.
Result<LogSpecification> parse_log_specification(std::string_view text);

// The built-in specification: debug, with the chatty network libraries held back.
inline constexpr std::string_view kBuiltinSpecification =
    "debug,curl=warn,curl::connection=warn,openssl=warn,webrtc::sctp=warn,webrtc=warn,"
    "webrtc::ice::agent=error,webrtc::peer_connection=error";

// The environment variable that overrides the built-in specification.
inline constexpr const char* kSpecificationVariable = "ZELQ_LOG";

// The environment's specification when it is set, valid UTF-8 and free of invalid items;
// otherwise the built-in one.
LogSpecification choose_specification(const char* environment_value);

// Decides which records are written: the longest module item that is a prefix of the record's
// target gives the level, else the default level.
class LogFilter {
public:
    explicit LogFilter(const LogSpecification& specification);
    bool enabled(log::Level level, std::string_view target) const;
    bool matches(std::string_view message) const;

private:
    LevelFilter default_level_;
    std::vector<ModuleFilter> modules_;  // longest module first, one item per module
    std::shared_ptr<const std::regex> text_filter_;
};

inline constexpr std::uint64_t kRotateSize = 16 * 1024 * 1024;
inline constexpr std::size_t kKeepRotated = 90;

struct FileLogOptions {
    std::filesystem::path directory;
    std::string base_name;  // the current file is <base_name>_rCURRENT.log
    std::uint64_t rotate_size = kRotateSize;
    std::size_t keep_rotated = kKeepRotated;
    bool asynchronous = false;
    const platform::Clock* clock = nullptr;  // the real clock when null
};

class FileSink;
class BackgroundWriter;

// The file logger: a filter, a lazily opened rotating file and, with asynchronous writing, a
// background writer thread.
class FileLogger final : public log::Logger {
public:
    FileLogger(LogSpecification specification, FileLogOptions options);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override;
    void log(const log::Record& record) override;
    // Returns once every record handed to the background writer is in the file.
    void flush() override;
    // Flushes and ends the background writer; later records are written on the logging thread.
    void stop_background_writer();

    std::filesystem::path current_path() const;

private:
    LogFilter filter_;
    const platform::Clock* clock_;
    std::unique_ptr<FileSink> sink_;
    std::unique_ptr<BackgroundWriter> writer_;  // with asynchronous writing only
};

// Returned by the set-up: releasing it flushes the logger and ends its background writer. The
// installed logger keeps writing, rotating and cleaning up afterwards.
class LoggerHandle {
public:
    explicit LoggerHandle(std::shared_ptr<FileLogger> logger) : logger_(std::move(logger)) {}
    LoggerHandle(LoggerHandle&& other) noexcept = default;
    LoggerHandle& operator=(LoggerHandle&&) = delete;
    ~LoggerHandle();

    FileLogger& logger() const { return *logger_; }

private:
    std::shared_ptr<FileLogger> logger_;
};

// `log_path` with the application name as one more component (an absolute name replaces it).
std::filesystem::path log_directory_for(const std::filesystem::path& log_path, std::string_view app_name);

// Starts the process-wide file logger in `log_path` (joined with the application name). Runs
// at most once per process; a later call, or a logger that cannot be built or installed, gives
// no handle and no message.
std::optional<LoggerHandle> init_log_in(const std::filesystem::path& log_path, bool asynchronous,
                                        std::string_view app_name);

// The same in the product's log directory (config::log_path).
std::optional<LoggerHandle> init_log(bool asynchronous, std::string_view app_name);

}  // namespace zelq_common::logger
