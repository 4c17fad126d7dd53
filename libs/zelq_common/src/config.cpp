/*
 * Holds the process's settings, identity and credentials and keeps them in three TOML files, told
 * apart by the suffixes "", "2" and "_local". A record is loaded at its first use into a
 * process-wide locked cell; setters change it under the cell's write lock and rewrite the whole
 * file before letting go. Options are looked up in the overrides, then the stored values, then the
 * defaults. The id, passwords, PIN and trusted-device list are sealed before they are stored, and
 * opened copies live in memory. Code that needs several locks takes them in the order CONFIG,
 * CONFIG2, trusted-device cache.
 */
#include "libs/zelq_common/src/config.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "libs/platform/detached_thread.hpp"
#include "libs/platform/files.hpp"
#include "libs/platform/host_name.hpp"
#include "libs/platform/network_interfaces.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/process.hpp"
#include "libs/platform/users.hpp"
#include "libs/zelq_common/src/config/permanent_password.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/json/mapping.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace zelq_common::config {

namespace ps = password_security;
namespace pp = permanent_password;

namespace {

// Sealing limits in characters.
constexpr std::size_t kSealLimit = 128;

// The built-in default rendezvous server, a build setting.
#ifndef QV_RENDEZVOUS_SERVER
#define QV_RENDEZVOUS_SERVER ""
#endif

}  // namespace

// ---------------------------------------------------------------------------------------
// Process-wide state

