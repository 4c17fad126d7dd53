#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/config/record_fields.hpp"
#include "libs/zelq_common/src/secret.hpp"

namespace zelq_common::config {

inline constexpr std::string_view kLogTarget = "zelq_common::config";

// ---------------------------------------------------------------------------------------
// Process-wide state

// Watches nothing.
struct NoObserver {
    template <class T>
    void written(const T&) {}
};

// A value under a read-write lock. Readers copy under the read lock; nothing run under the
// write lock may call back into a reader of the same cell (the lock is not recursive). The
// observer sees the value after every write, still under the write lock.
template <class T, class Observer = NoObserver>
class RwCell {
public:
    RwCell() = default;
    explicit RwCell(T value, Observer observer = {}) : value_(std::move(value)), observer_(std::move(observer)) {
        observer_.written(value_);
    }
    RwCell(const RwCell&) = delete;
    RwCell& operator=(const RwCell&) = delete;

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock guard(lock_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock guard(lock_);
        const Notify notify{*this};
        return std::forward<F>(f)(value_);
    }
    T get() const {
        std::shared_lock guard(lock_);
        return value_;
    }
    void set(T value) {
        write([&](T& current) { current = std::move(value); });
    }

private:
    // Runs once the writer's function has returned (its result built), before the unlock.
    struct Notify {
        RwCell& cell;
        ~Notify() { cell.observer_.written(cell.value_); }
    };

    mutable std::shared_mutex lock_;
    T value_{};
    [[no_unique_address]] Observer observer_{};
};

// Text-keyed text values; the comparator lets lookups take a string_view.
using StringMap = std::map<std::string, std::string, std::less<>>;

namespace detail {
// The parts of the option lookup that get_option reads without taking the records' locks.
enum class OptionPart { None, Overrides, Stored, Defaults };
void publish_option_part(OptionPart part, std::shared_ptr<const StringMap> content);

// Publishes the content of OVERRIDE_SETTINGS and DEFAULT_SETTINGS after each write.
struct SettingsObserver {
    OptionPart part = OptionPart::None;
    void written(const StringMap& map);
};
}  // namespace detail

// One of the in-memory settings maps that the custom client configuration fills at start-up.
class SettingsMap : public RwCell<StringMap, detail::SettingsObserver> {
public:
    SettingsMap() = default;
    // A map that the option lookup reads.
    explicit SettingsMap(detail::OptionPart part) : RwCell(StringMap{}, detail::SettingsObserver{part}) {}

    std::optional<std::string> lookup(std::string_view key) const;
    bool contains(std::string_view key) const;
    // Inserts or replaces one entry under the write lock.
    void insert(std::string key, std::string value);
};

// A process-wide object created on first use and never destroyed (detached threads may
// still use it while the process exits). Constant-initialised, so usable from anywhere.
template <class T>
class Lazy {
public:
    constexpr explicit Lazy(T& (*get)()) : get_(get) {}
    T* operator->() const { return &get_(); }
    T& operator*() const { return get_(); }

private:
    T& (*get_)();
};

namespace detail {
SettingsMap& override_settings();
SettingsMap& default_settings();
SettingsMap& override_local_settings();
SettingsMap& default_local_settings();
SettingsMap& override_display_settings();
SettingsMap& default_display_settings();
SettingsMap& locked_settings();
SettingsMap& preset_password_settings();
RwCell<std::string>& org();
RwCell<std::string>& app_name();
RwCell<std::string>& forced_rendezvous_server();
RwCell<std::string>& default_rendezvous_server();
}  // namespace detail

inline constexpr Lazy<SettingsMap> OVERRIDE_SETTINGS{&detail::override_settings};
inline constexpr Lazy<SettingsMap> DEFAULT_SETTINGS{&detail::default_settings};
inline constexpr Lazy<SettingsMap> OVERRIDE_LOCAL_SETTINGS{&detail::override_local_settings};
inline constexpr Lazy<SettingsMap> DEFAULT_LOCAL_SETTINGS{&detail::default_local_settings};
inline constexpr Lazy<SettingsMap> OVERRIDE_DISPLAY_SETTINGS{&detail::override_display_settings};
inline constexpr Lazy<SettingsMap> DEFAULT_DISPLAY_SETTINGS{&detail::default_display_settings};
// Settings the build fixes ("allow-hostname-as-id", "register-device", ...).
inline constexpr Lazy<SettingsMap> LOCKED_SETTINGS{&detail::locked_settings};
// The other top-level strings of the custom client document ("password", "salt", ...).
inline constexpr Lazy<SettingsMap> PRESET_PASSWORD_SETTINGS{&detail::preset_password_settings};

inline constexpr Lazy<RwCell<std::string>> ORG{&detail::org};
// Final before the first record, log path or IPC path is used.
inline constexpr Lazy<RwCell<std::string>> APP_NAME{&detail::app_name};

// ---------------------------------------------------------------------------------------
// Configuration files

// The error of a load or store; display() is the text that logs show.
class ConfigFileError {
public:
    enum class Kind {
        BadTomlData,
        DirectoryCreationFailed,
        GeneralLoadError,
        BadConfigDirectory,
        SerializeTomlError,
        WriteConfigurationFileError,
        ReadConfigurationFileError,
        OpenConfigurationFileError,
        SetPermissionsFileError,
    };

