#pragma once

#include <string>
#include <string_view>

#include "libs/zelq_common/src/error.hpp"

namespace updater {

using zelq_common::Result;

// A downloaded release image in a private directory of its own, which the caller removes.
struct DownloadedUpdate {
    std::string dir;
    std::string path;
    std::string version;
};

// Turns the release page URL into the URL of the arm64 disk image (every "tag" becomes
// "download", then "/quorvane-<version>-aarch64.dmg"), refuses it unless it lies in the
// product's release area on the release host, and downloads it over strict HTTPS, following
// only redirects that stay in that area, into a new root-only directory: the file is created
// exclusively (0600, no link followed), synced before success, and a body shorter than
// announced is an error. Logs its progress.
Result<DownloadedUpdate> download_update_dmg(const std::string& release_url);

// Whether a download URL lies in the release area: https, the release host exactly, no user,
// password, port, query or fragment, and the path /quorvane/quorvane/releases/download/
// <version>/<plain file name>, segment for segment as parsed.
bool allowlisted_download_path(std::string_view url);

// Not empty, no "/", "\" or ":", and neither "." nor "..".
bool is_plain_file_name(std::string_view text);

// The version as file names and URLs may use it: ASCII letters, digits, ".", "_", "+", "-",
// and neither "." nor "..".
bool is_safe_version(std::string_view version);

}  // namespace updater
