/*
 * Turns a disk image into a running update script while leaving the installed application as it
 * is. The bundle is copied from the mounted image into a private temporary directory, where it
 * passes the tree walk, the signature check and the version comparison in that order. Backups of
 * the installed property lists and the script join it there, and the script receives all these
 * paths. Whether a user has an active connection is asked again at several points, because staging
 * takes time and a session can begin meanwhile. Helpers hand failures back as Result values, and
 * the first one ends the update.
 */
#include "src/platform/macos/installer.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/platform/bundle_signature.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/remove_tree.hpp"
#include "libs/platform/tool.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "src/ipc/os_error.hpp"
#include "src/ipc/user_session.hpp"
#include "src/platform/macos.hpp"
#include "src/platform/macos/session_users.hpp"
#include "src/platform/macos/update_script.hpp"
#include "src/updater/settings.hpp"

namespace platform::macos {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

using zelq_common::Error;
using zelq_common::fail;
namespace text = zelq_common::text;

std::string app_name() { return zelq_common::config::APP_NAME->get(); }

// Names inside an image and the versions of a release are the release host's text.
std::string shown(std::string_view outside) { return text::escape_control_chars(outside); }

// The name becomes part of paths and of the script's text, so only ASCII letters, digits, ".", "_"
// and "-" pass: "Acme-2" is accepted, while "My App", "a/b" and the empty name are refused.
bool safe_app_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Error start_failure(const platform::ToolError& error) {
    return error.err != 0 ? ipc::os_error(error.err) : Error::other(error.text);
}

// A tool that ran but exited with a failure still counts as a result here, so callers have to look
// at `status` or the output themselves.
Result<platform::ToolOutput> run(const std::string& tool, const std::vector<std::string>& args) {
    auto out = platform::run_tool(tool, args);
    if (!out) return fail(start_failure(out.error()));
    return std::move(*out);
}

// A private directory made by mktemp from `prefix` under the shared temporary directory.
Result<platform::ToolOutput> make_private_directory(std::string_view prefix) {
    // mktemp replaces the six X characters and prints the path with a newline, so callers trim the
    // output before using it.
    return run(platform::paths().mktemp, {"-d", platform::paths().tmp + "/" + std::string(prefix) + "XXXXXX"});
}

void remove_tmp(const std::string& tmp, bool warn) {
    if (const int err = platform::remove_tree(tmp); err != 0 && warn)
        ZLOG_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", tmp, ipc::os_error_text(err));
}

Result<std::string> create_tmp() {
    auto out = make_private_directory(updater::kInstallerDirectoryPrefix);
    if (!out) return fail(out.error());
    if (auto bad = text::utf8_error(out->standard_output))
        return fail(Error::invalid_data(fmt::format("[root-update] mktemp output error: {}", *bad)));
    const std::string tmp(text::trim(out->standard_output));
    // Also catches a mktemp that failed, since it then prints no path.
    if (tmp.empty()) return fail(Error::other("[root-update] Failed to create temp directory"));
    if (::chmod(tmp.c_str(), 0700) != 0) return fail(ipc::os_error(errno));
    return tmp;
}

Result<std::string> staged_version(const std::string& info_plist) {
    auto out = run(platform::paths().plist_buddy, {"-c", "Print :CFBundleShortVersionString", info_plist});
    if (!out) return fail(out.error());
    if (!out->status.success())
        return fail(Error::other(
            fmt::format("[root-update] failed to read staged bundle version: {}",
                        shown(text::trim(text::to_utf8_lossy(out->standard_error))))));
    // Strict here, because the value is later compared exactly; standard error above is only
    // displayed and may be decoded with losses.
    if (auto bad = text::utf8_error(out->standard_output))
        return fail(Error::invalid_data(fmt::format("[root-update] staged bundle version is not UTF-8: {}", *bad)));
    const std::string version(text::trim(out->standard_output));
    if (version.empty()) return fail(Error::invalid_data("[root-update] staged bundle version is empty"));
    return version;
}

// Nothing may sit at a recovery path: it holds a bundle an earlier update left for inspection.
Result<void> recovery_path_free(const std::string& path) {
    struct stat st {};
    // lstat sees a dangling link as an occupant too, where stat would call the path absent. Only
    // ENOENT means free; another error leaves the question open and stops the update.
    if (::lstat(path.c_str(), &st) == 0)
        return fail(Error::other(fmt::format("[root-update] stale application recovery path requires inspection: {}", path)));
    if (errno != ENOENT) return fail(ipc::os_error(errno));
    return {};
}

Result<void> staged_bundle_signed(const std::string& staged, const std::string& installed) {
    const auto key = zelq_common::password_security::base64_decode(updater::settings().update_signing_public_key);
    platform::BundleTrust trust{installed, {}};
    // The length test guards the copy below, which fills a fixed-size array and would overrun it
    // with a longer key. A key problem is reported as invalid input, a bundle that fails
    // verification as invalid data.
    if (!key || key->size() != trust.public_key.size())
        return fail(Error::invalid_input("[root-update] staged bundle signature check failed: no valid signing key is built in"));
    std::copy(key->begin(), key->end(), trust.public_key.begin());
    if (auto verified = platform::verify_bundle_signature(staged, trust); !verified)
        return fail(Error::invalid_data(fmt::format("[root-update] staged bundle signature check failed: {}",
                                                    shown(verified.error()))));
    return {};
}

Result<void> write_new_file(const std::string& path, const std::string& content) {
    // O_EXCL turns anything already at the path, a link included, into an error instead of writing
    // through it.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(ipc::os_error(errno));
    std::size_t written = 0;
    // write may take only part of the data: of 10000 bytes a first call may store 4096, and the
    // next starts at offset 4096 with 5904 left. A result of 0 becomes EIO, as retrying it could
    // loop forever.
    while (written < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(ipc::os_error(n < 0 ? errno : EIO));
        written += static_cast<std::size_t>(n);
    }
    // Released first so that the descriptor is closed exactly once, here, where a late write error
    // can still be reported.
    if (::close(fd.release()) != 0) return fail(ipc::os_error(errno));
    return {};
}

// realpath, with the system's error.
Result<std::string> canonical(const std::string& path) {
    // With a null buffer realpath allocates its result by malloc, hence std::free. The whole path
    // has to exist, so a dangling link comes back as an error.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(ipc::os_error(errno));
    return std::string(resolved.get());
}

// `path` lies in `root` (or is it), component by component.
bool inside(const std::string& path, const std::string& root) {
    // Both paths must be canonical, as ".." is not interpreted. "/" needs its own case because the
    // test below expects a slash after the root. That slash keeps "/a/F.framework2" out of
    // "/a/F.framework", and the index is valid because a path that starts with the root and
    // differs from it is longer.
    if (root == "/") return true;
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

Result<void> check_link(const std::string& path, const std::optional<std::string>& framework_root) {
    if (!framework_root) return fail(Error::invalid_data(fmt::format("[root-update] symlink in update bundle: {}", shown(path))));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(ipc::os_error(errno));
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the directory holding the link: in F.framework, a link to
    // "Versions/Current/F" becomes "F.framework/Versions/Current/F", and canonical then follows
    // Current to the real version directory.
    if (target.empty() || target.front() != '/') target = parent_of(path) + "/" + target;
    auto resolved = canonical(target);
    if (!resolved) return fail(resolved.error());
    // The root is resolved as well, because the way to it can contain links: /tmp on macOS leads
    // to /private/tmp, and a resolved target would never lie inside an unresolved root there.
    auto root = canonical(*framework_root);
    if (!root) return fail(root.error());
    if (!inside(*resolved, *root))
        return fail(Error::invalid_data(fmt::format("[root-update] symlink outside framework: {}", shown(path))));
    return {};
}

// The listing is complete and the directory closed before the caller goes deeper, so the walk
// holds only one directory open at a time, however deep the tree.
Result<std::vector<std::string>> entries_of(const std::string& path) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return fail(ipc::os_error(errno));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error; only an errno cleared just before the
        // call tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) return fail(ipc::os_error(errno));
    return names;
}

}  // namespace