    // `detail` is the underlying cause (the reader's or writer's text, or strerror); os_error
    // is the errno of an operating-system error, else 0.
    ConfigFileError(Kind kind, std::string detail, int os_error = 0)
        : kind_(kind), detail_(std::move(detail)), os_error_(os_error) {}

    Kind kind() const { return kind_; }
    int os_error() const { return os_error_; }
    const std::string& detail() const { return detail_; }
    std::string display() const;
    // The variant name and its payload.
    std::string debug() const;

private:
    Kind kind_;
    std::string detail_;
    int os_error_;
};

// The home directory: paths().home when set (an empty value there means none), else HOME
// when set and not empty, else the user database entry of the real user.
std::optional<std::string> home_dir();

// The configuration directory (…/Library/Preferences/com.tovelin.Quorvane) with `name` joined.
std::string config_dir(std::string_view name);
// The file of a record: the application name followed by the suffix, with ".toml".
std::string file_path(std::string_view suffix);
std::string set_toml_extension(std::string_view path);
std::string log_path();
// Exactly "_service" or beginning with "_uinput_": the channels in the one directory that
// serves every user.
bool shared_ipc_channel(std::string_view postfix);
std::string ipc_directory(std::uint32_t uid, std::string_view postfix);
// "" when the path is not valid UTF-8.
std::string ipc_path(std::string_view postfix);

// The sibling temporary name that a store writes before its rename.
std::string temporary_path(std::string_view target, platform::SystemTime now, std::uint64_t attempt);

// Writes `bytes` to a fresh sibling temporary file (mode 0600), flushes it and renames it over
// `target`; the temporary file never outlives a failure.
std::expected<void, ConfigFileError> atomic_write(const std::string& target, std::string_view bytes,
                                                  const platform::Clock& clock = platform::real_clock());

namespace detail {
// The parsed document of a record file; none when the file is missing or failed (logged).
struct LoadedDocument {
    std::string path;
    record_fields::Table document;
};
std::optional<LoadedDocument> load_document(std::string_view suffix);
void log_bad_record(const std::string& path);
// What tells a file apart from one that replaced or rewrote it; none when nothing is there.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);
// The identity of the file written; none after a failure (logged).
std::optional<FileIdentity> store_document(const record_fields::Table& document, std::string_view suffix);
}  // namespace detail

// A record type R lists its fields with `static std::span<const record_fields::Field<R>> fields()`.
template <class R>
R load_record(std::string_view suffix) {
    auto loaded = detail::load_document(suffix);
    if (!loaded) return R{};
    auto record = record_fields::read_record<R>(loaded->document, R::fields());
    if (!record) {
        detail::log_bad_record(loaded->path);
        return R{};
    }
    return std::move(*record);
}

// The lenient load: a value of the wrong type gives only its own field the default.
template <class R>
R load_record_leniently(std::string_view suffix) {
    auto loaded = detail::load_document(suffix);
    if (!loaded) return R{};
    return record_fields::read_record_leniently<R>(loaded->document, R::fields());
}

// Failures are logged ("Failed to store <suffix> config: ...") and never returned.
template <class R>
void store_record(const R& record, std::string_view suffix) {
    detail::store_document(record_fields::write_record(record, R::fields()), suffix);
}

// ---------------------------------------------------------------------------------------
// Records

// The device's Ed25519 key pair; both halves empty until one exists.
struct KeyPair {
    SecretBytes secret_key;
    std::vector<std::uint8_t> public_key;

