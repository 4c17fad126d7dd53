#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/platform/detached_thread.hpp"
#include "libs/zelq_common/src/error.hpp"

namespace platform::macos {

using zelq_common::Result;

inline constexpr std::string_view kLogTarget = "libquorvane::platform::macos";

// The bytes of a file built into the executable; none for a name that is not one of them.
// Names compare as relative paths, component by component ("daemon.plist/" is "daemon.plist").
std::optional<std::span<const std::uint8_t>> embedded_resource(std::string_view name);

// A built-in file as text; an error naming it when it is missing or not UTF-8.
Result<std::string> embedded_text(std::string_view name);

// A property-list template adapted to this bundle and application name: the stock bundle
// identifier becomes the main bundle's, then "quorvane" the lower-cased application name,
// then "Quorvane" the application name.
std::string correct_plist_text(std::string_view template_text);

// The launchd labels of the daemon and the agent of the current application name, and where
// their property lists go (named after them).
std::string daemon_label();
std::string agent_label();
std::string daemon_plist_path();
std::string agent_plist_path();

// Writes `bytes` to a sibling temporary file (target + ".tmp." + pid, created exclusively,
// mode 0644), flushes it to storage and renames it over the target. On failure the target
// keeps its old content, the temporary file is gone, and the error is the system's.
Result<void> write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes);

// Writes the daemon property list, then the agent's; stops at the first failure.
Result<void> write_plists();

// Sends the shared application object its terminate message. A failure to send it (the
// runtime's exception, or no application class) is fatal.
void terminate_application();

// What starts the updater thread, the platform's detached thread unless a test build
// replaces it.
void set_updater_thread_starter(platform::DetachedThreadStarter start);

// Starts the detached updater thread "quorvane-auto-update" (2 MiB of stack), which runs the
// auto-update scheduler; when it cannot be created, logs why and returns, and the service
// runs without an updater.
void start_updater_thread();

// The service proper: logs the user name, starts the updater thread, then serves the
// "_service" channel on this thread.
// Returns only when that server could not start, after logging why.
void run_service();

}  // namespace platform::macos