std::optional<std::string> SettingsMap::lookup(std::string_view key) const {
    // The value is copied inside the callback, so no reference into the map outlives the read.
    return read([&](const StringMap& map) -> std::optional<std::string> {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

bool SettingsMap::contains(std::string_view key) const {
    return read([&](const StringMap& map) { return map.find(key) != map.end(); });
}

void SettingsMap::insert(std::string key, std::string value) {
    write([&](StringMap& map) { map.insert_or_assign(std::move(key), std::move(value)); });
}

namespace detail {

// Each cell is created on first use and never destroyed.
#define QV_SETTINGS_CELL(name, ...)                         \
    SettingsMap& name() {                                   \
        static auto* cell = new SettingsMap(__VA_ARGS__);   \
        return *cell;                                       \
    }
// Overrides and Defaults are two of the three parts that publish_option_part merges into the view
// get_option reads; the part given here says which one a write to the map replaces.
QV_SETTINGS_CELL(override_settings, OptionPart::Overrides)
QV_SETTINGS_CELL(default_settings, OptionPart::Defaults)
QV_SETTINGS_CELL(override_local_settings)
QV_SETTINGS_CELL(default_local_settings)
QV_SETTINGS_CELL(override_display_settings)
QV_SETTINGS_CELL(default_display_settings)
QV_SETTINGS_CELL(locked_settings)
QV_SETTINGS_CELL(preset_password_settings)
#undef QV_SETTINGS_CELL

constexpr std::string_view kBuiltInOrg = "com.tovelin";
constexpr std::string_view kBuiltInAppName = "Quorvane";

// Both this value and the application name go into the configuration directory's name. Changing
// either one moves where later loads and stores look, while records already loaded stay in their
// cells.
RwCell<std::string>& org() {
    static auto* cell = new RwCell<std::string>(std::string(kBuiltInOrg));
    return *cell;
}

RwCell<std::string>& app_name() {
    static auto* cell = new RwCell<std::string>(std::string(kBuiltInAppName));
    return *cell;
}

RwCell<std::string>& forced_rendezvous_server() {
    static auto* cell = new RwCell<std::string>();
    return *cell;
}

RwCell<std::string>& default_rendezvous_server() {
    static auto* cell = new RwCell<std::string>(std::string(QV_RENDEZVOUS_SERVER));
    return *cell;
}

namespace {

// A record cell, created by loading at its first use. start_afresh retires it, so that the
// next use loads the record again; a retired cell is kept, never freed: a thread may still
// hold it.
template <class Cell>
struct RecordSlot {
    // Null before the first use and again after retire(), which makes record_cell load the record
    // anew.
    std::atomic<Cell*> cell{nullptr};
    std::mutex creating;
    std::vector<Cell*> retired;

    void retire() {
        std::lock_guard guard(creating);
        if (auto* current = cell.exchange(nullptr, std::memory_order_acq_rel)) retired.push_back(current);
    }
};

// Returns the slot's cell, loading it once. The first check is the path without a lock; the
// second, under `creating`, keeps two threads from both loading. Since `load` runs with `creating`
// held, neither it nor anything it calls may ask for the same record's cell, or the thread would
// wait for itself. That is why init_config and the stores it causes work on the file and not on
// CONFIG.
template <class Cell, class Load>
Cell& record_cell(RecordSlot<Cell>& slot, Load load) {
    if (auto* cell = slot.cell.load(std::memory_order_acquire)) return *cell;
    std::lock_guard guard(slot.creating);
    if (auto* cell = slot.cell.load(std::memory_order_acquire)) return *cell;
    auto* cell = new Cell(load());
    // Pairs with the acquire loads above: a thread that sees the pointer also sees the finished
    // cell.
    slot.cell.store(cell, std::memory_order_release);
    return *cell;
}

RecordSlot<RwCell<Config>>& config_slot() {
    static auto* slot = new RecordSlot<RwCell<Config>>();
    return *slot;
}

RecordSlot<Config2Cell>& config2_slot() {
    static auto* slot = new RecordSlot<Config2Cell>();
    return *slot;
}

RecordSlot<RwCell<LocalConfig>>& local_config_slot() {
    static auto* slot = new RecordSlot<RwCell<LocalConfig>>();
    return *slot;
}

}  // namespace

RwCell<Config>& config_cell() { return record_cell(config_slot(), init_config); }

Config2Cell& config2_cell() { return record_cell(config2_slot(), init_config2); }

RwCell<LocalConfig>& local_config_cell() { return record_cell(local_config_slot(), LocalConfig::load); }

}  // namespace detail

namespace {

// The key pair in use, kept apart from CONFIG because it is asked for while a thread may already
// hold the CONFIG lock. It is filled from the file or by generating a pair, and set_config drops
// it when a different pair is installed.
struct KeyPairCache {
    std::mutex lock;
    std::optional<KeyPair> value;
};

KeyPairCache& key_pair_cache() {
    static auto* cache = new KeyPairCache();
    return *cache;
}

// TRUSTED_DEVICES_CACHE: the list and whether it is loaded. Once loaded it is the list's
// authority. Taken after CONFIG2 where both are held.
struct TrustedDevicesCache {
    std::vector<TrustedDevice> devices;
    // While false, get_trusted_devices opens the sealed field again. An empty list with this set
    // is a full answer.
    bool loaded = false;
};

RwCell<TrustedDevicesCache>& trusted_devices_cache() {
    static auto* cell = new RwCell<TrustedDevicesCache>();
    return *cell;
}

struct ServerLatency {
    std::mutex lock;
    // The last latency reported per server. Values below 1 are never picked as the best server,
    // yet they count in get_online_state.
    std::map<std::string, std::int64_t> table;
};

ServerLatency& server_latency() {
    static auto* cell = new ServerLatency();
    return *cell;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Configuration files

std::string ConfigFileError::display() const {
    // Only the directory error shows its detail here; debug() includes the detail for every kind.
    switch (kind_) {
        case Kind::BadTomlData: return "Bad TOML data";
        case Kind::DirectoryCreationFailed: return "Failed to create directory";
        case Kind::GeneralLoadError: return "Failed to load configuration file";
        case Kind::BadConfigDirectory: return "Bad configuration directory: " + detail_;
        case Kind::SerializeTomlError: return "Failed to serialize configuration data into TOML";
        case Kind::WriteConfigurationFileError: return "Failed to write configuration file";
        case Kind::ReadConfigurationFileError: return "Failed to read configuration file";
        case Kind::OpenConfigurationFileError: return "Failed to open configuration file";
        case Kind::SetPermissionsFileError: return "Failed to set configuration file permissions";
    }
    return "Failed to load configuration file";
}

std::string ConfigFileError::debug() const {
    // Indexed by the enumerator's value, so the names must stay in the order in which Kind
    // declares them.
    static constexpr std::string_view kNames[] = {
        "BadTomlData",         "DirectoryCreationFailed",     "GeneralLoadError",
        "BadConfigDirectory",  "SerializeTomlError",          "WriteConfigurationFileError",
        "ReadConfigurationFileError", "OpenConfigurationFileError", "SetPermissionsFileError",
    };
    return fmt::format("{}({:?})", kNames[static_cast<std::size_t>(kind_)], detail_);
}

namespace {

// The number is kept beside the text so that load_document can recognise ENOENT.
ConfigFileError os_error(ConfigFileError::Kind kind, int err) {
    return ConfigFileError(kind, std::strerror(err), err);
}

// Path joining with the usual rules: an absolute name replaces the base, otherwise one "/"
// separates them unless the base is empty or already ends with one.
std::string join(std::string_view base, std::string_view name) {
    if (name.starts_with('/')) return std::string(name);
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// The parent directory of a path; none for an empty path or a root.
std::optional<std::string> parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    // A bare name has the empty string as its parent, not none, and create_dir_all accepts an
    // empty path as existing. So "a/b/" gives "a", "a" gives "" and "/a" gives "/".
    if (slash == std::string_view::npos) return std::string();
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

std::string dir_name_part(std::string value) {
    std::replace(value.begin(), value.end(), ' ', '-');
    return value;
}

// Creates a directory and its missing ancestors (mode 0777 before the umask).
bool create_dir_all(const std::string& path, int& err) {
    if (path.empty()) return true;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        err = ENOTDIR;
        return false;
    }
    // The recursion goes up until it meets an existing directory, an empty path or the root, then
    // creates the missing levels on the way back down.
    if (auto parent = parent_of(path); parent && !create_dir_all(*parent, err)) return false;
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // Another process may have made the directory between the stat and the mkdir. That is a
    // success as long as a directory is what stands there.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    err = errno;
    return false;
}

// A process-unique number per thread, in the order threads first ask.
std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t mine = next.fetch_add(1);
    return mine;
}

// The file name of a path and the text before it.
std::pair<std::string_view, std::string_view> split_name(std::string_view path) {
    // The slash stays with the directory part: "/d/app.toml" splits into "/d/" and "app.toml", and
    // putting the two together restores the path.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A name's stem when it has an extension (a "." that is not its first character).
std::string_view stem_of(std::string_view name) {
    // Only the last extension goes, so "a.b.toml" becomes "a.b", while ".toml" is kept whole.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Closes its descriptor exactly once, at destruction or earlier through close(). A negative value
// is allowed and means that nothing is open, so the result of a failed open can be put in
// directly.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result.
    int close() {
        // The member is reset whatever the result is, since the number may soon belong to another
        // open file and the destructor must not close that one.
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Removes the temporary file unless the rename took it.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // Called after the rename, when the temporary name no longer belongs to this object and must
    // not be unlinked.
    void release() { path_.clear(); }

private:
    std::string path_;
};

// The most a record file may hold; a larger one is not a configuration.
constexpr std::size_t kMaxRecordFile = 64 * 1024 * 1024;

// The whole file, in a buffer that wipes itself (the file holds the key pair). Opened without
// blocking and only read when it is a regular file: a FIFO at a record's path would block the
// caller for good, and a device may never end.
Result<SecretText> read_file(const std::string& path, std::optional<ConfigFileError>& error) {
    using Kind = ConfigFileError::Kind;
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) {
        // An open failure gets a kind of its own, different from later read failures:
        // load_document takes this kind together with ENOENT as "no file yet".
        error = os_error(Kind::GeneralLoadError, errno);
        return fail(Error::other("open"));
    }
    FileDescriptor fd(raw);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        error = os_error(Kind::ReadConfigurationFileError, errno);
        return fail(Error::other("read"));
    }
    if (!S_ISREG(st.st_mode)) {
        error = ConfigFileError(Kind::ReadConfigurationFileError, "not a regular file", EINVAL);
        return fail(Error::other("read"));
    }
    // Only a hint for the buffer and an early refusal. The file can change after fstat, so the
    // loop below finds the real end by itself.
    const auto expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    if (expected > kMaxRecordFile) {
        error = ConfigFileError(Kind::ReadConfigurationFileError, "larger than 64 MiB", EFBIG);
        return fail(Error::other("read"));
    }
    SecretText text;
    // One byte more than the file holds, so that its end shows without the buffer growing.
    text.reserve(expected + 1);
    for (;;) {
        // With 100 bytes expected, the first read asks for 101. Once 100 have arrived, one more
        // byte is asked for, and a read of 0 shows the end. If the file has grown and 101 bytes
        // are in, reading goes on in steps of 4096.
        const std::size_t room = expected >= text.size() ? expected - text.size() + 1 : 4096;
        // Capped at one byte over the limit, so that a file of exactly the limit is accepted while
        // a longer one is noticed without being read in full.
        const std::size_t want = std::min(room, kMaxRecordFile + 1 - text.size());
        if (want == 0) break;
        const ssize_t n = ::read(fd.get(), text.spare(want), want);
        if (n > 0) {
            text.commit(static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = os_error(Kind::ReadConfigurationFileError, errno);
            return fail(Error::other("read"));
        }
    }
    if (text.size() > kMaxRecordFile) {
        error = ConfigFileError(Kind::ReadConfigurationFileError, "larger than 64 MiB", EFBIG);
        return fail(Error::other("read"));
    }
    if (!text::is_valid_utf8(text.view())) {
        error = ConfigFileError(Kind::ReadConfigurationFileError, "stream did not contain valid UTF-8", EILSEQ);
        return fail(Error::other("read"));
    }
    return text;
}

// The writer's process id when `name` is a temporary name that atomic_write gives a file with
// this stem: the stem, ".", the process id, "_ThreadId(", a number, ")_" and the time.
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view stem) {
    // The character after the stem must be the dot. For the stem "App", "App.4711_ThreadId(2)_99"
    // yields 4711, but "App2.4711_ThreadId(2)_99" is refused because a "2" follows. Cleaning up
    // for one record therefore leaves the temporary files of the others alone.
    if (!name.starts_with(stem) || name.size() == stem.size() || name[stem.size()] != '.') return std::nullopt;
    std::string_view rest = name.substr(stem.size() + 1);
    // Takes the leading run of digits off `rest`; an empty run means that there was none, which
    // the check below refuses for all three numbers.
    auto digits = [&rest]() {
        const auto end = std::min(rest.find_first_not_of("0123456789"), rest.size());
        const auto run = rest.substr(0, end);
        rest.remove_prefix(end);
        return run;
    };
    auto literal = [&rest](std::string_view text) {
        if (!rest.starts_with(text)) return false;
        rest.remove_prefix(text.size());
        return true;
    };
    const auto pid_text = digits();
    if (pid_text.empty() || !literal("_ThreadId(") || digits().empty() || !literal(")_") || digits().empty() ||
        !rest.empty())
        return std::nullopt;
    // A run of digits too long for 64 bits, a zero or a number beyond pid_t cannot be the id of a
    // writing process, so such a name is not treated as a temporary one.
    std::uint64_t pid = 0;
    const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (parsed.ec != std::errc() || pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Removes what interrupted stores of `target` left behind: regular files under its own
// temporary names whose writing process no longer runs. A live writer's file is its own.
void remove_stale_temporaries(const std::string& target) {
    const auto [dir, name] = split_name(target);
    const auto stem = stem_of(name);
    if (dir.empty() || stem.empty()) return;
    const std::string directory(dir);
    // Listing, checking and unlinking all go through this one descriptor, so they act on the same
    // directory even if its path is renamed meanwhile.
    const FileDescriptor dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return;
    const auto names = platform::list_directory(dir_fd.get());
    if (!names) return;
    for (const auto& name : *names) {
        const auto writer = temporary_writer(name, stem);
        // The running process counts as alive too, so temporary files of its other threads are
        // left alone. If a dead writer's id has been given to a new process, the leftover stays
        // until a call after that process has ended.
        if (!writer || platform::process_exists(*writer)) continue;
        struct stat st{};
        // Links are not followed here, so a symbolic link under such a name is no regular file and
        // is skipped.
        if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0)
            ZLOG_INFO(kLogTarget, "Removed temporary file of an interrupted store: {}", directory + name);
    }
}

void log_load_error(const std::string& path, const ConfigFileError& error) {
    ZLOG_ERROR(kLogTarget, "Failed to load config '{}': {}", path, error.display());
}

}  // namespace

std::optional<std::string> home_dir() {
    // A configured home has the last word even when empty: then there is no home, and neither HOME
    // nor the user database is asked.
    if (auto configured = platform::paths().home) {
        if (configured->empty()) return std::nullopt;
        return configured;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    if (auto entry = platform::user_by_uid(platform::real_uid()); entry && !entry->home.empty()) return entry->home;
    return std::nullopt;
}

// Builds the path from the home directory, the organisation and the application name. With home
// "/h", organisation "com.x" and name "My App", the directory is
// "/h/Library/Preferences/com.x.My-App". Without a home the result is empty, which store_document
// later reports as a bad directory.
std::string config_dir(std::string_view name) {
    const auto home = home_dir();
    if (!home) return {};
    std::string dir_name;
    for (auto part : {dir_name_part(ORG->get()), dir_name_part(APP_NAME->get())}) {
        // An empty part is left out together with its dot, so the directory name never starts or
        // ends with a separator added here.
        if (part.empty()) continue;
        if (!dir_name.empty()) dir_name += '.';
        dir_name += part;
    }
    std::string path = join(join(*home, "Library/Application Support"), dir_name);
    if (dir_name.empty() && path.back() != '/') path += '/';
    if (text::is_valid_utf8(path)) path = text::replace_all(path, "Application Support", "Preferences");
    // An empty name asks for the directory itself, which is given with a trailing slash.
    if (name.empty()) return path.back() == '/' ? path : path + '/';
    return join(path, name);
}

std::string set_toml_extension(std::string_view path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    // A path that names no file ("", "/", "." or "..") is returned unchanged. Otherwise the
    // extension is appended and never replaces one, so a name "my.app" becomes "my.app.toml" and
    // keeps its own dot.
    const auto name = split_name(trimmed).second;
    if (name.empty() || name == "." || name == ".." || trimmed == "/") return std::string(path);
    return std::string(trimmed) + ".toml";
}

// The suffix joins the application name before the extension is added: for a name "App" the three
// records are "App.toml", "App2.toml" and "App_local.toml" in one directory.
std::string file_path(std::string_view suffix) {
    return set_toml_extension(config_dir(APP_NAME->get() + std::string(suffix)));
}

// Empty when no home directory is known.
std::string log_path() {
    if (auto home = home_dir()) return join(*home, "Library/Logs/" + APP_NAME->get());
    if (auto parent = parent_of(config_dir(""))) return join(*parent, "log");
    return {};
}

bool shared_ipc_channel(std::string_view postfix) {
    return postfix == "_service" || postfix.starts_with("_uinput_");
}

// Shared channels get one directory for all users, such as "App-service", where the uid has no
// effect. Other channels get one per user, such as "App-501".
std::string ipc_directory(std::uint32_t uid, std::string_view postfix) {
    const auto app = APP_NAME->get();
    const auto name = shared_ipc_channel(postfix) ? app + "-service" : fmt::format("{}-{}", app, uid);
    // Every IPC call of a client comes here: only the one path, not a copy of the whole record.
    return join(platform::path(&platform::Paths::tmp), name);
}

std::string ipc_path(std::string_view postfix) {
    // The shared directory is the same for every user, so no uid is asked for it.
    const std::uint32_t uid = shared_ipc_channel(postfix) ? 0 : platform::effective_uid();
    // For uid 501 and the postfix "_x" this ends in "App-501/ipc_x". A path that is not valid
    // UTF-8 gives an empty string.
    auto path = join(ipc_directory(uid, postfix), "ipc" + std::string(postfix));
    return text::is_valid_utf8(path) ? path : std::string();
}

// Puts the temporary file beside its target, so that the later rename stays within one directory.
// "/d/App2.toml" becomes "/d/App2.", the process id, "_ThreadId(", the thread number, ")_" and the
// time. temporary_writer parses exactly this form to find leftovers, so the two must change
// together.
std::string temporary_path(std::string_view target, platform::SystemTime now, std::uint64_t attempt) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A clock before 1970 would put a minus sign into the name, which temporary_writer does not
    // accept; the attempt number stands in and still differs from round to round.
    const auto time = nanos >= 0 ? fmt::format("{}", nanos) : fmt::format("{}", attempt);
    const auto [dir, name] = split_name(target);
    return fmt::format("{}{}.{}_ThreadId({})_{}", dir, stem_of(name), ::getpid(), thread_number(), time);
}

std::expected<void, ConfigFileError> atomic_write(const std::string& target, std::string_view bytes,
                                                  const platform::Clock& clock) {
    using Kind = ConfigFileError::Kind;
    int raw = -1;
    std::string temp;
    // Goes on until a name is free. The clock is read again in every round so that the next name
    // can differ; an error other than an existing file ends the loop at once.
    for (std::uint64_t attempt = 1;; ++attempt) {
        temp = temporary_path(target, clock.system_now(), attempt);
        struct stat st{};
        if (::stat(temp.c_str(), &st) == 0) continue;
        // Exclusive and without following links: whatever sits at a name is never touched.
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw >= 0) break;
        if (errno == EEXIST) continue;
        return std::unexpected(os_error(Kind::OpenConfigurationFileError, errno));
    }
    TemporaryFile file(temp);
    FileDescriptor fd(raw);
    // The mode given to open is reduced by the umask, so it is set again to be exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error(Kind::SetPermissionsFileError, errno));
    if (auto written = platform::write_all(fd.get(), bytes); !written)
        return std::unexpected(os_error(Kind::WriteConfigurationFileError, written.error().err));
    // Flushed before the rename: a power loss must never leave an empty record file behind.
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error(Kind::WriteConfigurationFileError, errno));
    // Closed by hand so that a write error reported only at close still stops the rename and
    // leaves the old file in place.
    if (fd.close() != 0) return std::unexpected(os_error(Kind::WriteConfigurationFileError, errno));
    // The rename swaps the files in one step: another reader finds either the complete old record
    // or the complete new one.
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return std::unexpected(os_error(Kind::WriteConfigurationFileError, errno));
    file.release();
    return {};
}

namespace detail {

std::optional<LoadedDocument> load_document(std::string_view suffix) {
    auto path = file_path(suffix);
    // Cleaning up on loading as well as on storing clears leftovers even in a process that only
    // reads.
    remove_stale_temporaries(path);
    std::optional<ConfigFileError> error;
    auto text = read_file(path, error);
    if (!text) {
        // A missing file is the normal state before the first store and is not logged. Other
        // failures are, and callers get none in both cases. read_file sets `error` on each of its
        // failing paths, so it can be dereferenced here.
        const bool missing = error->kind() == ConfigFileError::Kind::GeneralLoadError && error->os_error() == ENOENT;
        if (!missing) log_load_error(path, *error);
        return std::nullopt;
    }
    auto document = record_fields::parse(text->view());
    if (!document) {
        log_load_error(path, ConfigFileError(ConfigFileError::Kind::BadTomlData, document.error().text()));
        return std::nullopt;
    }
    return LoadedDocument{std::move(path), std::move(*document)};
}

void log_bad_record(const std::string& path) {
    log_load_error(path, ConfigFileError(ConfigFileError::Kind::BadTomlData, "a value does not fit its field"));
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    // Several properties together make a change hard to miss. Each store renames a new file into
    // place, which normally changes the inode, and the change time moves even when a tool sets the
    // modification time back.
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Writes one record file and returns its identity afterwards. None means that the store failed, or
// that the file could not be examined after it; either way the caller must not assume what the
// file holds.
std::optional<FileIdentity> store_document(const record_fields::Table& document, std::string_view suffix) {
    const auto path = file_path(suffix);
    auto result = [&]() -> std::expected<void, ConfigFileError> {
        // With no home directory the path is empty and has no parent, so the store ends here with
        // an error and creates nothing in the working directory.
        const auto parent = parent_of(path);
        if (!parent)
            return std::unexpected(
                ConfigFileError(ConfigFileError::Kind::BadConfigDirectory, path + " is a root or prefix"));
        int err = 0;
        if (!create_dir_all(*parent, err))
            return std::unexpected(os_error(ConfigFileError::Kind::DirectoryCreationFailed, err));
        remove_stale_temporaries(path);
        auto text = toml_writer::write(document, toml_writer::Layout::Pretty);
        if (!text)
            return std::unexpected(ConfigFileError(ConfigFileError::Kind::SerializeTomlError, text.error().text()));
        return atomic_write(path, text->view());
    }();
    if (!result) {
        ZLOG_ERROR(kLogTarget, "Failed to store {} config: {}", suffix, result.error().display());
        return std::nullopt;
    }
    return file_identity(path);
}

}  // namespace detail

}  // namespace zelq_common::config

// ---------------------------------------------------------------------------------------
// Field types of the records

namespace zelq_common::config::record_fields {

namespace {

bool read_bytes(Value& v, std::vector<std::uint8_t>& out) {
    const auto* array = v.get<Array>();
    if (array == nullptr) return false;
    out.clear();
    out.reserve(array->size());
    for (const auto& element : *array) {
        const auto* i = element.get<std::int64_t>();
        // Each element must be an integer from 0 to 255. A failure leaves the bytes read so far in
        // `out`, so callers have to go by the result.
        if (i == nullptr || *i < 0 || *i > 255) return false;
        out.push_back(static_cast<std::uint8_t>(*i));
    }
    return true;
}

Value write_bytes(std::span<const std::uint8_t> bytes) {
    Array out;
    out.reserve(bytes.size());
    for (auto b : bytes) out.emplace_back(static_cast<std::int64_t>(b));
    return Value(std::move(out));
}

}  // namespace

template <>
struct Codec<KeyPair> {
    static bool read(Value& v, KeyPair& out) {
        auto* pair = v.get<Array>();
        if (pair == nullptr || pair->size() != 2) return false;
        std::vector<std::uint8_t> secret, public_key;
        const bool ok = read_bytes((*pair)[0], secret) && read_bytes((*pair)[1], public_key);
        out.secret_key.assign(secret);
        // read_bytes fills an ordinary vector, which does not clear its memory. The secret is
        // wiped from it whether or not the pair was read in full.
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
        out.public_key = std::move(public_key);
        return ok;
    }
    static std::optional<Value> write(const KeyPair& v) {
        return Value(Array{write_bytes(v.secret_key.span()), write_bytes(v.public_key)});
    }
};

template <>
struct Codec<Socks5Server> {
    static bool read(Value& v, Socks5Server& out) {
        auto* table = v.get<Table>();
        if (table == nullptr) return false;
        // Filled apart from `out`, so that a member of the wrong type leaves the caller's value
        // untouched. A missing member is no error and stays an empty string.
        Socks5Server result;
        for (auto [key, member] : {std::pair{"proxy", &Socks5Server::proxy}, std::pair{"username", &Socks5Server::username},
                                   std::pair{"password", &Socks5Server::password}}) {
            if (auto* value = table->find(key); value != nullptr && !Codec<std::string>::read(*value, result.*member))
                return false;
        }
        out = std::move(result);
        return true;
    }
    static std::optional<Value> write(const Socks5Server& v) {
        Table table;
        table.set("proxy", Value(v.proxy));
        table.set("username", Value(v.username));
        table.set("password", Value(v.password));
        return Value(std::move(table));
    }
};

}  // namespace zelq_common::config::record_fields

namespace zelq_common::config {

namespace {

using record_fields::field;
using record_fields::read_only_field;

// Ties the keys of the file to the members. The plain id is registered for reading: Config::store
// clears it and keeps the id in enc_id.
constexpr record_fields::Field<Config> kConfigFields[] = {
    read_only_field<&Config::id>("id"),
    field<&Config::enc_id>("enc_id"),
    field<&Config::password>("password"),
    field<&Config::salt>("salt"),
    field<&Config::key_pair>("key_pair"),
    field<&Config::key_confirmed>("key_confirmed"),
    field<&Config::keys_confirmed>("keys_confirmed"),
};

// Config2::store looks up "unlock_pin", "socks" and its "password" by name in the finished
// document, so a key renamed here must be renamed there too.
constexpr record_fields::Field<Config2> kConfig2Fields[] = {
    field<&Config2::rendezvous_server>("rendezvous_server"),
    field<&Config2::nat_type>("nat_type"),
    field<&Config2::serial>("serial"),
    field<&Config2::unlock_pin>("unlock_pin"),
    field<&Config2::trusted_devices>("trusted_devices"),
    field<&Config2::socks>("socks"),
    field<&Config2::options>("options"),
};

constexpr record_fields::Field<LocalConfig> kLocalConfigFields[] = {
    field<&LocalConfig::remote_id>("remote_id"),
    field<&LocalConfig::kb_layout_type>("kb_layout_type"),
    field<&LocalConfig::size>("size"),
    field<&LocalConfig::fav>("fav"),
    field<&LocalConfig::options>("options"),
    field<&LocalConfig::ui_bridge>("ui_bridge"),
};

}  // namespace

std::span<const record_fields::Field<Config>> Config::fields() { return kConfigFields; }
std::span<const record_fields::Field<Config2>> Config2::fields() { return kConfig2Fields; }
std::span<const record_fields::Field<LocalConfig>> LocalConfig::fields() { return kLocalConfigFields; }

// ---------------------------------------------------------------------------------------
// Config

namespace {

// A "01" storage that does not open now (the machine identifier may be unreadable for a
// while) is still a hash storage: it is written back as it is, never sealed as a password.
bool looks_like_hash_storage(std::string_view password) {
    // The prefix alone proves nothing, since a password may begin with "01" as well. The rest must
    // also decode from base64 to at least 41 bytes of which the first is 0x01; otherwise the text
    // is handled as a password.
    if (!password.starts_with("01")) return false;
    const auto sealed = ps::base64_decode(password.substr(2));
    return sealed && sealed->size() >= 41 && (*sealed)[0] == 0x01;
}

}  // namespace

// Gives the record as the file has it, with the id still sealed in enc_id and the password in its
// stored form. init_config does the opening. Other functions call this directly when they must not
// touch the CONFIG lock.
Config Config::load() {
    auto config = load_record<Config>("");
    ZLOG_TRACE(kLogTarget, "{}", config.debug());
    return config;
}

void Config::store() const {
    // Everything below changes this copy only. The shared record keeps the opened id and password
    // that the rest of the process works with.
    Config copy = *this;
    // Validation may also replace a "00" password in the copy by its opened text, so the branches
    // below judge what it contained. A password storage that fails is cleared together with its
    // salt, and the remaining fields are still written.
    if (auto valid = validate_permanent_password_storage(copy); !valid) {
        ZLOG_ERROR(kLogTarget, "Clearing invalid permanent password storage before storing config: {}",
                   valid.error().text());
        copy.password.clear();
        copy.salt.clear();
    } else if (!copy.password.empty() && !pp::hash_from_storage(copy.password) &&
               !looks_like_hash_storage(copy.password)) {
        // The file's present sealed text goes along so that encrypt_unless_unchanged can compare
        // against it. The file is read only in this branch; empty passwords and hash storages need
        // no such look.
        const auto file = Config::load();
        copy.password = ps::encrypt_unless_unchanged(copy.password, file.password);
    }
    // Opening enc_id shows whether it already stands for the current id. The id is sealed anew
    // only when it does not, so unrelated stores keep the same text in the file.
    const auto opened = ps::decrypt_str_or_original(copy.enc_id);
    if (!(opened.decrypted && opened.text == copy.id)) copy.enc_id = ps::encrypt_str_or_original(copy.id, kSealLimit);
    copy.id.clear();
    store_record(copy, "");
}

// For the log: the password and the secret key are replaced by a marker, while the salt and the
// public key are printed.
std::string Config::debug() const {
    std::string confirmed;
    for (const auto& [key, value] : keys_confirmed)
        confirmed += fmt::format("{}{:?}: {}", confirmed.empty() ? "" : ", ", key, value);
    return fmt::format(
        "Config {{ id: {:?}, enc_id: {:?}, password: <hidden>, salt: {:?}, key_pair: (<hidden>, {}), "
        "key_confirmed: {}, keys_confirmed: {{{}}} }}",
        id, enc_id, salt, fmt::format("[{}]", fmt::join(key_pair.public_key, ", ")), key_confirmed, confirmed);
}

// Loads the record and settles the device id, which ends in one of three ways: enc_id opens, a
// plain id is taken over, or a new id is generated. A bad password storage is only logged here,
// and the next store clears it.
Config init_config() {
    Config config = Config::load();
    if (auto valid = validate_permanent_password_storage(config); !valid)
        ZLOG_ERROR(kLogTarget, "Failed to validate or decrypt permanent password storage: {}", valid.error().text());
    const auto opened = ps::decrypt_str_or_original(config.enc_id);
    if (opened.decrypted) {
        config.id = opened.text;
        if (opened.should_store) config.store();
        return config;
    }
    // With no sealed id, a plain one is accepted and sealed by the store. If the plain field
    // itself opens as sealed text it is not an id, and a new one is generated.
    if (config.enc_id.empty() && !config.id.empty() && !ps::decrypt_str_or_original(config.id).decrypted) {
        config.store();
        return config;
    }
    ZLOG_WARN(kLogTarget, "ID is invalid, generating new one");
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto id = generate_id()) {
            config.id = *id;
            config.store();
            return config;
        }
        ZLOG_ERROR(kLogTarget, "Failed to generate new id");
    }
    // After three failures the record is returned without being stored. If its id is empty, get_id
    // tries to generate one again when it is asked.
    return config;
}

Config get_config() { return CONFIG->get(); }

// Replaces the whole record and returns false when it equals the current one, in which case
// nothing is written. The installed key pair is carried out of the callback, so the cache is dealt
// with after the CONFIG lock has been released.
bool set_config(Config config) {
    std::optional<KeyPair> installed = CONFIG->write([&](Config& shared) -> std::optional<KeyPair> {
        if (shared == config) return std::nullopt;
        shared = std::move(config);
        shared.store();
        return shared.key_pair;
    });
    if (!installed) return false;
    auto& cache = key_pair_cache();
    std::lock_guard guard(cache.lock);
    // Dropped only when the pair really differs. The next get_key_pair then reads the file, which
    // the store above has already had its turn to write.
    if (cache.value && !(*cache.value == *installed)) {
        cache.value.reset();
        ZLOG_INFO(kLogTarget, "key pair cache invalidated");
    }
    return true;
}

// Runs on the thread that get_key_pair starts, where waiting for the CONFIG lock cannot block the
// caller that holds it.
void store_key_pair(KeyPair key_pair) {
    CONFIG->write([&](Config& c) {
        c.key_pair = std::move(key_pair);
        c.store();
    });
}

// ---------------------------------------------------------------------------------------
// Config2

Config2 Config2::load() { return load_record<Config2>("2"); }

namespace {

// The sealed PIN and proxy password of the "2" file as this process last wrote it, with the
// file's identity then: while the file keeps that identity, a store need not read and parse
// the whole file again to learn them.
struct Config2FileSecrets {
    std::string unlock_pin;
    std::optional<std::string> socks_password;
};

struct Config2FileMemo {
    std::mutex lock;
    std::optional<detail::FileIdentity> identity;
    Config2FileSecrets secrets;
};

Config2FileMemo& config2_file_memo() {
    static auto* memo = new Config2FileMemo();
    return *memo;
}

Config2FileSecrets config2_file_secrets() {
    auto& memo = config2_file_memo();
    {
        std::lock_guard guard(memo.lock);
        // A missing file has no identity and never matches, so it leads to a load, as does any
        // change made by another process that shows in the identity.
        if (memo.identity && memo.identity == detail::file_identity(file_path("2"))) return memo.secrets;
    }
    auto file = Config2::load();
    return {std::move(file.unlock_pin), file.socks ? std::optional(std::move(file.socks->password)) : std::nullopt};
}

}  // namespace

void Config2::store() const {
    // The record itself is never changed: its document is written with the two secrets sealed.
    const auto file = config2_file_secrets();
    auto document = record_fields::write_record(*this, fields());
    // Both secrets are compared with what the file holds, and the sealed results are kept in
    // `sealed` so that the memo can repeat them at the next store without reading the file.
    Config2FileSecrets sealed{ps::encrypt_unless_unchanged(unlock_pin, file.unlock_pin), std::nullopt};
    document.set("unlock_pin", record_fields::Value(sealed.unlock_pin));
    if (socks) {
        sealed.socks_password = ps::encrypt_unless_unchanged(socks->password, file.socks_password.value_or(""));
        // Relies on write_record having put a table under "socks", which is why it is done only
        // when a proxy is set.
        auto* socks_table = document.find("socks")->get<record_fields::Table>();
        socks_table->set("password", record_fields::Value(*sealed.socks_password));
    }
    const auto written = detail::store_document(document, "2");
    auto& memo = config2_file_memo();
    std::lock_guard guard(memo.lock);
    memo.identity = written;  // none after a failure: the next store reads the file again
    memo.secrets = std::move(sealed);
}

// Opens the proxy password and the PIN for use in memory. Either may ask to be stored again, and
// one store serves both. It writes the file directly, since the CONFIG2 cell does not exist yet
// while this runs.
Config2 init_config2() {
    Config2 config = Config2::load();
    bool should_store = false;
    if (config.socks) {
        auto opened = ps::decrypt_str_or_original(config.socks->password);
        config.socks->password = std::move(opened.text);
        should_store = opened.should_store;
    }
    auto pin = ps::decrypt_str_or_original(config.unlock_pin);
    config.unlock_pin = std::move(pin.text);
    should_store = should_store || pin.should_store;
    if (should_store) config.store();
    return config;
}

Config2 get_config2() { return CONFIG2->get(); }

bool set_config2(Config2 config) {
    return CONFIG2->write([&](Config2& shared) {
        if (shared == config) return false;
        // Compared before the move, after which `config` no longer holds its list.
        const bool devices_changed = shared.trusted_devices != config.trusted_devices;
        shared = std::move(config);
        shared.store();
        // The cached list came from the old field; the next read opens the new one.
        if (devices_changed) trusted_devices_cache().set({});
        return true;
    });
}

// ---------------------------------------------------------------------------------------
// LocalConfig

LocalConfig LocalConfig::load() { return load_record_leniently<LocalConfig>("_local"); }

void LocalConfig::store() const { store_record(*this, "_local"); }

// ---------------------------------------------------------------------------------------
// Options

std::optional<std::string> get_or(const SettingsMap& first, const StringMap& middle, const SettingsMap& last,
                                  std::string_view key) {
    // The reads are nested so that the iterators stay valid and the answer comes from one state of
    // the maps. Presence decides, not content: an empty value in `first` still hides the other
    // two.
    return first.read([&](const StringMap& first_map) -> std::optional<std::string> {
        const auto in_first = first_map.find(key);
        const auto in_middle = middle.find(key);
        return last.read([&](const StringMap& last_map) -> std::optional<std::string> {
            if (in_first != first_map.end()) return in_first->second;
            if (in_middle != middle.end()) return in_middle->second;
            if (auto it = last_map.find(key); it != last_map.end()) return it->second;
            return std::nullopt;
        });
    });
}

namespace {

// What get_option answers from: the override settings, the stored options and the default
// settings as of their last writes, each an immutable copy, and the view merged from them in
// the lookup's order. A writer replaces its part and the view under `lock` and counts
// `version` up; a reader keeps the view per thread and takes the lock only when the version
// moved, so readers never contend with each other. Parts are replaced under the writers' own
// locks, after their stores, so a reader sees a write once it is complete, and every write
// that finished before its call.
struct OptionPublication {
    std::mutex lock;
    std::atomic<std::uint64_t> version{0};
    // A part is null until its first publication, and merge_options treats that as empty. `merged`
    // starts as an empty map instead, so a reader never meets a null view.
    std::shared_ptr<const StringMap> overrides, stored, defaults;
    std::shared_ptr<const StringMap> merged = std::make_shared<const StringMap>();
};

OptionPublication& option_publication() {
    static auto* publication = new OptionPublication();
    return *publication;
}

// Overrides win even with an empty value, then the stored options, then the defaults.
std::shared_ptr<const StringMap> merge_options(const OptionPublication& p) {
    // Starts from the stored options, adds only missing keys from the defaults and then lets the
    // overrides replace. Stored {a: 1}, defaults {a: 2, b: 3} and overrides {b: ""} merge to {a:
    // 1, b: ""}.
    auto merged = std::make_shared<StringMap>(p.stored ? *p.stored : StringMap{});
    if (p.defaults)
        for (const auto& [key, value] : *p.defaults) merged->try_emplace(key, value);
    if (p.overrides)
        for (const auto& [key, value] : *p.overrides) merged->insert_or_assign(key, value);
    return merged;
}

// The reference stays good only until this thread's next call, which may replace the cached view;
// callers copy what they need at once.
const StringMap& option_view() {
    struct Cached {
        // The largest value differs from the publication's starting version 0, so a thread's first
        // call always fetches the view.
        std::uint64_t version = std::numeric_limits<std::uint64_t>::max();
        std::shared_ptr<const StringMap> merged;
    };
    thread_local Cached cached;
    auto& publication = option_publication();
    if (publication.version.load(std::memory_order_acquire) != cached.version) {
        std::lock_guard guard(publication.lock);
        cached.merged = publication.merged;
        // Relaxed is enough here, as the version changes only under the lock that is now held. Map
        // and number therefore belong together.
        cached.version = publication.version.load(std::memory_order_relaxed);
    }
    return *cached.merged;
}

}  // namespace

void detail::publish_option_part(OptionPart part, std::shared_ptr<const StringMap> content) {
    auto& publication = option_publication();
    std::lock_guard guard(publication.lock);
    // Replaces one part and keeps the other two, so a write to one source never has to read or
    // lock the others.
    switch (part) {
        case OptionPart::Overrides: publication.overrides = std::move(content); break;
        case OptionPart::Stored: publication.stored = std::move(content); break;
        case OptionPart::Defaults: publication.defaults = std::move(content); break;
        case OptionPart::None: return;
    }
    publication.merged = merge_options(publication);
    // Counted up after the new view is in place. A reader that sees the new number with its
    // acquire load then finds this view or a later one.
    publication.version.fetch_add(1, std::memory_order_release);
}

void detail::SettingsObserver::written(const StringMap& map) {
    if (part != OptionPart::None) publish_option_part(part, std::make_shared<const StringMap>(map));
}

void detail::StoredOptionsObserver::written(const Config2& config) {
    // Config2 is also written for changes such as the NAT type or the serial. Comparing with the
    // last published options avoids rebuilding the view, and making every thread fetch it, for
    // those.
    if (published && *published == config.options) return;
    published = std::make_shared<const StringMap>(config.options);
    publish_option_part(OptionPart::Stored, published);
}

std::string get_option(std::string_view key) {
    detail::config2_cell();  // the first use loads the records
    const auto& view = option_view();
    const auto it = view.find(key);
    return it == view.end() ? std::string() : it->second;
}

StringMap get_options() {
    detail::config2_cell();
    return option_view();
}

// An option is worth storing only if no override hides it and it differs from the default. A
// stored copy of the default would keep the old value alive if the default changed later.
bool should_store_option(const SettingsMap& override_map, std::string_view key, const SettingsMap& default_map,
                         std::string_view value) {
    if (override_map.contains(key)) return false;
    return !default_map.read([&](const StringMap& defaults) {
        auto it = defaults.find(key);
        return it != defaults.end() && it->second == value;
    });
}

bool equals_default_setting(std::string_view key, std::string_view value) {
    return DEFAULT_SETTINGS->read([&](const StringMap& defaults) {
        auto it = defaults.find(key);
        return it != defaults.end() && it->second == value;
    });
}

void set_option(const std::string& key, const std::string& value) {
    // Decided before CONFIG2 is locked. get_socks takes the override map first and CONFIG2 inside
    // it, so reading the overrides under the CONFIG2 lock would reverse that order and could
    // deadlock.
    const bool store = should_store_option(*OVERRIDE_SETTINGS, key, *DEFAULT_SETTINGS, value);
    CONFIG2->write([&](Config2& c) {
        bool changed = false;
        if (store && !value.empty()) {
            auto it = c.options.find(key);
            if (it == c.options.end() || it->second != value) {
                c.options.insert_or_assign(key, value);
                changed = true;
            }
        } else {
            // An empty value, an overridden key or a value equal to the default removes the entry.
            // With a default of "Y", setting "Y" deletes a stored "N" and lets the default show
            // through. The file is written only if something was there to remove.
            changed = c.options.erase(key) > 0;
        }
        if (changed) c.store();
    });
}

void set_options(StringMap options) {
    // Filtered before the comparison, so a set that differs only in droppable entries causes no
    // store. Unlike in set_option, an empty value is kept here unless it equals the default or is
    // overridden.
    std::erase_if(options, [](const auto& entry) {
        return !should_store_option(*OVERRIDE_SETTINGS, entry.first, *DEFAULT_SETTINGS, entry.second);
    });
    CONFIG2->write([&](Config2& c) {
        if (c.options == options) return;
        c.options = std::move(options);
        c.store();
    });
}

// Works directly on the three maps with get_or and has no published view, so each call takes the
// locks of the record and of both settings maps.
std::string get_local_option(std::string_view key) {
    return LOCAL_CONFIG->read([&](const LocalConfig& c) {
        return get_or(*OVERRIDE_LOCAL_SETTINGS, c.options, *DEFAULT_LOCAL_SETTINGS, key).value_or(std::string());
    });
}

void set_local_option(const std::string& key, const std::string& value) {
    // The settings maps are read before the record's write lock is taken.
    const bool store = should_store_option(*OVERRIDE_LOCAL_SETTINGS, key, *DEFAULT_LOCAL_SETTINGS, value);
    LOCAL_CONFIG->write([&](LocalConfig& c) {
        if (!store || value.empty()) {
            if (c.options.erase(key) > 0) c.store();
            return;
        }
        // The stored empty text is found before the defaults are consulted, so get_local_option
        // returns it even if a default language is configured.
        if (key == "lang" && value == "default") {
            // An explicit choice of the system language, stored as an empty "lang".
            c.options.insert_or_assign(key, std::string());
            c.store();
            return;
        }
        auto it = c.options.find(key);
        if (it != c.options.end() && it->second == value) return;
        c.options.insert_or_assign(key, value);
        c.store();
    });
}

// ---------------------------------------------------------------------------------------
// Device identity

std::optional<std::string> generate_id() {
    // The host name is used only when the locked setting says so. Each reason to refuse it is
    // turned into the error of `host`, so one warning covers them all before the automatic id
    // takes over.
    if (LOCKED_SETTINGS->lookup("allow-hostname-as-id") == "Y") {
        auto host = platform::host_name();
        if (host && host->size() > 255) host = std::unexpected(std::string("host name is longer than 255 bytes"));
        if (host && !text::is_valid_utf8(*host)) host = std::unexpected(std::string("host name is not valid UTF-8"));
        if (host) {
            // Spaces become hyphens, as in directory names: "my host" gives "my-host".
            std::replace(host->begin(), host->end(), ' ', '-');
            return *host;
        }
        ZLOG_WARN(kLogTarget, "Failed to get hostname, \"{}\", fallback to auto id", host.error());
    }
    return auto_id();
}

std::optional<std::string> auto_id() {
    auto interfaces = platform::network_interfaces();
    if (!interfaces) return std::nullopt;
    for (const auto& interface : *interfaces) {
        const auto& m = interface.link_address;
        // Entries without a six-byte address, or with only zeros in it, cannot tell devices apart.
        // The first usable interface in list order decides the id.
        if (m.size() != 6 || std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; })) continue;
        // The low 29 bits of the address form the number, so it is at most 536870911. For
        // 00:11:22:33:44:55, 0x22 & 0x1F is 0x02, and 0x02334455 gives the id 36914261.
        const std::uint32_t id = (static_cast<std::uint32_t>(m[2] & 0x1F) << 24) |
                                 (static_cast<std::uint32_t>(m[3]) << 16) | (static_cast<std::uint32_t>(m[4]) << 8) |
                                 static_cast<std::uint32_t>(m[5]);
        ZLOG_INFO(kLogTarget, "Generated id {}", id);
        return fmt::format("{}", id);
    }
    return std::nullopt;
}

