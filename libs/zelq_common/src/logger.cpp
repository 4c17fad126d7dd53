/*
 * Filters log records by module, level and text, stamps the accepted ones with local time and
 * appends them to a file that rotates by size and by day. FileLogger::log does the filtering and
 * formatting on the calling thread, then queues the line for BackgroundWriter or, without a
 * running one, writes it directly. Both routes end in FileSink, whose mutex guards all rotation
 * state. init_log_in picks the filter specification, installs the logger for the whole process and
 * returns a handle. Destroying that handle drains the queue and ends the background thread, after
 * which callers write their own lines.
 */
#include "libs/zelq_common/src/logger.hpp"

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "libs/platform/files.hpp"
#include "libs/platform/process.hpp"

namespace zelq_common::logger {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

Error invalid_specification(std::string text) { return Error::invalid_input(std::move(text)); }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Written here because
// none of the libraries in use offers a plain validity check.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t point;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        // Checked before any continuation byte is read. The subtraction cannot wrap because the
        // loop keeps i below the size.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC.
            point = (point << 6) | (next & 0x3F);
        }
        // Indexed by sequence length, so the first two entries are never used. A smaller value
        // means an overlong form: C0 80 decodes to 0, below 0x80, and is refused.
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Compares the two enums by number, so LevelFilter has to number its levels as log::Level does,
// with Off below Error's 1. A filter at Info (3) then passes Warn (2) and stops Debug (4).
bool passes(log::Level level, LevelFilter filter) {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// One moment in local time, as the line format and the rotation need it.
struct LocalTime {
    std::tm tm{};
    long microseconds = 0;
};

LocalTime local_time(platform::SystemTime at) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the microseconds in 0 to 999999 even before the epoch:
    // -0.25 s becomes second -1 plus 750000.
    const auto seconds = floor<std::chrono::seconds>(at);
    LocalTime out;
    out.microseconds = static_cast<long>(duration_cast<microseconds>(at - seconds).count());
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    // Fills the caller's own struct, so logging threads do not share a result buffer. It also sets
    // tm_gmtoff, which format_line prints.
    localtime_r(&t, &out.tm);
    return out;
}

// "%Y-%m-%d_%H-%M-%S": the part of a rotated file's name that says when the file was begun.
std::string name_stamp(const std::tm& tm) {
    // Fixed widths with leading zeros make text order equal local clock order, which
    // remove_old_files relies on when sorting. is_stamp must accept exactly this layout.
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The first 20 characters, '[' and the time to the second, are read back by stamp_of_earlier_file
// in a later run, so the two must change together.
std::string format_line(const log::Record& record, const LocalTime& at) {
    const long offset = at.tm.tm_gmtoff;
    // The sign is printed separately, so the divisions work on a positive number: -12600 s gives
    // '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    const std::tm& tm = at.tm;
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, at.microseconds,
                       offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60, log::level_name(record.level),
                       record.file != nullptr ? record.file : "<unnamed>", record.file != nullptr ? record.line : 0,
                       record.message);
}

// What the rotation knows of the moment a file was begun.
struct FileBegin {
    // Raw tm values, used only to compare days; the stamp is kept ready for the file's later
    // rename.
    int year = 0;
    int day_of_year = 0;
    std::string stamp;
};

FileBegin file_begin(const LocalTime& at) { return {at.tm.tm_year, at.tm.tm_yday, name_stamp(at.tm)}; }

bool is_stamp(std::string_view text) {
    // Each 'd' stands for a digit and other characters for themselves. Only the layout is checked,
    // not whether the numbers form a real date.
    static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
}

// A rotated file of this base name: its stamp and the counter that made its name unique.
std::optional<std::pair<std::string, unsigned long>> parse_rotated_name(std::string_view name,
                                                                        std::string_view base_name) {
    const std::string prefix = fmt::format("{}_r", base_name);
    if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
    // The prefix ends in 'r', which ".log" does not contain, so the two cannot overlap and the
    // length cannot wrap below zero.
    std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    // This also excludes the file in use: "CURRENT" is shorter than 19 characters, so
    // remove_old_files never counts or deletes it.
    if (middle.size() < 19 || !is_stamp(middle.substr(0, 19))) return std::nullopt;
    std::string_view rest = middle.substr(19);
    unsigned long counter = 0;
    if (!rest.empty()) {
        // Accepts '_' and one to nine digits; nine digits fit even a 32-bit unsigned long. Without
        // a suffix the counter stays 0, which sorts before "_1".
        if (rest.size() < 2 || rest.size() > 10 || rest[0] != '_') return std::nullopt;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            counter = counter * 10 + static_cast<unsigned long>(c - '0');
        }
    }
    // The counter is returned as a number so that "_10" sorts after "_2", which it would not do as
    // text.
    return std::pair{std::string(middle.substr(0, 19)), counter};
}

}  // namespace

