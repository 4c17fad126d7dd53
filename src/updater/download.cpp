/*
 * Turns a release page URL into a disk image URL, checks it, and streams the image into a fresh
 * private directory. The version and the URL are judged before a client or a directory exists, and
 * the same allowlist then serves as the client's redirect check. ImageSink takes the response in
 * order: the head, the body pieces, then finish once the transfer has succeeded. On success the
 * directory passes to the caller; after a failed transfer it is removed here if a head had
 * arrived.
 */
#include "src/updater/download.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "libs/platform/file_sync.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/remove_tree.hpp"
#include "libs/platform/tool.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "libs/zelq_common/src/url.hpp"
#include "src/common/version_check.hpp"
#include "src/ipc/os_error.hpp"
#include "src/updater/settings.hpp"
#include "src/zelqs_http/strict_client.hpp"

namespace updater {

namespace {

namespace http = zelqs_http::http_client;
namespace text = zelq_common::text;
using zelq_common::Error;
using zelq_common::fail;

constexpr std::string_view kArchitecture = "aarch64";

// Plain ranges rather than std::isalnum: the answer does not depend on the locale, and a negative
// char is no undefined behaviour.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "404 Not Found": the number and the standard reason phrase of the code.
std::string status_text(unsigned status) {
    namespace beast_http = boost::beast::http;
    // A number the library does not know maps to status::unknown, so 799 prints as "799 <unknown
    // status code>".
    const auto known = beast_http::int_to_status(status);
    const auto reason = known == beast_http::status::unknown ? std::string_view("<unknown status code>")
                                                             : std::string_view(beast_http::obsolete_reason(known));
    return fmt::format("{} {}", status, reason);
}

// A dot segment written with percent escapes, which a URL parser of the web's rules resolves
// away: the segments the server sees would not be the ones compared.
bool encoded_dot_segment(std::string_view segment) {
    // Works on a lower-case copy, so "%2E" and "%2e" compare alike. The lambda takes unsigned char
    // because tolower is undefined for negative values.
    std::string lower(segment);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "%2e" || lower == "%2e%2e" || lower == ".%2e" || lower == "%2e.";
}

// Splits at each slash after the first character, which is dropped unseen: the caller must have
// checked that the path starts with one. "/a/b" gives "a" and "b", and "/a/" gives "a" and an
// empty segment. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

Result<std::string> make_download_dir() {
    auto made = platform::run_tool(platform::paths().mktemp,
                                   {"-d", platform::paths().tmp + "/" + std::string(kDownloadDirectoryPrefix) + "XXXXXX"});
    // A tool that could not run keeps its errno when it has one; a mktemp that ran and failed is
    // reported below with its own error output.
    if (!made) return fail(made.error().err != 0 ? ipc::os_error(made.error().err) : Error::other(made.error().text));
    if (!made->status.success())
        return fail(Error::other(fmt::format("[root-update] Failed to create private download directory: {}",
                                             text::trim(text::to_utf8_lossy(made->standard_error)))));
    if (auto bad = text::utf8_error(made->standard_output))
        return fail(Error::invalid_data(fmt::format("[root-update] mktemp output error: {}", *bad)));
    std::string dir(text::trim(made->standard_output));
    // An empty name would make the image's path start at the root directory instead of in a
    // private one.
    if (dir.empty()) return fail(Error::other("[root-update] mktemp returned an empty download directory"));
    return dir;
}

// Streams the image into its file once a 2xx head has arrived; refuses any other head.
class ImageSink final : public http::BodySink {
public:
    explicit ImageSink(std::string path) : path_(std::move(path)) {}

    zelq_common::Result<void> head(const http::ResponseHead& head) override {
        // Set before the status is judged, so a refused head such as a 404 also counts as an
        // answer, and download_update_dmg then removes the directory.
        head_seen_ = true;
        if (head.status < 200 || head.status > 299) {
            return fail(Error::other(fmt::format("[root-update] Failed to download: {}", status_text(head.status))));
        }
        // Content-Length counts the bytes as sent, while an encoded body may reach write already
        // decoded. The two cannot be compared then, so no size is expected.
        if (auto length = head.header("Content-Length"); length && !compressed(head)) {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
            // The whole value must be a number that fits: "1024" is taken, while "1024x" or an
            // overflowing value leaves the size unset, and finish makes no comparison.
            if (error == std::errc() && end == length->data() + length->size()) expected_size_ = value;
        }
        // Never through a link, never over an existing file, readable by root only.
        file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_) return fail(ipc::os_error(errno));
        return {};
    }

