/*
 * Tests the download of a release image, from the rules for URLs, file names and versions to the
 * file on disk. The download turns a release page URL into an image URL, checks it against the
 * allowlist, makes a directory of its own and fetches the image into it, with redirects held to
 * the same allowlist. A loopback HTTPS server stands in for the release host, and the tests read
 * its requests and the directories under the test root to see how far each attempt got.
 */
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zelq_common/testing/log_capture.hpp"
#include "src/updater/download.hpp"
#include "src/zelqs_http/strict_client.hpp"
#include "tests/http_test_support.hpp"
#include "tests/updater_test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
namespace http = zelqs_http::http_client;
using zelqs_http::testing::CannedResponse;
using zelqs_http::testing::HttpServer;
using zelqs_http::testing::ReceivedRequest;
using zelqs_http::testing::respond;

// Ends in a slash, so a case can append a file name; used alone, it is a URL whose file name is
// empty.
const std::string kBase = "https://code.quorvane.test/quorvane/quorvane/releases/download/1.5.1/";

TEST(DownloadAllowlist, EveryConditionRejectsOnItsOwn) {
    testing::UpdaterRoot root;
    // Most refused rows differ from an accepted URL in one place, so a wrong result points at one
    // condition. The text has to match as written: an upper-case scheme or host is refused
    // although URL parsers treat it as equal, and so is a bare question mark or hash with nothing
    // after it. Percent-encoded dots count as dot segments, while an encoded slash stays part of
    // the file name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {kBase + "quorvane-1.5.1-aarch64.dmg", true},
        {"https://code.quorvane.test/quorvane/quorvane/releases/download/v%201/a%2Fb.dmg", true},  // as parsed, not decoded
        {"not a url", false},
        {"http://code.quorvane.test/quorvane/quorvane/releases/download/1.5.1/q.dmg", false},
        {"HTTPS://code.quorvane.test/quorvane/quorvane/releases/download/1.5.1/q.dmg", false},
        {"https://CODE.quorvane.test/quorvane/quorvane/releases/download/1.5.1/q.dmg", false},
        {"https://code.quorvane.test.evil/quorvane/quorvane/releases/download/1.5.1/q.dmg", false},
        {"https://user@code.quorvane.test/quorvane/quorvane/releases/download/1.5.1/q.dmg", false},
        {"https://code.quorvane.test:8443/quorvane/quorvane/releases/download/1.5.1/q.dmg", false},
        {kBase + "q.dmg?x=1", false},
        {kBase + "q.dmg?", false},
        {kBase + "q.dmg#", false},
        {kBase + "q.dmg#top", false},
        {kBase + "nested/q.dmg", false},
        {kBase + "q.dmg/", false},
        {kBase, false},
        {"https://code.quorvane.test/quorvane/quorvane/releases/download//q.dmg", false},
        {"https://code.quorvane.test/other/quorvane/releases/download/1.5.1/q.dmg", false},
        {"https://code.quorvane.test/quorvane/quorvane/releases/tag/1.5.1/q.dmg", false},
        {kBase + "..", false},
        {kBase + "%2e%2e", false},
        {"https://code.quorvane.test/quorvane/quorvane/releases/download/%2E/q.dmg", false},
        {kBase + "a:b.dmg", false},
        {kBase + "a\\b.dmg", false},
    };
    for (const auto& [url, accepted] : cases) EXPECT_EQ(allowlisted_download_path(url), accepted) << url;
}

TEST(DownloadAllowlist, PlainFileNamesAndSafeVersions) {
    // Only the exact names of one and two dots are refused for their dots; three dots or a leading
    // dot make an ordinary file name.
    const std::vector<std::pair<std::string, bool>> names = {
        {"quorvane-1.5.1-aarch64.dmg", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false},
        {"a\\b", false}, {"a:b", false}, {"...", true}, {".hidden", true},
    };
    for (const auto& [name, plain] : names) EXPECT_EQ(is_plain_file_name(name), plain) << name;
    // The empty version passes here. It is the allowlist that stops it later, because the image
    // URL then has an empty path segment between two slashes.
    const std::vector<std::pair<std::string, bool>> versions = {
        {"1.5.1", true}, {"1.5.1-beta_2+build", true}, {"", true}, {".", false}, {"..", false},
        {"1.5/..", false}, {"1.5 1", false}, {"1.5;id", false}, {"1.5%2f", false}, {"v\xc3\xa9", false},
    };
    for (const auto& [version, safe] : versions) EXPECT_EQ(is_safe_version(version), safe) << version;
}

TEST(StrictClient, OnlyHttpsUrls) {
    // The scheme is judged when the client is made, so the error is there before any request could
    // be sent.
    auto plain = http::strict_https_client("http://code.quorvane.test/x");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), "Strict HTTP client requires HTTPS: http://code.quorvane.test/x");
    EXPECT_FALSE(http::strict_https_client("no url"));
}