// Returns an empty string when no id can be generated. Nothing is stored then, so the next call
// tries again.
std::string get_id() {
    auto id = CONFIG->read([](const Config& c) { return c.id; });
    if (!id.empty()) return id;
    auto generated = generate_id();
    if (!generated) return {};
    set_id(*generated);
    return *generated;
}

void set_id(const std::string& id) {
    CONFIG->write([&](Config& c) {
        if (c.id == id) return;
        c.id = id;
        c.store();
    });
}

KeyPair get_key_pair() {
    auto& cache = key_pair_cache();
    // Held through loading and generating, so that concurrent first callers end up with one pair.
    // CONFIG may be held when this lock is taken, but must not be waited for while it is held;
    // hence the load from the file.
    std::lock_guard guard(cache.lock);
    if (cache.value) return *cache.value;
    Config stored = Config::load();
    if (stored.key_pair.is_valid()) {
        cache.value = std::move(stored.key_pair);
        return *cache.value;
    }
    ZLOG_INFO(kLogTarget, "Generated new keypair for id: {}", stored.id);
    KeyPair fresh;
    fresh.secret_key = SecretBytes(crypto_sign_SECRETKEYBYTES);
    fresh.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0 || crypto_sign_keypair(fresh.public_key.data(), fresh.secret_key.data()) != 0) {
        // Cannot happen once libsodium is initialised; an empty pair reads as "none".
        return {};
    }
    // The caller may hold the CONFIG lock (sealing inside a store): the new pair reaches CONFIG
    // from a thread of its own.
    if (const int err = platform::start_detached_thread([pair = fresh]() mutable { store_key_pair(std::move(pair)); });
        err != 0)
        ZLOG_ERROR(kLogTarget, "Failed to start the thread that stores the new key pair: {}", std::strerror(err));
    // Cached even if the storing thread could not be started: this process then goes on with the
    // pair, though the file lacks it.
    cache.value = std::move(fresh);
    return *cache.value;
}