    // Only a 64-byte secret key with a 32-byte public key counts as a key pair.
    bool is_valid() const { return secret_key.size() == 64 && public_key.size() == 32; }
    bool operator==(const KeyPair& other) const {
        return secret_key == other.secret_key && public_key == other.public_key;
    }
};

struct Config {
    std::string id;        // never written to the file; read when a file has it
    std::string enc_id;    // the sealed id
    std::string password;  // permanent-password storage, plain in memory when it was sealed plain
    std::string salt;
    KeyPair key_pair;
    bool key_confirmed = false;
    std::map<std::string, bool> keys_confirmed;

    bool operator==(const Config&) const = default;

    static std::span<const record_fields::Field<Config>> fields();
    // The record of Quorvane.toml; the default record on any failure.
    static Config load();
    // Writes a prepared copy (sealed id and password); failures are logged.
    void store() const;
    // The debug form without the password storage and the secret key.
    std::string debug() const;
};

struct Socks5Server {
    std::string proxy;
    std::string username;
    std::string password;

    bool operator==(const Socks5Server&) const = default;
};

struct Config2 {
    std::string rendezvous_server;
    std::int32_t nat_type = 0;
    std::int32_t serial = 0;
    std::string unlock_pin;       // plain in memory, sealed on disk
    std::string trusted_devices;  // sealed JSON text, in memory too
    std::optional<Socks5Server> socks;
    StringMap options;

    bool operator==(const Config2&) const = default;

    static std::span<const record_fields::Field<Config2>> fields();
    static Config2 load();
    // Seals the PIN and proxy password of a copy and writes it; failures are logged.
    void store() const;
};

namespace detail {
// The public key of KEY_PAIR_CACHE, filled from the stored file when empty; never generates
// a key pair. None when neither has one.
std::optional<std::vector<std::uint8_t>> cached_or_stored_public_key();

// Publishes Config2.options for the option lookup after each write that changed them.
struct StoredOptionsObserver {
    std::shared_ptr<const StringMap> published;
    void written(const Config2& config);
};
using Config2Cell = RwCell<Config2, StoredOptionsObserver>;

RwCell<Config>& config_cell();
Config2Cell& config2_cell();
}  // namespace detail

inline constexpr Lazy<RwCell<Config>> CONFIG{&detail::config_cell};
inline constexpr Lazy<detail::Config2Cell> CONFIG2{&detail::config2_cell};

Config init_config();
Config get_config();
// True when the record differed and was replaced and stored.
bool set_config(Config config);
void store_key_pair(KeyPair key_pair);

Config2 init_config2();
Config2 get_config2();
// Replaces the whole record; a change of trusted_devices makes the trusted-device cache
// load again from the new record.
bool set_config2(Config2 config);

// The per-user local record ("_local"); the service uses only its options.
struct LocalConfig {
    std::string remote_id;
    std::string kb_layout_type;
    std::array<std::int32_t, 4> size{};
    std::vector<std::string> fav;
    StringMap options;
    StringMap ui_bridge;

    bool operator==(const LocalConfig&) const = default;

    static std::span<const record_fields::Field<LocalConfig>> fields();
    // Never fails; a field that does not fit takes its default.
    static LocalConfig load();
    void store() const;
};

namespace detail {
RwCell<LocalConfig>& local_config_cell();
}  // namespace detail

inline constexpr Lazy<RwCell<LocalConfig>> LOCAL_CONFIG{&detail::local_config_cell};

namespace detail {
// For tests that share one process: this module's process-wide state as at the start of a
// process. The records load again from the current paths at their next use, the caches are
// empty, the settings maps empty and the names the built-in ones.
void start_afresh();
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Options

std::optional<std::string> get_or(const SettingsMap& first, const StringMap& middle, const SettingsMap& last,
                                  std::string_view key);
std::string get_option(std::string_view key);
StringMap get_options();
void set_option(const std::string& key, const std::string& value);
void set_options(StringMap options);
bool should_store_option(const SettingsMap& override_map, std::string_view key, const SettingsMap& default_map,
                         std::string_view value);
bool equals_default_setting(std::string_view key, std::string_view value);

// Local options: OVERRIDE_LOCAL_SETTINGS, then LocalConfig.options, then DEFAULT_LOCAL_SETTINGS.
std::string get_local_option(std::string_view key);
// Stores or removes one local option; writes the file only when it changed (and always for
// "lang" set to "default", which stores an empty "lang").
void set_local_option(const std::string& key, const std::string& value);

// ---------------------------------------------------------------------------------------
// Device identity

std::string get_id();
void set_id(const std::string& id);
std::optional<std::string> generate_id();
std::optional<std::string> auto_id();
KeyPair get_key_pair();

// ---------------------------------------------------------------------------------------
// Permanent password

inline constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";

// n characters, each alphabet[r mod size] for a uniformly random 64-bit r.
std::string random_string(std::size_t n, std::string_view alphabet);

// Opens a sealed plain password in place; the error text says why the storage is invalid.
Result<void> validate_permanent_password_storage(Config& config);
bool set_permanent_password(const std::string& password);
std::pair<std::string, std::string> get_preset_password();
bool has_preset_password();
std::pair<std::string, std::string> get_permanent_password_storage();
bool has_permanent_password();
bool uses_preset_password();
std::string get_salt();
void set_salt(const std::string& salt);

// ---------------------------------------------------------------------------------------
// Trusted devices

struct TrustedDevice {
    std::vector<std::uint8_t> hwid;  // the key for removal
    std::int64_t time = 0;           // when added, milliseconds since the Unix epoch
    std::string id;
    std::string name;
    std::string platform;