InstallerHooks system_installer_hooks() {
    return {ipc::has_no_active_conns_blocking, console_session_users, &platform::real_sleeper(), {}};
}

Result<void> validate_update_bundle(const std::string& path, const std::optional<std::string>& framework_root) {
    // Depth first in listing order, as a recursive walk would go, on a stack of our own: a
    // downloaded image decides how deep the tree is.
    struct Pending {
        std::string path;
        // The innermost framework directory around `path`, or nothing outside one; links are held
        // to it.
        std::optional<std::string> framework_root;
    };
    std::vector<Pending> pending{{path, framework_root}};
    while (!pending.empty()) {
        Pending entry = std::move(pending.back());
        pending.pop_back();
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) != 0) return fail(ipc::os_error(errno));
        // Only a directory of the bundle itself is a framework root: a link named like one
        // would be checked against itself, and whatever it points at would lie "inside".
        if (S_ISDIR(st.st_mode) && entry.path != path) {
            // An inner framework replaces the outer one for everything below it, so a link in
            // B.framework inside A.framework may not point back into the rest of A.framework.
            const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
            if (text::is_valid_utf8(name) && name.ends_with(".framework")) entry.framework_root = entry.path;
        }
        if (S_ISREG(st.st_mode)) continue;
        if (S_ISLNK(st.st_mode)) {
            if (auto ok = check_link(entry.path, entry.framework_root); !ok) return ok;
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return fail(Error::invalid_data(fmt::format("[root-update] unsupported file in update bundle: {}", shown(entry.path))));
        auto names = entries_of(entry.path);
        if (!names) return fail(names.error());
        // Pushed in reverse so that the first name is popped first: for "a" and "b" the stack
        // receives b, then a, and a's whole subtree is finished before b.
        for (auto it = names->rbegin(); it != names->rend(); ++it)
            pending.push_back({entry.path + "/" + *it, entry.framework_root});
    }
    return {};
}