namespace detail {

// Looks in the same places as get_key_pair but never generates a pair, so asking for the public
// key cannot create an identity. A pair found in the file is cached whole for both functions.
std::optional<std::vector<std::uint8_t>> cached_or_stored_public_key() {
    auto& cache = key_pair_cache();
    std::lock_guard guard(cache.lock);
    if (cache.value) return cache.value->public_key;
    Config stored = Config::load();
    if (!stored.key_pair.is_valid()) return std::nullopt;
    cache.value = std::move(stored.key_pair);
    return cache.value->public_key;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Permanent password

std::string random_string(std::size_t n, std::string_view alphabet) {
    // An empty result means an empty alphabet, a requested length of zero or a failed library
    // start.
    std::string out;
    if (alphabet.empty() || sodium_init() < 0) return out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t r = 0;
        randombytes_buf(&r, sizeof r);
        // The remainder favours some characters slightly, but with a 64-bit draw the difference is
        // negligible for an alphabet of ordinary size.
        out += alphabet[r % alphabet.size()];
    }
    return out;
}

// Checks the stored form and, for a "00" storage that opens, replaces it in `config` by the opened
// text. Empty and one-character passwords pass unchecked. Other text passes unless it opens as a
// "01" hash storage, which then needs both a salt and a readable hash inside.
Result<void> validate_permanent_password_storage(Config& config) {
    if (config.password.size() <= 1) return {};
    if (config.password.starts_with("00")) {
        auto opened = ps::decrypt_str_or_original(config.password);
        if (opened.decrypted) {
            config.password = std::move(opened.text);
            return {};
        }
        // Text that does not open but is marked for storing is not sealed at all: it is a plain
        // password that happens to begin with "00", and it stays as it is.
        if (opened.should_store) return {};
        return fail(Error::invalid_data("Invalid permanent password encrypted hash storage"));
    }
    const auto opened = pp::open_hash_storage(config.password);
    // A storage that cannot be opened is accepted unchanged, which lets Config::store write a "01"
    // storage back when looks_like_hash_storage recognises it.
    if (!opened.opened) return {};
    if (config.salt.empty()) return fail(Error::invalid_data("Permanent password hash storage requires a non-empty salt"));
    if (pp::decode_inner_hash(opened.text)) return {};
    return fail(Error::invalid_data("Invalid permanent password encrypted hash storage"));
}

std::pair<std::string, std::string> get_preset_password() {
    return PRESET_PASSWORD_SETTINGS->read([](const StringMap& m) {
        auto value = [&](std::string_view key) {
            auto it = m.find(key);
            return it == m.end() ? std::string() : it->second;
        };
        return std::pair{value("password"), value("salt")};
    });
}

bool has_preset_password() {
    const auto [password, salt] = get_preset_password();
    // The salt says how the preset is to be read: without one the password is plain text, with one
    // it must decode as a hash, and a preset that does not decode counts as none.
    if (salt.empty()) return !password.empty();
    return pp::decode_inner_hash(password).has_value();
}

namespace {

bool equals_preset(const std::string& password, const std::string& preset, const std::string& preset_salt) {
    if (!preset_salt.empty()) {
        const auto expected = pp::decode_inner_hash(preset);
        if (!expected) return false;
        // The candidate is hashed with the preset's own salt and not with the one in CONFIG, since
        // the expected hash was made with it.
        const auto actual = pp::hash(password, preset_salt);
        return sodium_memcmp(actual.data(), expected->data(), actual.size()) == 0;
    }
    // sodium_memcmp compares equal lengths only, so the lengths are checked first. Its running
    // time does not depend on where the texts differ.
    return password.size() == preset.size() && sodium_memcmp(password.data(), preset.data(), preset.size()) == 0;
}

// Whether the stored password can only be checked with the current salt.
bool depends_on_salt(const std::string& password) {
    // A hash storage counts as dependent by its prefix alone, even if it cannot be opened at the
    // moment. Refusing a salt too often is harmless here, while replacing the salt would leave the
    // password impossible to check.
    if (pp::hash_from_storage(password) || (password.size() >= 2 && password.starts_with("01"))) return true;
    if (password.size() == 1) return false;
    const auto opened = ps::decrypt_str_or_original(password);
    // Text that neither opens nor is marked for storing may hold a hash, so it is treated as one.
    return !opened.decrypted && !opened.should_store;
}

// The caller holds the CONFIG write lock. A salt that is needed by the stored password is not
// replaced; the refusal shows only in the log. A missing salt may still be filled in.
void set_salt_locked(Config& config, const std::string& salt) {
    if (salt == config.salt) return;
    if (!config.password.empty() && depends_on_salt(config.password)) {
        if (!config.salt.empty()) {
            ZLOG_ERROR(kLogTarget, "Refusing to set salt because permanent password is hashed");
            return;
        }
        ZLOG_WARN(kLogTarget, "Salt is empty but permanent password is hashed and salt is empty");
    }
    config.salt = salt;
    config.store();
}

}  // namespace

// Stores a new permanent password, or removes it when the text is empty, after which a preset
// password applies again. False means that the change is locked or that sealing failed. A change
// that reaches the store also empties the trusted-device list.
bool set_permanent_password(const std::string& password) {
    if (change_permanent_password_disabled()) return false;
    const auto [preset, preset_salt] = get_preset_password();
    if (!password.empty() && !preset.empty() && equals_preset(password, preset, preset_salt)) {
        // Choosing the preset while nothing is stored leaves things as they are, since the preset
        // already applies.
        if (CONFIG->read([](const Config& c) { return c.password.empty(); })) return true;
    }
    return CONFIG->write([&](Config& c) {
        std::string storage;
        if (!password.empty()) {
            // An existing salt is reused; a random one of 32 characters is made only when there is
            // none.
            if (c.salt.empty()) c.salt = random_string(32, kSaltAlphabet);
            auto digest = pp::hash(password, c.salt);
            // The storage has two layers. The password is hashed with the salt, the digest becomes
            // "00" and its base64 text, that text is sealed, and the result is stored as "01" and
            // base64 again. open_hash_storage and decode_inner_hash undo the layers in the reverse
            // order.
            SecretBytes inner(std::string_view("00" + ps::base64_encode(digest)));
            sodium_memzero(digest.data(), digest.size());
            auto sealed = ps::symmetric_crypt(inner.span(), true);
            if (!sealed) {
                ZLOG_ERROR(kLogTarget, "Failed to compute permanent password storage; refusing update");
                return false;
            }
            storage = "01" + ps::base64_encode(*sealed);
        }
        // Clearing a password that is already empty ends here, without a store and with the
        // trusted devices kept.
        if (storage == c.password) return true;
        c.password = std::move(storage);
        c.store();
        // Under the CONFIG write lock: the order CONFIG, CONFIG2, trusted-device cache.
        set_trusted_devices({});
        return true;
    });
}

std::pair<std::string, std::string> get_permanent_password_storage() {
    return CONFIG->read([](const Config& c) { return std::pair{c.password, c.salt}; });
}

bool has_permanent_password() {
    const auto [storage, salt] = get_permanent_password_storage();
    // A stored password decides alone: if it is invalid the answer is false, and the preset is not
    // asked.
    if (!storage.empty()) return pp::is_valid_storage(storage, !salt.empty());
    return has_preset_password();
}

bool uses_preset_password() {
    return get_permanent_password_storage().first.empty() && has_preset_password();
}

std::string get_salt() {
    auto salt = CONFIG->read([](const Config& c) { return c.salt; });
    if (!salt.empty()) return salt;
    // The check, the creation and the store under one lock, so concurrent first callers
    // all get the salt that was stored.
    return CONFIG->write([](Config& c) {
        if (c.salt.empty()) set_salt_locked(c, random_string(32, kSaltAlphabet));
        return c.salt;
    });
}

void set_salt(const std::string& salt) {
    CONFIG->write([&](Config& c) { set_salt_locked(c, salt); });
}

// ---------------------------------------------------------------------------------------
// Trusted devices

std::int64_t unix_millis(const platform::Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    // A clock before 1970 reads as 0, so ages are never computed from a negative time.
    return std::max<std::int64_t>(ms, 0);
}

bool is_expired(const TrustedDevice& device, std::int64_t now_ms) {
    // time + lifetime < now, without the sum overflowing for a time near the 64-bit maximum.
    return device.time < now_ms - kTrustedDeviceLifetimeMs;
}

namespace {

namespace jm = json::mapping;

// A hardware id as the list reads it: an array of bytes, or a string whose UTF-8 bytes count.
struct LenientBytes {
    std::vector<std::uint8_t> bytes;
};

}  // namespace
}  // namespace zelq_common::config