Result<LevelFilter> parse_level_filter(std::string_view text) {
    static constexpr std::pair<std::string_view, LevelFilter> kLevels[] = {
        {"off", LevelFilter::Off},     {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
    };
    std::string lower(text);
    // Folds ASCII letters only, so the result does not depend on the locale. The name must match
    // in full; surrounding blanks are not removed here.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& [name, level] : kLevels)
        if (lower == name) return level;
    return fail(Error::invalid_input(fmt::format("unknown level filter: {}", text)));
}

// Reads comma-separated items, then optionally '/' and a regular expression.
// "warn,zelq_common::config=debug/timeout" gives default level Warn, one module at Debug and the
// pattern "timeout". With no bare level the default stays unset, which LogFilter treats as Off.
Result<LogSpecification> parse_log_specification(std::string_view text) {
    LogSpecification spec;
    const auto slash = text.find('/');
    std::string_view items = text.substr(0, slash);
    if (slash != std::string_view::npos) {
        const std::string_view pattern = text.substr(slash + 1);
        if (pattern.find('/') != std::string_view::npos)
            return fail(invalid_specification(fmt::format("more than one '/' in log specification: {}", text)));
        // std::regex throws on bad syntax; turning that into an error result lets
        // choose_specification fall back instead of failing set-up.
        try {
            spec.text_filter = TextFilter{std::string(pattern), std::make_shared<const std::regex>(std::string(pattern))};
        } catch (const std::regex_error& e) {
            return fail(invalid_specification(fmt::format("invalid regular expression {}: {}", pattern, e.what())));
        }
    }
    while (true) {
        const auto comma = items.find(',');
        const std::string_view item = text::trim(items.substr(0, comma));
        // Empty items are skipped, so doubled or trailing commas are accepted.
        if (!item.empty()) {
            if (item.find_first_of(kWhiteSpace) != std::string_view::npos)
                return fail(invalid_specification(fmt::format("white space inside log specification item: {}", item)));
            const auto equals = item.find('=');
            if (equals == std::string_view::npos) {
                // A bare word is tried as a level first, and the last such level wins: "info,warn"
                // leaves Warn. Any other word names a module whose records all pass.
                if (auto level = parse_level_filter(item)) {
                    spec.default_level = *level;
                } else {
                    spec.modules.push_back({std::string(item), LevelFilter::Trace});
                }
            } else {
                if (item.find('=', equals + 1) != std::string_view::npos)
                    return fail(invalid_specification(fmt::format("more than one '=' in log specification item: {}", item)));
                auto level = parse_level_filter(item.substr(equals + 1));
                if (!level) return fail(std::move(level.error()));
                spec.modules.push_back({std::string(item.substr(0, equals)), *level});
            }
        }
        // Tested after the item is handled, so the last item is not lost and npos is never used as
        // an offset.
        if (comma == std::string_view::npos) break;
        items.remove_prefix(comma + 1);
    }
    return spec;
}

// An unset, non-UTF-8 or unparsable value is dropped as a whole in favour of the built-in
// specification; no part of a bad value is applied.
LogSpecification choose_specification(const char* environment_value) {
    if (environment_value != nullptr && valid_utf8(environment_value)) {
        if (auto spec = parse_log_specification(environment_value)) return std::move(*spec);
    }
    // Dereferenced without a check, so any change to the built-in text must still parse.
    return *parse_log_specification(kBuiltinSpecification);
}

LogFilter::LogFilter(const LogSpecification& specification)
    : default_level_(specification.default_level.value_or(LevelFilter::Off)) {
    for (const auto& item : specification.modules) {
        auto same = std::find_if(modules_.begin(), modules_.end(),
                                 [&](const ModuleFilter& m) { return m.module == item.module; });
        if (same != modules_.end()) {
            same->level = item.level;  // a later item for the same module wins
        } else {
            modules_.push_back(item);
        }
    }
    // Longest names come first so that the first prefix match in enabled() is the most specific
    // one: "zelq_common::config" is tried before "zelq_common". The order among equal lengths does
    // not matter, as two different names of one length cannot both begin a target.
    std::stable_sort(modules_.begin(), modules_.end(),
                     [](const ModuleFilter& a, const ModuleFilter& b) { return a.module.size() > b.module.size(); });
    if (specification.text_filter) text_filter_ = specification.text_filter->regex;
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
    // Plain text prefixes, not whole path parts: "zelq" also covers "zelq_common". The first match
    // decides, even when it is stricter than the default.
    for (const auto& item : modules_)
        if (target.starts_with(item.module)) return passes(level, item.level);
    return passes(level, default_level_);
}

bool LogFilter::matches(std::string_view message) const {
    // A search, so the pattern may match anywhere in the message unless it is anchored.
    return text_filter_ == nullptr || std::regex_search(message.begin(), message.end(), *text_filter_);
}

// The current log file and its rotation. Not thread-safe: the owner serialises every call.
class RotatingFile {
public:
    // Touches no file; directory and file are created by the first write, so a logger that never
    // writes leaves nothing behind.
    explicit RotatingFile(const FileLogOptions& options)
        : directory_(options.directory),
          base_name_(options.base_name),
          rotate_size_(options.rotate_size),
          keep_rotated_(options.keep_rotated) {}
    ~RotatingFile() { close(); }
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    std::filesystem::path current_path() const { return directory_ / fmt::format("{}_rCURRENT.log", base_name_); }

    void write(std::string_view line, const LocalTime& at) {
        // No file is open before the first write or after a failed open. Each later write then
        // repeats the whole opening sequence, and the line is dropped if that fails.
        if (fd_ < 0) {
            if (!open_first(at)) return;
        } else if (size_ >= rotate_size_ || begun_on_earlier_day(at)) {
            rotate(at);
            if (fd_ < 0) return;
        }
        if (auto written = platform::write_all(fd_, line); !written) {
            report(fmt::format("Failed to write log file {}: {}", current_path().string(),
                               std::strerror(written.error().err)));
            return;
        }
        size_ += line.size();
        // Only a completed write re-arms report(), so a lasting failure prints one message rather
        // than one per line.
        failing_ = false;
    }

private:
    bool begun_on_earlier_day(const LocalTime& at) const {
        // The year is compared first, so day 0 of a new year counts as later than day 364 of the
        // old one. A clock set back, or a slightly older record, does not rotate.
        return std::tie(begun_.year, begun_.day_of_year) < std::tie(at.tm.tm_year, at.tm.tm_yday);
    }

    // The first file of this process: a current file left by an earlier run is rotated first.
    bool open_first(const LocalTime& at) {
        std::error_code error;
        std::filesystem::create_directories(directory_, error);
        if (error) {
            report(fmt::format("Failed to create log directory {}: {}", directory_.string(), error.message()));
            return false;
        }
        struct stat st{};
        // lstat does not follow links, so even a dangling link under the current name is moved
        // aside before a new file is opened.
        if (::lstat(current_path().c_str(), &st) == 0) {
            move_to_rotated(stamp_of_earlier_file(st));
            remove_old_files();
        }
        return open_current(at);
    }

    void rotate(const LocalTime& at) {
        close();
        // Must come before open_current, which replaces begun_ with the new file's start. Removal
        // follows the move so that the file just rotated counts toward the limit.
        move_to_rotated(begun_.stamp);
        remove_old_files();
        open_current(at);
    }

    bool open_current(const LocalTime& at) {
        const auto path = current_path();
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            report(fmt::format("Failed to open log file {}: {}", path.string(), std::strerror(errno)));
            return false;
        }
        struct stat st{};
        // Normally a new, empty file, but if the rename failed the old one is reopened for
        // appending. Starting from its real size makes the next write try the rotation again if it
        // is still over the limit.
        size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        begun_ = file_begin(at);
        return true;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close() harmless and tells write() that a file must be opened.
        fd_ = -1;
    }

    // An earlier run's file began with its first record, whose line starts with its local time;
    // a file without one counts as begun when it was last written.
    std::string stamp_of_earlier_file(const struct stat& st) const {
        // Room for '[' and the 19 characters of date and time that begin each line; a shorter file
        // falls through to its modification time.
        char head[20] = {};
        const int fd = ::open(current_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            const ssize_t n = ::read(fd, head, sizeof head);
            ::close(fd);
            if (n == static_cast<ssize_t>(sizeof head) && head[0] == '[') {
                std::string stamp(head + 1, 19);
                // Index 10 here is head[11], and so on, because '[' was dropped. The separators
                // are overwritten to fit is_stamp, while the originals are still checked in head
                // so that other text is not taken for a time.
                stamp[10] = '_';
                stamp[13] = '-';
                stamp[16] = '-';
                if (is_stamp(stamp) && head[11] == ' ' && head[14] == ':' && head[17] == ':') return stamp;
            }
        }
        return file_begin(local_time(platform::SystemTime(std::chrono::seconds(st.st_mtim.tv_sec)))).stamp;
    }

    void move_to_rotated(const std::string& stamp) {
        std::filesystem::path target = directory_ / fmt::format("{}_r{}.log", base_name_, stamp);
        std::error_code error;
        // rename() would replace an existing file, so a taken name gets "_1", "_2" and so on.
        // symlink_status makes a dangling link count as taken too.
        for (unsigned long n = 1; std::filesystem::exists(std::filesystem::symlink_status(target, error)); ++n)
            target = directory_ / fmt::format("{}_r{}_{}.log", base_name_, stamp, n);
        std::filesystem::rename(current_path(), target, error);
        if (error)
            report(fmt::format("Failed to rotate log file {} to {}: {}", current_path().string(), target.string(),
                               error.message()));
    }

    // Keeps the newest `keep_rotated_` rotated files of this base name.
    void remove_old_files() {
        std::vector<std::tuple<std::string, unsigned long, std::filesystem::path>> rotated;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
            if (!entry.is_regular_file(error)) continue;
            if (auto key = parse_rotated_name(entry.path().filename().string(), base_name_))
                rotated.emplace_back(std::move(key->first), key->second, entry.path());
        }
        // Also protects the unsigned subtraction below from wrapping.
        if (rotated.size() <= keep_rotated_) return;
        // Sorts oldest first, by stamp and then counter. With five files and two to keep, the
        // excess is 3 and entries 0 to 2 are removed.
        std::sort(rotated.begin(), rotated.end());
        const std::size_t excess = rotated.size() - keep_rotated_;
        for (std::size_t i = 0; i < excess; ++i) std::filesystem::remove(std::get<2>(rotated[i]), error);
    }

    // Problems with the file go to standard error, once until writing works again.
    void report(const std::string& text) {
        if (failing_) return;
        failing_ = true;
        std::fprintf(stderr, "%s\n", text.c_str());
    }

    const std::filesystem::path directory_;
    const std::string base_name_;
    const std::uint64_t rotate_size_;
    const std::size_t keep_rotated_;
    int fd_ = -1;
    // Bytes in the open file, including any that were there when it was opened.
    std::uint64_t size_ = 0;
    FileBegin begun_;
    bool failing_ = false;
};

