/*
 * Runs the update check against a loopback HTTPS server, or a scripted transport, and looks at
 * what it leaves behind: the stored release URL, the events pushed to the UI, the requests sent
 * and the TLS choice remembered for the endpoint. A test sets the canned reply first, then runs
 * the check to its end, then reads those results. The stored URL, the TLS cache and the
 * fingerprint cache outlive a single check, so many tests run several checks in a fixed order and
 * depend on what the earlier ones left.
 */
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/fingerprint.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/testing/own_process.hpp"
#include "src/common/update_check.hpp"
#include "src/ui_bridge.hpp"
#include "tests/http_test_support.hpp"
#include "tests/updater_test_support.hpp"

namespace common {
namespace {

namespace http = zelqs_http::http_client;
namespace tls = zelq_common::tls;
using zelqs_http::testing::CannedResponse;
using zelqs_http::testing::HttpServer;
using zelqs_http::testing::ReceivedRequest;
using zelqs_http::testing::respond;

constexpr std::string_view kEndpoint = "https://api.quorvane.test/version/latest";
constexpr std::string_view kRelease = "https://code.quorvane.test/quorvane/quorvane/releases/tag/";

// The constructor body runs once the members exist, so the callback can use the lock and the event
// list at once. The replies are declared before the server whose handler reads them; members are
// destroyed in reverse order, so the server goes first and its handler never reads a destroyed
// reply.
class UpdateCheckTest : public ::testing::Test {
protected:
    UpdateCheckTest() {
        tls::clear_tls_caches();  // nothing remembered from an earlier test
        ui_bridge::register_event_stream("main", 7);
        // Each event is stored as the port, a space and the event's text, so one string shows both
        // where it was sent and what it said.
        ui_bridge::set_post_event_callback([this](ui_bridge::StreamPort port, const std::string& text) {
            std::lock_guard guard(lock);
            events.push_back(std::to_string(port) + " " + text);
            return true;
        });
    }
    // The callback holds a pointer to this fixture, so it has to be taken out before the fixture
    // is gone.
    ~UpdateCheckTest() override { ui_bridge::set_post_event_callback({}); }

    void answer(CannedResponse response) { reply.set(std::move(response)); }
    // Blocks until the check is done, so a test can read the stored URL and the server's requests
    // straight afterwards.
    Result<void> check(UpdateCheckLimits limits = {}) {
        return zelq_common::runtime::block_on(check_for_update(http::curl_transport(), limits));
    }
    // Returns a copy made under the lock, since the callback appends to the list under the same
    // lock.
    std::vector<std::string> pushed() {
        std::lock_guard guard(lock);
        return events;
    }