namespace zelq_common::json::mapping {
template <>
struct Codec<config::LenientBytes> {
    template <class Src>
    static void read(Src& src, config::LenientBytes& out) {
        if (src.peek() == Kind::String) {
            std::string_view text;
            // Each byte of the string is taken over as it is: "ab" becomes 97, 98. The codec
            // writes arrays only, so a string form turns into an array at the next store.
            if (src.take_str(text)) out.bytes.assign(text.begin(), text.end());
            return;
        }
        // The qualifier is needed, because inside this struct a plain `read` would find the member
        // function and hide the mapping's own one.
        mapping::read(src, out.bytes);
    }
    static void write(Writer& w, const config::LenientBytes& v) { mapping::write(w, v.bytes); }
};
}  // namespace zelq_common::json::mapping

namespace zelq_common::config {
namespace {

// One entry as the list's JSON has it.
struct TrustedDeviceJson {
    // The member names in the JSON are given by the record description below, so they are part of
    // the stored format and must stay as they are for existing lists to be read.
    LenientBytes hwid;
    std::int64_t time = 0;
    std::string id;
    std::string name;
    std::string platform;
    static constexpr auto json =
        jm::record("TrustedDevice", jm::field("hwid", &TrustedDeviceJson::hwid),
                   jm::field("time", &TrustedDeviceJson::time), jm::field("id", &TrustedDeviceJson::id),
                   jm::field("name", &TrustedDeviceJson::name), jm::field("platform", &TrustedDeviceJson::platform));
};

// Whether any entry was dropped.
bool drop_expired(std::vector<TrustedDevice>& devices, std::int64_t now_ms) {
    return std::erase_if(devices, [&](const TrustedDevice& d) { return is_expired(d, now_ms); }) > 0;
}

}  // namespace

std::string trusted_devices_json(std::span<const TrustedDevice> devices) {
    std::vector<TrustedDeviceJson> entries;
    entries.reserve(devices.size());
    for (const auto& d : devices) entries.push_back({{d.hwid}, d.time, d.id, d.name, d.platform});
    return jm::encode(entries);
}

// The list is taken as a whole: text that cannot be decoded gives none and not a partial list.
// get_trusted_devices treats that as an empty one.
std::optional<std::vector<TrustedDevice>> parse_trusted_devices(std::string_view text) {
    auto entries = jm::decode<std::vector<TrustedDeviceJson>>(text);
    if (!entries) return std::nullopt;
    std::vector<TrustedDevice> devices;
    devices.reserve(entries->size());
    for (auto& e : *entries)
        devices.push_back({std::move(e.hwid.bytes), e.time, std::move(e.id), std::move(e.name), std::move(e.platform)});
    return devices;
}

std::vector<TrustedDevice> get_trusted_devices(const platform::Clock& clock) {
    auto& cache = trusted_devices_cache();
    // A loaded list is returned as it stands. Expired entries are dropped when the list is opened
    // from storage and when it is stored, not at this point.
    if (auto cached = cache.read([](const TrustedDevicesCache& c) -> std::optional<std::vector<TrustedDevice>> {
            if (c.loaded) return c.devices;
            return std::nullopt;
        }))
        return std::move(*cached);
    const auto stored = CONFIG2->read([](const Config2& c) { return c.trusted_devices; });
    const auto opened = ps::decrypt_str_or_original(stored);
    // The cache stays unloaded, so a list that cannot be opened now is tried again at the next
    // call.
    if (!opened.decrypted) return {};
    auto devices = parse_trusted_devices(opened.text).value_or(std::vector<TrustedDevice>{});
    // Called with no lock held. set_trusted_devices takes CONFIG2 and then the cache, so calling
    // it from inside a cache callback would reverse the lock order.
    if (drop_expired(devices, unix_millis(clock))) set_trusted_devices(devices, clock);
    // A store or a whole-record replace may have loaded the cache meanwhile; theirs is newer.
    return cache.write([&](TrustedDevicesCache& c) {
        if (!c.loaded) {
            c.devices = devices;
            c.loaded = true;
        }
        return c.devices;
    });
}

void set_trusted_devices(std::vector<TrustedDevice> devices, const platform::Clock& clock) {
    drop_expired(devices, unix_millis(clock));
    const auto text = trusted_devices_json(devices);
    if (text.size() > kTrustedDevicesMaxJson) {
        ZLOG_ERROR(kLogTarget, "Trusted devices too large: {}", text.size());
        // The oversized list is given up as a whole; record, file and cache keep the former one.
        return;
    }
    // Sealed before CONFIG2 is locked, so the lock is not held during the encryption.
    const auto sealed = ps::encrypt_str_or_original(text, kTrustedDevicesMaxJson);
    CONFIG2->write([&](Config2& c) {
        c.trusted_devices = sealed;
        c.store();
        // Set while CONFIG2 is still locked, so that two concurrent calls cannot leave the list of
        // one in the record and that of the other in the cache.
        trusted_devices_cache().set({std::move(devices), true});
    });
}

std::string get_trusted_devices_json(const platform::Clock& clock) {
    return trusted_devices_json(get_trusted_devices(clock));
}

void remove_trusted_devices(std::span<const std::vector<std::uint8_t>> hwids, const platform::Clock& clock) {
    auto devices = get_trusted_devices(clock);
    // Ids that match no device are ignored. The list is stored again in any case, which also drops
    // entries that have expired since it was loaded.
    std::erase_if(devices, [&](const TrustedDevice& d) {
        return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
    });
    set_trusted_devices(std::move(devices), clock);
}

// ---------------------------------------------------------------------------------------
// Single fields and locked flags

namespace {

// The shared path of the simple setters: compare, assign and store under one lock, with no file
// written for an unchanged value.
template <class T, class Member>
void set_config2_field(Member member, T value) {
    CONFIG2->write([&](Config2& c) {
        if (c.*member == value) return;
        c.*member = std::move(value);
        c.store();
    });
}

bool locked_flag(std::string_view key, std::string_view set_value) {
    // A missing key compares unequal to any text, so a flag that was never set reads as false.
    return LOCKED_SETTINGS->lookup(key) == set_value;
}

}  // namespace

void set_nat_type(std::int32_t nat_type) { set_config2_field(&Config2::nat_type, nat_type); }
std::int32_t get_nat_type() { return CONFIG2->read([](const Config2& c) { return c.nat_type; }); }
void set_serial(std::int32_t serial) { set_config2_field(&Config2::serial, serial); }
// Never below 3, whereas get_rendezvous_servers compares the stored number itself.
std::int32_t get_serial() { return std::max(3, CONFIG2->read([](const Config2& c) { return c.serial; })); }

bool get_key_confirmed() { return CONFIG->read([](const Config& c) { return c.key_confirmed; }); }

void set_key_confirmed(bool confirmed) {
    CONFIG->write([&](Config& c) {
        if (c.key_confirmed == confirmed) return;
        c.key_confirmed = confirmed;
        // Withdrawing the confirmation also forgets the entries in keys_confirmed; setting it
        // leaves them alone.
        if (!confirmed) c.keys_confirmed = {};
        c.store();
    });
}

bool register_device_disabled() { return locked_flag("register-device", "N"); }
bool change_permanent_password_disabled() { return locked_flag("disable-change-permanent-password", "Y"); }
bool unlock_pin_disabled() { return locked_flag("disable-unlock-pin", "Y"); }

std::string get_unlock_pin() {
    // A stored PIN stays in the record while the feature is locked. It merely reads as empty and
    // comes back once the lock is lifted.
    if (unlock_pin_disabled()) return {};
    return CONFIG2->read([](const Config2& c) { return c.unlock_pin; });
}

void set_unlock_pin(const std::string& pin) {
    if (unlock_pin_disabled()) return;
    set_config2_field(&Config2::unlock_pin, pin);
}

bool can_hide_connection_manager() {
    // All three options must hold. They are read with get_option, so overrides and defaults count
    // as much as stored values.
    return get_option("approve-mode") == "password" && get_option("verification-method") == "use-permanent-password" &&
           get_option("allow-hide-cm") == "Y";
}

// ---------------------------------------------------------------------------------------
// Proxy

std::optional<Socks5Server> socks_from_options(const StringMap& options) {
    auto url = options.find("proxy-url");
    // The address decides: if "proxy-url" is present, even with an empty value, there is a proxy,
    // and missing credentials become empty strings. Credentials without it are ignored.
    if (url == options.end()) return std::nullopt;
    auto value = [&](std::string_view key) {
        auto it = options.find(key);
        return it == options.end() ? std::string() : it->second;
    };
    return Socks5Server{url->second, value("proxy-username"), value("proxy-password")};
}

std::optional<Socks5Server> get_socks() {
    // The first source that has a proxy supplies all of it, so a stored address is never combined
    // with a user name from the defaults. The locks nest as overrides, CONFIG2, defaults, and
    // other code that holds two of them must keep to that order.
    return OVERRIDE_SETTINGS->read([](const StringMap& forced) {
        auto a = socks_from_options(forced);
        return CONFIG2->read([&](const Config2& c) {
            auto b = c.socks;
            return DEFAULT_SETTINGS->read([&](const StringMap& defaults) -> std::optional<Socks5Server> {
                if (a) return a;
                if (b) return b;
                return socks_from_options(defaults);
            });
        });
    });
}

void set_socks(std::optional<Socks5Server> socks) {
    // Checked before CONFIG2 is locked, in keeping with the lock order of get_socks.
    if (OVERRIDE_SETTINGS->contains("proxy-url")) return;
    CONFIG2->write([&](Config2& c) {
        if (c.socks == socks) return;
        // `socks` can be dereferenced here: nothing is stored and the two values differ, so the
        // new one must be set. A proxy equal to the default is not stored, which leaves the
        // default in charge.
        if (!c.socks && DEFAULT_SETTINGS->contains("proxy-url") && equals_default_setting("proxy-url", socks->proxy) &&
            equals_default_setting("proxy-username", socks->username) &&
            equals_default_setting("proxy-password", socks->password))
            return;
        c.socks = std::move(socks);
        c.store();
    });
}

// ---------------------------------------------------------------------------------------
// Rendezvous servers

std::string get_rendezvous_server() {
    // The first source with a name wins: the forced server, the custom option, the built-in
    // default, the server with the best measured latency, then the first of the list.
    std::string server = FORCED_RENDEZVOUS_SERVER->get();
    if (server.empty()) server = get_option("custom-rendezvous-server");
    if (server.empty()) server = DEFAULT_RENDEZVOUS_SERVER->get();
    if (server.empty()) server = CONFIG2->read([](const Config2& c) { return c.rendezvous_server; });
    if (server.empty()) server = get_rendezvous_servers().front();
    // A name that contains a colon is taken to carry its port already and is left unchanged.
    if (server.find(':') == std::string::npos) server += fmt::format(":{}", kRendezvousPort);
    return server;
}

// Returns at least one element on every path, which get_rendezvous_server relies on when it takes
// the front. The first three sources each stand alone and leave the rest unread.
std::vector<std::string> get_rendezvous_servers() {
    if (auto forced = FORCED_RENDEZVOUS_SERVER->get(); !forced.empty()) return {forced};
    if (auto custom = get_option("custom-rendezvous-server"); !custom.empty()) return {custom};
    if (auto builtin = DEFAULT_RENDEZVOUS_SERVER->get(); !builtin.empty()) return {builtin};
    if (CONFIG2->read([](const Config2& c) { return c.serial; }) > 3) {
        std::vector<std::string> listed;
        const auto option = get_option("rendezvous-servers");
        std::size_t start = 0;
        for (;;) {
            const auto comma = option.find(',', start);
            auto piece = option.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Pieces without a dot, including the empty ones between two commas, are dropped:
            // "a.b,,c,d.e" gives "a.b" and "d.e".
            if (piece.find('.') != std::string::npos) listed.push_back(std::move(piece));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (!listed.empty()) return listed;
    }
    const std::string builtin = QV_RENDEZVOUS_SERVER;
    return {builtin, builtin, builtin};
}

void update_server_latency(const std::string& server, std::int64_t latency) {
    auto& cell = server_latency();
    {
        std::lock_guard guard(cell.lock);
        cell.table.insert_or_assign(server, latency);
    }
    std::optional<std::string> best;
    {
        // This block ends before CONFIG2 is locked, because the table's lock is taken again inside
        // the CONFIG2 callback below. Holding it while waiting for CONFIG2 could deadlock with
        // another thread there.
        std::lock_guard guard(cell.lock);
        std::int64_t best_latency = std::numeric_limits<std::int64_t>::max();
        for (const auto& [name, value] : cell.table) {
            // Values below 1 are no measurement to rank by. From {a: 0, b: 30, c: 12} the choice
            // is c, and among equal values the first name in map order wins.
            if (value >= 1 && value < best_latency) {
                best_latency = value;
                best = name;
            }
        }
    }
    // Without a usable measurement the stored server stays as it is.
    if (!best || best->empty()) return;
    CONFIG2->write([&](Config2& c) {
        if (c.rendezvous_server == *best) return;
        ZLOG_DEBUG(kLogTarget, "Update rendezvous_server in config to {}", *best);
        {
            std::lock_guard guard(cell.lock);
            std::string table;
            for (const auto& [name, value] : cell.table)
                table += fmt::format("{}{:?}: {}", table.empty() ? "" : ", ", name, value);
            ZLOG_DEBUG(kLogTarget, "{{{}}}", table);
        }
        c.rendezvous_server = *best;
        c.store();
    });
}

void reset_server_latencies() {
    auto& cell = server_latency();
    std::lock_guard guard(cell.lock);
    cell.table = {};
}

std::map<std::string, std::int64_t> get_server_latencies() {
    auto& cell = server_latency();
    std::lock_guard guard(cell.lock);
    return cell.table;
}

std::int64_t get_online_state() {
    auto& cell = server_latency();
    std::lock_guard guard(cell.lock);
    // An empty table gives 0. Otherwise the largest value is the answer, so {a: -1, b: 25} gives
    // 25 and a table of negative values gives a negative result.
    if (cell.table.empty()) return 0;
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (const auto& [name, value] : cell.table) largest = std::max(largest, value);
    return largest;
}

// Puts the process-wide state back to its starting point without touching any file. The records
// are only retired: references taken earlier stay valid, while the next use loads from the path
// that the reset names give. The caches derived from the records are emptied after that, so they
// too are filled again from the files.
void detail::start_afresh() {
    for (auto* map : {&override_settings(), &default_settings(), &override_local_settings(), &default_local_settings(),
                      &override_display_settings(), &default_display_settings(), &locked_settings(),
                      &preset_password_settings()})
        map->set({});
    org().set(std::string(kBuiltInOrg));
    app_name().set(std::string(kBuiltInAppName));
    forced_rendezvous_server().set({});
    default_rendezvous_server().set(QV_RENDEZVOUS_SERVER);
    config_slot().retire();
    config2_slot().retire();
    local_config_slot().retire();
    {
        auto& cache = key_pair_cache();
        std::lock_guard guard(cache.lock);
        cache.value.reset();
    }
    trusted_devices_cache().set({});
    reset_server_latencies();
}

}  // namespace zelq_common::config