// The rotating file behind the logger's own lock: every write, from any thread, goes through it.
class FileSink {
public:
    explicit FileSink(const FileLogOptions& options) : file_(options) {}
    void write(std::string_view line, const LocalTime& at) {
        // Held across rotation as well as the write, so no thread can use a descriptor that
        // another is closing.
        std::lock_guard guard(lock_);
        file_.write(line, at);
    }
    // Takes no lock because it reads only members that are constant after construction.
    std::filesystem::path current_path() const { return file_.current_path(); }

private:
    std::mutex lock_;
    RotatingFile file_;
};

// Hands lines to a thread of its own, which writes them in order. Once stopped, it has
// written everything it was given and takes nothing more.
class BackgroundWriter {
public:
    struct Line {
        std::string text;
        // When the record was logged, not when it is written, so a delayed line still rotates by
        // its own day.
        LocalTime at;
    };

    explicit BackgroundWriter(FileSink& sink) : sink_(sink), thread_([this] { run(); }) {}
    ~BackgroundWriter() { stop(); }

    // False when the writer has stopped; the caller writes the line itself then.
    bool push(std::string& text, const LocalTime& at) {
        std::lock_guard guard(lock_);
        // Tested before the text is moved, so a refused line is still intact for the caller.
        if (!running_) return false;
        queue_.push_back({std::move(text), at});
        wake_.notify_one();
        return true;
    }

