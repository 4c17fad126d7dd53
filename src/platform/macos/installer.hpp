#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/error.hpp"

namespace platform::macos {

using zelq_common::Result;

// What the installer asks of the rest of the system; tests replace them.
struct InstallerHooks {
    // True when no user process reports an active connection.
    std::function<bool()> has_no_active_conns;
    // The ascending uids of the GUI sessions.
    std::function<std::vector<std::uint32_t>()> session_users;
    platform::Sleeper* sleeper = nullptr;
    // Told once the image is detached and its bundle staged, before the update script starts:
    // the caller drops the image then, as the script soon stops the service. May be empty.
    std::function<void()> image_released;
};

// The real ones: the user-session query, the session users and the real sleeper.
InstallerHooks system_installer_hooks();

// Stages the bundle of the disk image `dmg_path` in a fresh root-only directory, verifies it
// (no link or special file outside frameworks, signed by the installed bundle's signer, the
// expected version, the service executable present), backs up the installed property lists,
// writes the update script beside them and starts it detached. Success once the script runs;
// the installed bundle and property lists are never touched here. Asks the users before,
// during and just before the start, and gives up as soon as one is in a session.
Result<void> install_update_from_dmg(const std::string& dmg_path, const std::string& expected_version,
                                     const InstallerHooks& hooks = system_installer_hooks());

// Attaches the image on a private mount point, copies its App.app into `destination` and
// detaches it again (on every outcome after the attach).
Result<void> mount_and_copy_dmg(const std::string& dmg_path, const std::string& destination);

// Detaches the image and removes the then empty mount point; reports nothing.
void detach_dmg(const std::string& mount_point);

// Walks a staged bundle without following links: directories and regular files pass, a link
// only inside a ".framework" directory and pointing inside it, anything else fails naming the
// first offending entry.
Result<void> validate_update_bundle(const std::string& path, const std::optional<std::string>& framework_root);

// Copies an installed property list, which must be a regular file, to `backup`.
Result<void> backup_installed_plist(const std::string& source, const std::string& backup);

}  // namespace platform::macos