    updater::testing::UpdaterRoot root;
    updater::testing::CannedReply reply{respond(200, "{}")};
    updater::testing::CannedReply moved{respond(200, "{}")};  // what "/version/moved" answers
    std::mutex lock;
    std::vector<std::string> events;
    updater::testing::ProductServer server{root, [this](const ReceivedRequest& request) {
                                               return request.target == "/version/moved" ? moved.get() : reply.get();
                                           }};
};

// The HTTP client's text of a failed check.
std::string failure(std::string_view kind, std::string_view cause) {
    // Doubled braces print as single ones. The URL is the endpoint even when a redirect failed;
    // the refused target then stands in the cause.
    return fmt::format(R"(HttpError {{ kind: {}, url: "{}", cause: "{}" }})", kind, kEndpoint, cause);
}

TEST_F(UpdateCheckTest, OnlyAStrictlyNewerReleaseIsAnnouncedAndKept) {
    struct Row {
        std::string version;
        bool newer;
    };
    // The rows lie around 1.5.0, which itself is not newer. 1.10.0 must count as newer although
    // plain text order puts it before 1.5.0, and the suffix in 1.5.0-1 lifts it above 1.5.0. Rows
    // that are not newer follow newer ones, so a URL left over from the row before would be
    // noticed.
    const std::vector<Row> rows = {
        {"1.5.1", true}, {"1.5.0", false}, {"1.5.0-1", true}, {"1.5", false}, {"1.10.0", true}, {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        {
            std::lock_guard guard(lock);
            // Without this, the event of an earlier row would be counted in this one.
            events.clear();
        }
        const auto url = std::string(kRelease) + row.version;
        // The unknown nested field comes before the URL, so the parser has to skip a whole array
        // and object to reach it.
        answer(respond(200, R"({"other":[1,{"a":null}],"url":")" + url + R"("})"));
        ASSERT_TRUE(check());
        EXPECT_EQ(software_update_url(), row.newer ? url : "");
        if (row.newer) {
            ASSERT_EQ(pushed().size(), 1u);
            const auto event = pushed().front();
            // The 7 is the port registered for the stream in the fixture's constructor.
            EXPECT_TRUE(event.starts_with("7 {")) << event;
            EXPECT_NE(event.find(R"("name":"check_software_update_finish")"), std::string::npos) << event;
            EXPECT_NE(event.find(R"("url":")" + url + "\""), std::string::npos) << event;
        } else {
            EXPECT_TRUE(pushed().empty());
        }
    }
}

TEST_F(UpdateCheckTest, TheRequestIsOneCompactJsonPost) {
    answer(respond(200, R"({"url":"x"})"));
    ASSERT_TRUE(check());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/version/latest");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const auto& body = requests[0].body;
    EXPECT_TRUE(body.starts_with(R"({"os":"macos","os_version":")")) << body;
    const auto device = body.find(R"(","arch":"aarch64","device_id":[)");
    ASSERT_NE(device, std::string::npos) << body;
    EXPECT_TRUE(body.ends_with(R"(],"typ":"quorvane-client"})")) << body;
    EXPECT_EQ(body.find(' '), std::string::npos);
    // Starts at the match itself, so the text before the list is included. The last closing
    // bracket of the body is the one that ends the list, as only the typ field follows it.
    const auto numbers = body.substr(device, body.rfind(']') - device);
    // The matched text brings two commas of its own, one before arch and one before device_id.
    // Another 95 separate the list's 96 numbers, which gives 97.
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), ','), 96 + 1);  // the leading one, then 95
}

TEST_F(UpdateCheckTest, RepliesOfOtherShapesAndStatuses) {
    const auto url = std::string(kRelease) + "1.5.1";
    // A record may also come as an array with its fields in order, with blanks around it.
    answer(respond(200, " [\"" + url + "\"] \n"));
    ASSERT_TRUE(check());
    EXPECT_EQ(software_update_url(), url);
    // The status does not decide the outcome: this 404 is parsed like any other reply. Its 1.5.0
    // is not newer, so the check succeeds and empties the stored URL.
    answer(respond(404, R"({"url":")" + std::string(kRelease) + "1.5.0\"}"));
    ASSERT_TRUE(check());
    EXPECT_EQ(software_update_url(), "");

    // Stores a URL again, so that the failures below have an outcome they could wrongly overwrite.
    answer(respond(200, R"({"url":")" + url + "\"}"));
    ASSERT_TRUE(check());
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"{}", "missing field `url`"},
        {R"({"url":null})", "invalid type: null"},
        {R"({"url":"a","url":"b"})", "duplicate field `url`"},
        {R"({"url":5})", "invalid type: integer `5`"},
        {R"({"url":"a"} x)", "trailing characters"},
        {R"(["a","b"])", "trailing characters"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& [body, error] : bad) {
        SCOPED_TRACE(body);
        answer(respond(200, body));
        auto checked = check();
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().text().find(error), std::string::npos) << checked.error().text();
        // A failed check leaves the last outcome.
        EXPECT_EQ(software_update_url(), url);
    }
}

// A reply of padding and then a valid record, at the bound and one byte over it.
TEST_F(UpdateCheckTest, TheReplyIsHeldUpTo1MiBAndTheCheckEndsInItsTimeLimit) {
    const auto url = std::string(kRelease) + "1.5.1";
    const std::string record = R"({"url":")" + url + R"("})";
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    // The padding comes first, so a reply cut short would lose the record. The record is 73 bytes,
    // which makes 1048503 blanks and a reply of exactly 1048576 bytes.
    answer(respond(200, std::string(kLimit - record.size(), ' ') + record));
    ASSERT_TRUE(check());
    EXPECT_EQ(software_update_url(), url);

    answer(respond(200, std::string(kLimit + 1 - record.size(), ' ') + record));
    auto over = check();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), failure("Body", "response body too large"));
    EXPECT_EQ(software_update_url(), url);

    // Two bytes a second pass the low-speed limit; only the total limit ends the check.
    CannedResponse trickle = respond(200, std::string(1000, ' '));
    // At one byte every 500 ms the 1000 blanks would take over eight minutes, far beyond the 2000
    // ms allowed below.
    trickle.trickle = std::chrono::milliseconds(500);
    answer(trickle);
    auto slow = check({.total = std::chrono::milliseconds(2000)});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), zelq_common::ErrorKind::TimedOut);
    // Only the start of the cause is compared, because the elapsed time that follows differs from
    // run to run.
    EXPECT_NE(slow.error().text().find(fmt::format(R"(url: "{}", cause: "Timeout was reached: Operation timed out after)",
                                                   kEndpoint)),
              std::string::npos)
        << slow.error().text();
    EXPECT_EQ(software_update_url(), url);
}