    void flush() {
        std::unique_lock guard(lock_);
        // busy_ is needed because run() empties the queue before it writes the batch. Lines pushed
        // meanwhile prolong the wait. The lines have then been passed to write(), with no sync to
        // disk.
        idle_.wait(guard, [&] { return !running_ || (queue_.empty() && !busy_); });
    }

    void stop() {
        // A second caller waits here until the first has joined, then finds nothing to join. This
        // cannot be lock_, which run() needs in order to finish while join() waits.
        std::lock_guard stop_guard(stop_lock_);
        if (!thread_.joinable()) return;
        {
            // Setting the flag under lock_ keeps the wake-up from falling between run()'s test and
            // its wait, where it would be lost.
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return !queue_.empty() || stopping_; });
            // Reached with an empty queue only when stopping, so lines queued before the stop are
            // written first.
            if (queue_.empty()) {
                // Set under the lock that push() takes, so no line is queued after the last drain.
                running_ = false;
                idle_.notify_all();
                return;
            }
            std::deque<Line> batch;
            // Takes all waiting lines at once, so file writes happen without lock_ and push() is
            // not held up by the disk.
            batch.swap(queue_);
            busy_ = true;
            guard.unlock();
            for (const auto& line : batch) sink_.write(line.text, line.at);
            guard.lock();
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    FileSink& sink_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Line> queue_;
    bool running_ = true;
    bool stopping_ = false;
    bool busy_ = false;
    std::mutex stop_lock_;
    // Declared last so that the locks, conditions and flags are initialised before run() starts
    // using them.
    std::thread thread_;
};