// Where a test redirects the image inside the release area.
const std::string kMovedTarget = "/quorvane/quorvane/releases/download/moved/quorvane-1.5.1-aarch64.dmg";

// The release host on a loopback HTTPS server, answering the probe's HEAD as it answers the GET.
class DownloadTest : public ::testing::Test {
protected:
    void answer(CannedResponse response) { reply.set(std::move(response)); }
    // Lists the download directories now under the test root, which shows what an attempt made and
    // what it left behind.
    std::vector<std::string> download_dirs() const {
        return testing::entries_with_prefix(root.join("tmp"), ".quorvanedownload-");
    }

    // The server's handler reads both replies through this fixture, so they are declared before it
    // and outlive it. Until a test sets a reply, each path answers 404.
    testing::UpdaterRoot root;
    testing::CannedReply reply{respond(404)};
    testing::CannedReply moved{respond(404)};
    testing::ProductServer server{root, [this](const ReceivedRequest& request) {
                                      return request.target == kMovedTarget ? moved.get() : reply.get();
                                  }};
};

// A release page, not an image. For this one the download asks for
// /quorvane/quorvane/releases/download/1.5.1/quorvane-1.5.1-aarch64.dmg on the same host, taking
// 1.5.1 from the last path segment.
const std::string kRelease = "https://code.quorvane.test/quorvane/quorvane/releases/tag/1.5.1";

