#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::string_view kLogTarget = "libquorvane::updater";

// Private directories under the shared temporary directory, made by mktemp from these
// prefixes followed by "XXXXXX".
inline constexpr std::string_view kInstallerDirectoryPrefix = ".quorvaneupdate-root-";
inline constexpr std::string_view kDownloadDirectoryPrefix = ".quorvanedownload-";
inline constexpr std::string_view kMountDirectoryPrefix = ".quorvanemount-";

// The stock application name: any other one marks a custom client, which is never updated.
inline constexpr std::string_view kStockAppName = "Quorvane";

// The marker the update script's rollback touches, and the lock of one update cycle.
std::string failure_marker_path();
std::string update_lock_path();

// The updater's built-in values and waits. The defaults are the build settings and the
// product's timings, but for the release key, which the executable puts in at start; only
// tests and the test build of the executable replace them, before the updater starts. The
// production binary never takes them from anywhere else.
struct Settings {
    // The update check's endpoint (https, path "/version/latest").
    std::string update_endpoint;
    // The only host release images are downloaded from.
    std::string release_host;
    // The version of this build, compared with the announced release.
    std::string running_version;
    // Standard Base64 of the Ed25519 key that release bundles are signed with: the
    // executable's build setting, which it puts in at start; empty before.
    std::string update_signing_public_key;

    std::chrono::nanoseconds start_delay = std::chrono::seconds(30);
    std::chrono::nanoseconds failure_backoff = std::chrono::seconds(1800);
    std::chrono::nanoseconds after_active_session = std::chrono::seconds(600);
    std::chrono::nanoseconds after_nothing_to_do = std::chrono::seconds(86400);
    std::chrono::nanoseconds after_install = std::chrono::seconds(1800);
    std::chrono::nanoseconds after_failure = std::chrono::seconds(1800);
    // The installer's pause before its last questions to the users.
    std::chrono::nanoseconds before_launch = std::chrono::seconds(3);
    // The update script's two fixed waits, as sleep(1) takes them.
    std::string script_short_sleep = "1";
    std::string script_long_sleep = "2";
};

// A copy of the process-wide record.
Settings settings();
void set_settings(Settings settings);

}  // namespace updater