// A null clock option selects the real clock. The sink is created before the writer, which keeps a
// reference to it and may start its thread at once.
FileLogger::FileLogger(LogSpecification specification, FileLogOptions options)
    : filter_(specification),
      clock_(options.clock != nullptr ? options.clock : &platform::real_clock()),
      sink_(std::make_unique<FileSink>(options)) {
    if (options.asynchronous) writer_ = std::make_unique<BackgroundWriter>(*sink_);
}

// Joins the thread before any member is destroyed, so it cannot write to a sink that is gone.
FileLogger::~FileLogger() { stop_background_writer(); }

bool FileLogger::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

void FileLogger::log(const log::Record& record) {
    // The text filter can only be applied here, since enabled() has no message; a record may
    // therefore pass enabled() and still be dropped.
    if (!filter_.enabled(record.level, record.target) || !filter_.matches(record.message)) return;
    const auto at = local_time(clock_->system_now());
    std::string line = format_line(record, at);
    // push() takes the text only when it returns true, so after a stop the same line goes to the
    // sink from this thread.
    if (writer_ != nullptr && writer_->push(line, at)) return;
    sink_->write(line, at);
}

void FileLogger::flush() {
    // Without a writer there is nothing to wait for, as log() has already written each line.
    if (writer_ != nullptr) writer_->flush();
}

void FileLogger::stop_background_writer() {
    if (writer_ != nullptr) writer_->stop();
}

std::filesystem::path FileLogger::current_path() const { return sink_->current_path(); }

LoggerHandle::~LoggerHandle() {
    // The process-wide owner in log.cpp is never destroyed, so an installed logger's destructor
    // does not run at exit. Queued lines depend on this call, and the handle should live as long
    // as background writing is wanted.
    if (logger_ != nullptr) logger_->stop_background_writer();
}

std::filesystem::path log_directory_for(const std::filesystem::path& log_path, std::string_view app_name) {
    // Joining an empty name would add a trailing separator to the path.
    if (app_name.empty()) return log_path;
    return log_path / std::filesystem::path(app_name);
}

namespace {

// The running program's file name without its extension, else the name given at set-up.
std::string program_base_name(std::string_view app_name) {
    if (auto exe = platform::current_executable_path()) {
        auto stem = exe->stem().string();
        if (!stem.empty()) return stem;
    }
    return std::filesystem::path(app_name).stem().string();
}

}  // namespace

std::optional<LoggerHandle> init_log_in(const std::filesystem::path& log_path, bool asynchronous,
                                        std::string_view app_name) {
    static std::atomic_flag started;
    // Set before anything can fail, so a failed attempt also uses up the one set-up, and of
    // several concurrent calls only one goes on.
    if (started.test_and_set()) return std::nullopt;
    try {
        FileLogOptions options;
        options.directory = log_directory_for(log_path, app_name);
        options.base_name = program_base_name(app_name);
        options.asynchronous = asynchronous;
        if (options.base_name.empty()) return std::nullopt;
        auto logger = std::make_shared<FileLogger>(choose_specification(std::getenv(kSpecificationVariable)),
                                                   std::move(options));
        // Passes a shared copy, so the process and the handle both own the logger. If another is
        // already installed, this one is destroyed on return, which also ends its writer thread.
        if (!log::set_logger(logger)) return std::nullopt;
        return LoggerHandle(std::move(logger));
    } catch (const std::exception&) {
        // A logger that cannot be built (no thread for the writer, no memory) means no logger.
        return std::nullopt;
    }
}

std::optional<LoggerHandle> init_log(bool asynchronous, std::string_view app_name) {
    return init_log_in(config::log_path(), asynchronous, app_name);
}

}  // namespace zelq_common::logger