TEST_F(UpdateCheckTest, RedirectsAreFollowedOnlyOverHttpsOnTheEndpointsHost) {
    // Both extra servers would answer with a valid record, so a redirect that was followed would
    // turn up as a successful check.
    HttpServer plain([](const ReceivedRequest&) { return respond(200, R"({"url":"x/9.9.9"})"); });
    HttpServer other_host([](const ReceivedRequest&) { return respond(200, R"({"url":"x/9.9.9"})"); },
                          std::pair{server.certificates().server_cert_file, server.certificates().server_key_file});
    const std::string to_plain = plain.url("/version/latest");
    const std::string to_other_host = other_host.url("/version/latest");
    // The host name is right and the scheme is https; the port alone makes this target a refused
    // one.
    const std::string to_other_port = "https://api.quorvane.test:8443/version/latest";
    auto refused = [](const std::string& target) {
        return failure("Redirect", "redirect refused: " + target + " is not https on the update endpoint's host");
    };
    struct Row {
        std::string name;
        unsigned status;
        std::string location;
        std::string error;  // empty: the check succeeds
    };
    const std::vector<Row> rows = {
        {"to plain http", 302, to_plain, refused(to_plain)},
        {"to another host", 307, to_other_host, refused(to_other_host)},
        {"to another port of the host", 308, to_other_port, refused(to_other_port)},
        {"on the endpoint's host", 307, "/version/moved", ""},
    };
    const auto url = std::string(kRelease) + "1.5.1";
    moved.set(respond(200, R"({"url":")" + url + R"("})"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The last row's location is a bare path, which is resolved against the endpoint and so
        // stays on its host.
        answer(respond(row.status, "", {{"Location", row.location}}));
        auto checked = check();
        if (row.error.empty()) {
            ASSERT_TRUE(checked) << checked.error().text();
            EXPECT_EQ(software_update_url(), url);
            // A 307 keeps the request method, so the second request has to be a POST again and not
            // a GET.
            EXPECT_EQ(server.requests().back().method, "POST");
            EXPECT_EQ(server.requests().back().target, "/version/moved");
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), row.error);
    }
    // The error text alone would not show that the refusal came before connecting; these counts
    // do, for all rows together.
    EXPECT_EQ(plain.connections(), 0u);
    EXPECT_EQ(other_host.connections(), 0u);
}

TEST_F(UpdateCheckTest, TheFingerprintIsKeptFromTheSecondCheckOn) {
    // Only a process's first fingerprint is not kept.
    if (zelq_common::testing::ran_in_own_process()) return;
    answer(respond(200, R"({"url":"x"})"));
    const auto names = std::span<const std::string_view>(zelq_common::fingerprint::kFieldNames);
    ASSERT_TRUE(check());
    EXPECT_FALSE(zelq_common::fingerprint::cached_fingerprint(names));
    ASSERT_TRUE(check());
    ASSERT_TRUE(zelq_common::fingerprint::cached_fingerprint(names));
    // Plants a list that no real fingerprint would give, so finding it in the next body proves
    // that the check reads the cache instead of computing the numbers anew.
    zelq_common::fingerprint::cache_fingerprint(names, {1, 2, 3});
    ASSERT_TRUE(check());
    EXPECT_NE(server.requests().back().body.find(R"("device_id":[1,2,3])"), std::string::npos);
}

TEST_F(UpdateCheckTest, TheWorkingTlsChoiceIsRemembered) {
    answer(respond(200, R"({"url":"x"})"));
    ASSERT_TRUE(check());
    EXPECT_EQ(tls::get_cached_tls_type(kEndpoint), tls::TlsType::PortableTls);
    EXPECT_EQ(tls::get_cached_insecure_fallback(kEndpoint, true), false);
}