    bool operator==(const TrustedDevice&) const = default;
};

// An entry lives 90 days; one exactly that old is still kept.
inline constexpr std::int64_t kTrustedDeviceLifetimeMs = 7'776'000'000;
// The most JSON text of the list that is stored.
inline constexpr std::size_t kTrustedDevicesMaxJson = 0x100000;

// The clock's time in milliseconds since the Unix epoch; 0 for a clock set before it.
std::int64_t unix_millis(const platform::Clock& clock);
bool is_expired(const TrustedDevice& device, std::int64_t now_ms);

// The compact JSON array of the list (objects with "hwid", "time", "id", "name", "platform").
std::string trusted_devices_json(std::span<const TrustedDevice> devices);
// A JSON array whose elements are objects with the five members or arrays of the five values
// (hwid as bytes or as a string); none when the text deviates anywhere.
std::optional<std::vector<TrustedDevice>> parse_trusted_devices(std::string_view text);

// The current list: the cache once loaded, else the opened and unexpired list of Config2 (a
// list that lost expired entries is stored again at once).
std::vector<TrustedDevice> get_trusted_devices(const platform::Clock& clock = platform::real_clock());
// Drops expired entries, seals and stores the rest and caches it; a list whose JSON text is
// over kTrustedDevicesMaxJson bytes is refused (logged) and changes nothing.
void set_trusted_devices(std::vector<TrustedDevice> devices, const platform::Clock& clock = platform::real_clock());
std::string get_trusted_devices_json(const platform::Clock& clock = platform::real_clock());
// Removes the entries with these hardware ids and stores the list again in any case.
void remove_trusted_devices(std::span<const std::vector<std::uint8_t>> hwids,
                            const platform::Clock& clock = platform::real_clock());

// ---------------------------------------------------------------------------------------
// Single fields and locked flags

void set_nat_type(std::int32_t nat_type);
std::int32_t get_nat_type();
void set_serial(std::int32_t serial);
// Never below 3.
std::int32_t get_serial();
bool get_key_confirmed();
void set_key_confirmed(bool confirmed);
bool register_device_disabled();
bool change_permanent_password_disabled();
bool unlock_pin_disabled();
std::string get_unlock_pin();
void set_unlock_pin(const std::string& pin);
bool can_hide_connection_manager();

// ---------------------------------------------------------------------------------------
// Proxy

std::optional<Socks5Server> socks_from_options(const StringMap& options);
std::optional<Socks5Server> get_socks();
void set_socks(std::optional<Socks5Server> socks);

// ---------------------------------------------------------------------------------------
// Rendezvous servers

inline constexpr std::uint16_t kRendezvousPort = 21116;

// Stays empty in this system.
inline constexpr Lazy<RwCell<std::string>> FORCED_RENDEZVOUS_SERVER{&detail::forced_rendezvous_server};
// The built-in default server (a build setting).
inline constexpr Lazy<RwCell<std::string>> DEFAULT_RENDEZVOUS_SERVER{&detail::default_rendezvous_server};

std::string get_rendezvous_server();
std::vector<std::string> get_rendezvous_servers();
void update_server_latency(const std::string& server, std::int64_t latency);
void reset_server_latencies();
// The latencies recorded since the last reset.
std::map<std::string, std::int64_t> get_server_latencies();
std::int64_t get_online_state();

}  // namespace zelq_common::config