    zelq_common::Result<void> write(std::span<const std::uint8_t> piece) override {
        // A write may take fewer bytes than offered: if 10000 of 16384 go out, the loop comes
        // round with the other 6384. An interrupted call is repeated, and a result of 0 counts as
        // an I/O error, so the loop cannot spin without progress.
        while (!piece.empty()) {
            const ssize_t n = ::write(file_.get(), piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(ipc::os_error(n < 0 ? errno : EIO));
            piece = piece.subspan(static_cast<std::size_t>(n));
            written_ += static_cast<std::uint64_t>(n);
        }
        return {};
    }

    // Once the body ended: all of it there and on storage.
    zelq_common::Result<void> finish() {
        // A body longer than announced fails as well as a shorter one.
        if (expected_size_ && written_ != *expected_size_)
            return fail(Error::invalid_data(
                fmt::format("[root-update] download ended after {} of {} bytes", written_, *expected_size_)));
        if (const int err = platform::full_sync(file_.get()); err != 0) return fail(ipc::os_error(err));
        // The descriptor is released first so that the destructor does not close it again, and
        // closing it here lets a late write error still be reported.
        if (::close(file_.release()) != 0) return fail(ipc::os_error(errno));
        return {};
    }

    bool head_seen() const { return head_seen_; }

private:
    // A missing, empty or "identity" encoding leaves the body as it is. The comparison is exact,
    // so another spelling counts as compressed and only costs the length check.
    static bool compressed(const http::ResponseHead& head) {
        const auto encoding = head.header("Content-Encoding");
        return encoding && !encoding->empty() && *encoding != "identity";
    }

    std::string path_;
    platform::UniqueFd file_;
    bool head_seen_ = false;
    std::optional<std::uint64_t> expected_size_;
    std::uint64_t written_ = 0;
};

// The yes-or-no test in the form a redirect check needs. The URL is escaped because the message
// ends up in the log.
Result<void> allowlisted(std::string_view url) {
    if (allowlisted_download_path(url)) return {};
    return fail(Error::invalid_input(
        fmt::format("[root-update] URL failed allowlist check: {}", text::escape_control_chars(url))));
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos && name != "." && name != "..";
}

// Holds for an empty version too, as all_of is true for no characters; allowlisted_download_path
// tests the URL's version segment for emptiness.
bool is_safe_version(std::string_view version) {
    return version != "." && version != ".." && std::all_of(version.begin(), version.end(), [](char c) {
               return is_ascii_alnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
           });
}

bool allowlisted_download_path(std::string_view text) {
    const auto host = settings().release_host;
    auto url = zelq_common::url::Url::parse(text);
    if (!url) return false;
    if (!text.starts_with("https://" + host + "/")) return false;
    if (url->scheme() != "https" || url->host() != host) return false;
    if (!url->username().empty() || url->password() || url->port()) return false;
    if (url->query() || url->fragment()) return false;
    if (!url->path().starts_with('/')) return false;
    const auto segments = path_segments(url->path());
    if (std::any_of(segments.begin(), segments.end(), encoded_dot_segment)) return false;
    // The count is tested first, which keeps the indexing in range.
    // /quorvane/quorvane/releases/download/1.2.3/quorvane-1.2.3-aarch64.dmg has exactly six
    // segments, the version being number 4 counted from 0.
    return segments.size() == 6 && segments[0] == "quorvane" && segments[1] == "quorvane" &&
           segments[2] == "releases" && segments[3] == "download" && !segments[4].empty() &&
           is_plain_file_name(segments[5]);
}

Result<DownloadedUpdate> download_update_dmg(const std::string& release_url) {
    // A URL ending in "/releases/tag/1.2.3" now ends in "/releases/download/1.2.3". A "tag"
    // elsewhere in it changes too; the allowlist judges the finished URL.
    const std::string base = text::replace_all(release_url, "tag", "download");
    const std::string version = common::release_version(base);
    if (!is_safe_version(version))
        return fail(Error::invalid_data(
            fmt::format("[root-update] unsafe version in release URL: {}", text::escape_control_chars(version))));
    const std::string url = fmt::format("{}/quorvane-{}-{}.dmg", base, version, kArchitecture);
    ZLOG_INFO(kLogTarget, "[root-update] New version: {}, downloading from {}", version, text::escape_control_chars(url));
    // The redirect check set below is for redirect targets, so the first URL has to be checked
    // here.
    if (auto checked = allowlisted(url); !checked) return fail(checked.error());
    auto client = zelqs_http::http_client::strict_https_client(url);
    if (!client) return fail(client.error());
    // Wherever the release host sends the request, it stays inside the release area.
    auto policy = client->config().redirects;
    // Only the check is replaced; the other redirect limits stay as the strict client set them.
    policy.check = allowlisted;
    client->set_redirects(std::move(policy));

    auto dir = make_download_dir();
    if (!dir) return fail(dir.error());
    // The sweep of stale directories matches mode 0700 exactly, so a directory left with another
    // mode would escape it.
    if (::chmod(dir->c_str(), 0700) != 0) return fail(ipc::os_error(errno));
    // The allowlist has shown the last segment to be a plain file name, so the path stays inside
    // the new directory.
    const std::string path = *dir + "/" + url.substr(url.rfind('/') + 1);

    ImageSink sink(path);
    auto fetched = client->send_streaming({http::Method::Get, url, {}, {}}, sink);
    // finish runs only after a complete transfer. Otherwise the sink's own error, such as a
    // refused status or a full disk, is preferred to the client's account of it.
    auto outcome = fetched ? sink.finish()
                           : zelq_common::Result<void>(
                                 fail(fetched.error().caller_error().value_or(fetched.error().to_error())));
    if (!outcome) {
        // A partial image never stays; a request that got no answer leaves the empty
        // directory to the sweep.
        if (sink.head_seen()) (void)platform::remove_tree(*dir);
        return fail(outcome.error());
    }
    ZLOG_INFO(kLogTarget, "[root-update] Downloaded to {}", path);
    return DownloadedUpdate{*dir, path, version};
}

}  // namespace updater