Result<void> backup_installed_plist(const std::string& source, const std::string& backup) {
    struct stat st {};
    // lstat, so a link in place of the property list is refused below instead of followed.
    if (::lstat(source.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return fail(Error::not_found(fmt::format("[root-update] required installed plist is missing: {}", source)));
        return fail(ipc::os_error(errno));
    }
    if (!S_ISREG(st.st_mode))
        return fail(Error::invalid_data(fmt::format("[root-update] plist is not a regular file: {}", source)));
    std::error_code error;
    // Without an overwrite option an existing backup is an error and stays as it is.
    std::filesystem::copy_file(source, backup, std::filesystem::copy_options::none, error);
    if (error) return fail(ipc::os_error(error.value()));
    return {};
}

// The forced detach works even while files on the volume are open. rmdir removes only an empty
// directory, so a detach that failed costs no content.
void detach_dmg(const std::string& mount_point) {
    (void)platform::run_tool(platform::paths().hdiutil, {"detach", mount_point, "-force"});
    ::rmdir(mount_point.c_str());
}

Result<void> mount_and_copy_dmg(const std::string& dmg_path, const std::string& destination) {
    auto made = make_private_directory(updater::kMountDirectoryPrefix);
    if (!made) return fail(made.error());
    const Error no_mount_point = Error::other("Failed to create a private DMG mount directory");
    if (!made->status.success()) return fail(no_mount_point);
    if (auto bad = text::utf8_error(made->standard_output))
        return fail(Error::invalid_data(fmt::format("Invalid DMG mount directory: {}", *bad)));
    const std::string mount_point(text::trim(made->standard_output));
    if (mount_point.empty()) return fail(no_mount_point);

    // The explicit mount point keeps the image's volume name from deciding the path, and -nobrowse
    // keeps the volume out of the Finder.
    auto attached = run(platform::paths().hdiutil, {"attach", "-nobrowse", "-mountpoint", mount_point, dmg_path});
    if (!attached) return fail(attached.error());
    if (!attached->status.success()) {
        ::rmdir(mount_point.c_str());
        return fail(Error::other(fmt::format("Failed to attach DMG image at {}: {}", dmg_path, attached->status.debug())));
    }

    auto copy = [&]() -> Result<void> {
        const std::string bundle = app_name() + ".app";
        const std::string source = mount_point + "/" + bundle;
        const std::string target = destination + "/" + bundle;
        // ditto copies the contents of the source directory into the target, so the target has to
        // name the bundle itself, not the directory above it.
        auto copied = run(platform::paths().ditto, {source, target});
        if (!copied) return fail(copied.error());
        if (!copied->status.success())
            return fail(Error::other(
                fmt::format("Failed to copy application from {} to {}: {}", source, target, copied->status.debug())));
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0)
            return fail(Error::not_found(fmt::format("Copy operation failed - destination not found at {}", target)));
        return {};
    };
    auto result = copy();
    detach_dmg(mount_point);
    return result;
}