TEST_F(UpdateCheckTest, ASelfSignedEndpointIsRefused) {
    // The answer names release 9.9.9, so accepting this server would store a URL and fail the
    // test.
    HttpServer self_signed([](const ReceivedRequest&) { return respond(200, R"({"url":"https://h/tag/9.9.9"})"); },
                           std::pair{server.certificates().self_signed_cert_file, server.certificates().self_signed_key_file});
    // Sends connections for the endpoint's host and port to the self-signed server, while the URL
    // and the name checked in the certificate stay the same.
    http::set_connect_to({"api.quorvane.test:443:127.0.0.1:" + std::to_string(self_signed.port())});
    // Turned on so that the test shows the update check refusing the certificate even when this
    // setting would allow a fallback.
    zelq_common::config::OVERRIDE_SETTINGS->insert("allow-insecure-tls-fallback", "Y");
    EXPECT_FALSE(check());
    EXPECT_EQ(software_update_url(), "");
    EXPECT_EQ(tls::get_cached_tls_type(kEndpoint), std::nullopt);
}

// The same ladder over the wire: a server that hangs up gives a failure to send, a body that
// does not decompress a failure after the answer began.
TEST_F(UpdateCheckTest, OnlyAHangUpWithNothingRememberedIsTriedOnceMore) {
    auto hang_up = respond(200);
    hang_up.action = CannedResponse::Action::Close;
    struct Step {
        std::string name;
        CannedResponse response;
        bool forget_choice;
        bool succeeds;
        std::size_t requests;
        std::optional<tls::TlsType> remembered;
    };
    // The order matters. The answer in the second step leaves the choice that the third relies on,
    // where a hang-up is not retried and the choice survives it. In the last step the handshake
    // worked and an answer began, so the choice is remembered although the check fails.
    const std::vector<Step> steps = {
        {"nothing remembered, hung up twice", hang_up, true, false, 2, std::nullopt},
        {"an answer", respond(200, R"({"url":"x"})"), true, true, 1, tls::TlsType::PortableTls},
        {"remembered, hung up", hang_up, false, false, 1, tls::TlsType::PortableTls},
        {"nothing remembered, a broken body", respond(200, "not gzip", {{"Content-Encoding", "gzip"}}), true, false, 1,
         tls::TlsType::PortableTls},
    };
    // The server's list of requests grows over the whole test, so each step counts only what came
    // after the previous one.
    std::size_t seen = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.forget_choice) tls::clear_tls_caches();
        answer(step.response);
        EXPECT_EQ(static_cast<bool>(check()), step.succeeds);
        EXPECT_EQ(server.requests().size() - seen, step.requests);
        seen = server.requests().size();
        EXPECT_EQ(tls::get_cached_tls_type(kEndpoint), step.remembered);
    }
}

// The choice ladder itself, with a transport whose outcome depends only on the choice.
TEST(UpdateCheckFallback, OnlyATransportFailureWithNothingRememberedTriesThePlatformTls) {
    updater::testing::UpdaterRoot root;
    tls::clear_tls_caches();
    const auto ok = zelqs_http::testing::response_of(200, R"({"url":"x/1.5.1"})");
    {
        zelqs_http::testing::ScriptedTransport transport;
        // Success is scripted for NativeTls alone. The attempt with PortableTls comes first and
        // fails, which leads to the second one.
        transport.script(tls::TlsType::NativeTls, false, ok);
        ASSERT_TRUE(zelq_common::runtime::block_on(check_for_update(transport)));
        EXPECT_EQ(transport.attempts(), (std::vector<std::string>{"PortableTls", "NativeTls"}));
        EXPECT_EQ(tls::get_cached_tls_type(kEndpoint), tls::TlsType::NativeTls);
    }
    {
        // Remembered now: one attempt, and its failure is the result.
        zelqs_http::testing::ScriptedTransport transport;
        // With nothing remembered this same kind of failure would lead to a second attempt. The
        // NativeTls choice left by the block above is what prevents it.
        transport.fail_all(zelqs_http::testing::send_failure(kEndpoint));
        auto checked = zelq_common::runtime::block_on(check_for_update(transport));
        ASSERT_FALSE(checked);
        EXPECT_EQ(transport.attempts(), std::vector<std::string>{"NativeTls"});
    }
    {
        // Nothing remembered, but a failure after the answer began: no second try.
        tls::clear_tls_caches();
        zelqs_http::testing::ScriptedTransport transport;
        transport.fail_all(http::HttpError(http::HttpError::Kind::Decode, kEndpoint, "bad gzip"));
        ASSERT_FALSE(zelq_common::runtime::block_on(check_for_update(transport)));
        EXPECT_EQ(transport.attempts(), std::vector<std::string>{"PortableTls"});
    }
}

}  // namespace
}  // namespace common