TEST_F(DownloadTest, TheImageLandsInAPrivateFileOfItsOwnDirectory) {
    const std::string image(100'000, 'i');
    answer(respond(200, image));
    auto downloaded = download_update_dmg(kRelease);
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    EXPECT_EQ(downloaded->version, "1.5.1");
    EXPECT_EQ(downloaded->path, downloaded->dir + "/quorvane-1.5.1-aarch64.dmg");
    EXPECT_EQ(testing::read_file(downloaded->path), image);
    struct stat st {};
    ASSERT_EQ(::stat(downloaded->dir.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(downloaded->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(server.requests().back().target, "/quorvane/quorvane/releases/download/1.5.1/quorvane-1.5.1-aarch64.dmg");
}

TEST_F(DownloadTest, ARedirectInsideTheReleaseAreaIsFollowed) {
    // The target has the shape the allowlist wants, with "moved" in the place of the version, so
    // the redirect is allowed although its version segment differs from the release.
    answer(respond(302, "", {{"Location", kMovedTarget}}));
    moved.set(respond(200, "the image"));
    auto downloaded = download_update_dmg(kRelease);
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    EXPECT_EQ(testing::read_file(downloaded->path), "the image");
    EXPECT_EQ(downloaded->path, downloaded->dir + "/quorvane-1.5.1-aarch64.dmg");
    EXPECT_EQ(server.requests().back().target, kMovedTarget);
}

TEST_F(DownloadTest, FailuresSayWhyAndLeaveNoPartialImage) {
    // Another host on a server of its own, to see that nothing ever reaches it.
    HttpServer elsewhere([](const ReceivedRequest&) { return respond(200, "another image"); });
    const auto port = std::to_string(server.port());
    // The third entry leads the other host to a real listener, so following that redirect would
    // show up as a connection there and not just as a failed name lookup.
    http::set_connect_to({"api.quorvane.test:443:127.0.0.1:" + port, "code.quorvane.test:443:127.0.0.1:" + port,
                          "elsewhere.quorvane.test:443:127.0.0.1:" + std::to_string(elsewhere.port())});
    const std::string to_http = "http://code.quorvane.test/quorvane/quorvane/releases/download/1.5.1/x.dmg";
    const std::string to_other_host =
        "https://elsewhere.quorvane.test/quorvane/quorvane/releases/download/1.5.1/quorvane-1.5.1-aarch64.dmg";
    // The host and scheme are right; the extra path segment alone puts this target outside the
    // area.
    const std::string out_of_area = "/quorvane/quorvane/releases/download/1.5.1/nested/x.dmg";
    const std::string refused = "[root-update] URL failed allowlist check: ";
    struct Row {
        std::string name;
        CannedResponse response;
        std::string error;  // the start of the error text
        // A refused redirect leaves its directory behind, empty. A bad status or a transfer that
        // breaks off removes the directory as well.
        bool directory_stays;
    };
    CannedResponse short_body = respond(200, "only part");
    // The body has 9 bytes but 1000 are announced, so the connection ends before the transfer is
    // complete.
    short_body.content_length = 1000;
    const std::vector<Row> rows = {
        // First, while no TLS choice is remembered, so the probe's HEAD meets the redirect too.
        {"a redirect to another host", respond(301, "", {{"Location", to_other_host}}), refused + to_other_host, true},
        {"not found", respond(404, "gone"), "[root-update] Failed to download: 404 Not Found", false},
        {"an odd status", respond(470, ""), "[root-update] Failed to download: 470 <unknown status code>", false},
        // The transfer itself refuses a body shorter than its announced length.
        {"a short body", short_body,
         "HttpError { kind: Body, url: \"https://code.quorvane.test/quorvane/quorvane/releases/download/1.5.1/"
         "quorvane-1.5.1-aarch64.dmg\", cause: \"Transferred a partial file",
         false},
        {"a redirect to http", respond(302, "", {{"Location", to_http}}), refused + to_http, true},
        {"a redirect out of the release area", respond(307, "", {{"Location", out_of_area}}),
         refused + "https://code.quorvane.test" + out_of_area, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the row before left, so the count below belongs to this row alone.
        for (const auto& dir : download_dirs()) fs::remove_all(dir);
        answer(row.response);
        auto downloaded = download_update_dmg(kRelease);
        ASSERT_FALSE(downloaded);
        // Compares only the beginning, since the transfer library's own message goes on after the
        // part given in the row.
        EXPECT_TRUE(downloaded.error().text().starts_with(row.error)) << downloaded.error().text();
        EXPECT_EQ(download_dirs().size(), row.directory_stays ? 1u : 0u);
        for (const auto& dir : download_dirs()) EXPECT_TRUE(fs::is_empty(dir));
    }
    EXPECT_EQ(elsewhere.connections(), 0u);
    // The redirect out of the area stays on the release host, so a connection count could not
    // reveal it; the requested paths can.
    for (const auto& request : server.requests()) EXPECT_EQ(request.target.find("/nested/"), std::string::npos);
}

TEST_F(DownloadTest, URLsOutsideTheReleaseAreaAreNeverRequested) {
    // Every "tag" in the URL becomes "download", also the one in the host name tag.quorvane.test,
    // and the allowlist then refuses the resulting host. The version is checked before the
    // allowlist, so a bad version is reported by itself and not as part of an image URL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://code.quorvane.test/quorvane/quorvane/releases/tag/",
         "[root-update] URL failed allowlist check: https://code.quorvane.test/quorvane/quorvane/releases/download/"
         "/quorvane--aarch64.dmg"},
        {"https://code.quorvane.test/quorvane/quorvane/releases/tag/1.5;id",
         "[root-update] unsafe version in release URL: 1.5;id"},
        {"https://code.quorvane.test/quorvane/quorvane/releases/tag/..", "[root-update] unsafe version in release URL: .."},
        {"https://tag.quorvane.test/quorvane/quorvane/releases/tag/1.5.1",
         "[root-update] URL failed allowlist check: https://download.quorvane.test/quorvane/quorvane/releases/download/"
         "1.5.1/quorvane-1.5.1-aarch64.dmg"},
        // The host's text is quoted escaped, so each log line stays one line.
        {"https://code.quorvane.test/quorvane/quorvane/releases/tag/1.5\n[root-update] Done!",
         R"([root-update] unsafe version in release URL: 1.5\n[root-update] Done!)"},
        {"https://code.quorvane.test\x1b[2J\r/quorvane/quorvane/releases/tag/1.5.1",
         R"([root-update] URL failed allowlist check: https://code.quorvane.test\u{1b}[2J\r/quorvane/quorvane/releases/)"
         "download/1.5.1/quorvane-1.5.1-aarch64.dmg"},
    };
    zelq_common::testing::LogCapture logs;
    for (const auto& [release, error] : cases) {
        auto downloaded = download_update_dmg(release);
        ASSERT_FALSE(downloaded) << release;
        EXPECT_EQ(downloaded.error().text(), error);
    }
    // Searches the captured log for raw line breaks, carriage returns and escape characters. A
    // single one would let text from a release URL start a log line of its own or control the
    // terminal.
    EXPECT_EQ(logs.count_containing("\n") + logs.count_containing("\r") + logs.count_containing("\x1b"), 0u);
    // The URL is logged before it is judged, so even a refused one reaches the log and has to be
    // escaped there too.
    EXPECT_EQ(logs.count_containing(R"(downloading from https://code.quorvane.test\u{1b}[2J\r/quorvane/)"), 1u);
    EXPECT_TRUE(server.requests().empty());
    // No directory exists either, so the refusal comes before mktemp is run.
    EXPECT_TRUE(download_dirs().empty());
}

TEST_F(DownloadTest, AMktempThatPrintsOnlyBlanksIsAnError) {
    // The script exits with success, so only its output can reveal the problem. The blanks have to
    // be trimmed before the test for emptiness, or they would be taken for a directory name.
    testing::write_file(root.tools() + "/mktemp", "#!/bin/sh\necho '   '\n", 0755);
    // Changes a copy of the current paths, so the other tools keep the places they already had.
    auto p = platform::paths();
    p.mktemp = root.tools() + "/mktemp";
    platform::set_paths(p);
    auto downloaded = download_update_dmg(kRelease);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().text(), "[root-update] mktemp returned an empty download directory");
}

}  // namespace
}  // namespace updater
