/*
 * Prepares and runs the background service on macOS: property-list templates built into the
 * executable are adapted and written out as launchd jobs, and the service's own main routine lives
 * here too. On the first path a template goes from the embedded table through the text
 * substitutions to an atomic file write, with failures passed back as Result values. Labels, paths
 * and texts each read the configured application name anew, so they agree only while it stays
 * unchanged. On the second path the updater thread has to start first, because serving the channel
 * occupies the calling thread.
 */
#include "src/platform/macos.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "libs/platform/application.hpp"
#include "libs/platform/detached_thread.hpp"
#include "libs/platform/file_sync.hpp"
#include "libs/platform/files.hpp"
#include "libs/platform/main_bundle.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/thread_name.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "src/common/process_info.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/ipc/os_error.hpp"
#include "src/ipc/server.hpp"
#include "src/platform/macos/resources.hpp"
#include "src/updater/scheduler.hpp"
#include "src/updater/settings.hpp"

namespace platform::macos {

namespace {

using zelq_common::Error;
using zelq_common::fail;

constexpr std::string_view kStockBundleIdentifier = "com.tovelin.quorvane";

// Path components as a relative path has them: separators collapse, "." inside is dropped,
// a leading "." and a leading "/" count.
std::vector<std::string_view> components(std::string_view path) {
    // The parts are views into `path`, so its text must outlive them. "./a//b/" gives ".", "a",
    // "b"; "/./a" gives "/", "a"; an empty path gives no parts. ".." is kept as an ordinary part.
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) parts.emplace_back("/");
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (!part.empty() && (part != "." || (first && parts.empty()))) parts.push_back(part);
        first = false;
        start = end + 1;
    }
    return parts;
}

// Full Unicode lower-casing (final sigma and the dotted capital I included).
std::string to_lowercase(std::string_view text) {
    // The root locale keeps the result independent of the machine's language; Turkish rules would
    // turn "I" into a dotless i.
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string app_name() { return zelq_common::config::APP_NAME->get(); }

std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::span<const std::uint8_t>> embedded_resource(std::string_view name) {
    const auto wanted = components(name);
    for (const auto& file : detail::embedded_files()) {
        if (components(file.name) == wanted) return file.bytes;
    }
    return std::nullopt;
}

Result<std::string> embedded_text(std::string_view name) {
    auto bytes = embedded_resource(name);
    if (!bytes) return fail(Error::not_found(fmt::format("{} not found in embedded resources", name)));
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!zelq_common::text::is_valid_utf8(text)) return fail(Error::invalid_data(fmt::format("Failed to read {}", name)));
    return text;
}

std::string correct_plist_text(std::string_view template_text) {
    std::string text(template_text);
    // The identifier goes first because it contains "quorvane": after the name pass it would no
    // longer be found. Without a main bundle identifier it is left to that pass, so for the name
    // "Acme" it ends as "com.tovelin.acme".
    if (auto identifier = platform::main_bundle_identifier()) {
        text = zelq_common::text::replace_all(text, kStockBundleIdentifier, zelq_common::text::to_utf8_lossy(*identifier));
    }
    const auto name = app_name();
    text = zelq_common::text::replace_all(text, "quorvane", to_lowercase(name));
    return zelq_common::text::replace_all(text, "Quorvane", name);
}

// For the name "Acme" this is "com.tovelin.Acme_service", case kept. install_update_from_dmg
// spells out this label and the agent's for its script, so a change has to be made there too.
std::string daemon_label() { return "com.tovelin." + app_name() + "_service"; }

std::string agent_label() { return "com.tovelin." + app_name() + "_server"; }

std::string daemon_plist_path() { return platform::paths().library + "/LaunchDaemons/" + daemon_label() + ".plist"; }

std::string agent_plist_path() { return platform::paths().library + "/LaunchAgents/" + agent_label() + ".plist"; }

Result<void> write_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes) {
    // Lying beside the target keeps the temporary file on the same file system, which rename needs
    // to replace the target in one step.
    const std::string temporary = fmt::format("{}.tmp.{}", target, ::getpid());
    int fd = -1;
    // Callers build the error from errno before this runs, so close and unlink cannot overwrite
    // it.
    auto give_up = [&](Error error) -> Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return fail(std::move(error));
    };

    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return give_up(ipc::os_error(errno));
    // Exactly 0644 whatever the umask: launchd refuses group- or world-writable jobs.
    if (::fchmod(fd, 0644) != 0) return give_up(ipc::os_error(errno));
    if (auto written = platform::write_all(fd, bytes); !written)
        return give_up(written.error().wrote_nothing ? Error::other("failed to write whole buffer")
                                                     : ipc::os_error(written.error().err));
    // Flushed before the rename, since otherwise a power loss could leave the target's name on
    // content that never reached the disk.
    if (int err = platform::full_sync(fd); err != 0) return give_up(ipc::os_error(err));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up(ipc::os_error(errno));
    ::close(fd);
    return {};
}

Result<void> write_plists() {
    const auto daemon_target = daemon_plist_path();
    const auto agent_target = agent_plist_path();

    auto daemon = embedded_text("daemon.plist");
    if (!daemon) return fail(daemon.error());
    const auto daemon_text = correct_plist_text(*daemon);
    auto agent = embedded_text("agent.plist");
    if (!agent) return fail(agent.error());
    const auto agent_text = correct_plist_text(*agent);

    // Both texts are complete before the first write, so a missing template changes neither file.
    // If the second write fails, the new daemon list stays in place beside the old agent list.
    if (auto written = write_file_atomically(daemon_target, as_bytes(daemon_text)); !written) return written;
    if (auto written = write_file_atomically(agent_target, as_bytes(agent_text)); !written) return written;
    ZLOG_INFO(kLogTarget, "[write-plists] Wrote daemon and agent plists");
    return {};
}

namespace {

std::atomic<platform::DetachedThreadStarter> updater_thread_starter{platform::start_detached_thread};

}  // namespace

void set_updater_thread_starter(platform::DetachedThreadStarter start) { updater_thread_starter.store(start); }

void start_updater_thread() {
    const auto body = [] {
        // The thread names itself because macOS can set only the calling thread's name.
        platform::set_current_thread_name("quorvane-auto-update");
        updater::auto_update_scheduler();
    };
    if (const int err = updater_thread_starter.load()(body, 2 * 1024 * 1024); err != 0)
        ZLOG_ERROR(updater::kLogTarget, "[root-update] Failed to start scheduler thread: {}", ipc::os_error_text(err));
}

void run_service() {
    // The name is looked up only when the line is written.
    ZLOG_INFO(kLogTarget, "Username: {}", common::current_user_name());
    start_updater_thread();
    auto error = ipc::serve_ipc("_service", ipc::connection_tasks(ipc::service_dispatcher()));
    ZLOG_ERROR(kLogTarget, "Failed to start ipc_service: {}", error.text());
}

void terminate_application() {
    // Qualified, because the bare name would call this same function again without end.
    auto sent = platform::terminate_application();
    if (sent) return;
    ZLOG_ERROR(kLogTarget, "{}", sent.error());
    // abort runs no destructors, so lines still buffered in the logger would be lost without this
    // flush.
    if (auto logger = zelq_common::log::logger()) logger->flush();
    std::abort();
}

}  // namespace platform::macos