// The hooks for connections, session users and sleeping are used without a test, so they must be
// set.
Result<void> install_update_from_dmg(const std::string& dmg_path, const std::string& expected_version,
                                     const InstallerHooks& hooks) {
    const std::string app = app_name();
    if (!safe_app_name(app)) return fail(Error::invalid_input("[root-update] unsafe application name"));
    auto made = create_tmp();
    if (!made) return fail(made.error());
    const std::string tmp = *made;

    const std::string daemon_plist = daemon_plist_path();
    const std::string agent_plist = agent_plist_path();
    const std::string installed_bundle = platform::paths().applications + "/" + app + ".app";
    const std::string staged_bundle = tmp + "/" + app + ".app";
    const std::string daemon_backup = tmp + "/daemon_plist.bak";
    const std::string agent_backup = tmp + "/agent_plist.bak";
    const std::string script = tmp + "/quorvane_update.sh";
    ZLOG_INFO(kLogTarget, "[root-update] Starting silent root update from {}", dmg_path);

    if (!hooks.has_no_active_conns()) return fail(Error::other("[root-update] Active session detected, deferring update."));
    struct stat st {};
    if (::stat(tmp.c_str(), &st) != 0)
        return fail(Error::not_found(fmt::format("[root-update] Temp directory does not exist: {}", tmp)));
    if (auto copied = mount_and_copy_dmg(dmg_path, tmp); !copied) return copied;
    // Everything further works on the copy. The caller may drop the image here although a later
    // check can still fail, so a retry may need the image again.
    if (hooks.image_released) hooks.image_released();
    ZLOG_INFO(kLogTarget, "[root-update] DMG extracted to {}", tmp);
    // The walk looks at file types and link targets and opens no regular file. Starting without a
    // framework root, it refuses a link outside a ".framework" directory.
    if (auto walked = validate_update_bundle(staged_bundle, std::nullopt); !walked) return walked;

    // Nothing of the staged bundle is read or run before its signature holds.
    if (auto signed_ok = staged_bundle_signed(staged_bundle, installed_bundle); !signed_ok) {
        remove_tmp(tmp, true);
        return signed_ok;
    }
    auto version = staged_version(staged_bundle + "/Contents/Info.plist");
    if (!version) {
        remove_tmp(tmp, true);
        return fail(version.error());
    }
    // Compared as plain text, so "1.4" does not match "1.4.0".
    if (*version != expected_version) {
        remove_tmp(tmp, true);
        return fail(Error::invalid_data(fmt::format("[root-update] staged bundle version mismatch: expected {}, found {}",
                                                    shown(expected_version), shown(*version))));
    }
    for (const auto& recovery : {installed_bundle + ".bak", installed_bundle + ".failed-update"}) {
        if (auto free = recovery_path_free(recovery); !free) {
            remove_tmp(tmp, false);
            return free;
        }
    }
    if (auto backed_up = backup_installed_plist(daemon_plist, daemon_backup); !backed_up) return backed_up;
    if (auto backed_up = backup_installed_plist(agent_plist, agent_backup); !backed_up) return backed_up;
    const std::string service = staged_bundle + "/Contents/MacOS/service";
    // stat follows links, but a link at this place has already been refused by the walk.
    if (::stat(service.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(Error::not_found(fmt::format("[root-update] staged service binary is missing: {}", service)));

    // Copying and verifying can take long enough for a session to begin, so the first answer no
    // longer counts.
    if (!hooks.has_no_active_conns()) {
        remove_tmp(tmp, false);
        return fail(Error::other("[root-update] Active session detected after extraction, deferring update."));
    }
    const Error started_session = Error::other("[root-update] active session started before update launch");
    hooks.sleeper->sleep_for(updater::settings().before_launch);
    if (!hooks.has_no_active_conns()) return fail(started_session);

    // The script is filled in for exactly these users. The list is taken again below, and a login
    // that turns {501} into {501, 502} stops the launch. The comparison needs the same order each
    // time, which the ascending list provides.
    const auto users = hooks.session_users();
    // The fields are filled by position and nearly all are strings, so two swapped values would
    // still compile. The labels have to equal those of agent_label and daemon_label.
    auto text_of_script = fill_update_script({agent_plist, users, "com.tovelin." + app + "_server", app,
                                              "com.tovelin." + app + "_service", daemon_plist, tmp, installed_bundle,
                                              daemon_backup, agent_backup, staged_bundle});
    if (!text_of_script) return fail(text_of_script.error());
    if (auto written = write_new_file(script, *text_of_script); !written) return written;
    auto chmod = run(platform::paths().chmod, {"+x", script});
    if (!chmod) return fail(chmod.error());
    if (!chmod->status.success())
        return fail(Error::other(
            fmt::format("[root-update] failed to make update script executable: {}", chmod->status.display())));
    if (hooks.session_users() != users)
        return fail(Error::other("[root-update] GUI session set changed before update launch"));
    // Asked once more directly before the launch to keep the unobserved gap short.
    if (!hooks.has_no_active_conns()) return fail(started_session);

    // Detached, so the script does not depend on this process staying alive; how it ends is not
    // seen here.
    auto started = platform::spawn_detached(platform::paths().bash, {script});
    if (!started) return fail(start_failure(started.error()));
    ZLOG_INFO(kLogTarget, "[root-update] Update script launched.");
    return {};
}

}  // namespace platform::macos
