// The switch grant against a real loopback API server, and through the dispatcher.

#include <sodium.h>

#include <array>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/peers.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/common/api_request.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/zelqs_http/sync.hpp"
#include "tests/http_test_support.hpp"

namespace zelqs_http::sync {
namespace {

namespace config = zelq_common::config;
namespace json = zelq_common::json;
namespace runtime = zelq_common::runtime;
using testing::HttpServer;
using testing::ReceivedRequest;
using testing::respond;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// Follows register_switch_grant from the code it is given to the signed request it posts, and from
// the server's answer to a retry or a log line. A scripted loopback server keeps the requests;
// check_request then computes the expected body anew from the code, the device id and the key pair
// in the config, and verifies the signature. The API address and the locked settings are
// process-wide, so the fixture saves and restores them. The last test starts from a message to the
// dispatcher instead and waits for the request that follows its reply.
constexpr std::string_view kTarget = "libquorvane::zelqs_http::sync";
// The code that most checks here start from. It must not show up in a request; only the verifier
// made from it is sent.
constexpr std::string_view kCode = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

std::string b64(std::span<const std::uint8_t> bytes) { return zelq_common::password_security::base64_encode(bytes); }

// Computes the digest apart from the code under test. Its 32 bytes come out as 44 characters of
// padded base64.
std::string sha256_b64(std::string_view text) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return b64(digest);
}

// The API server: one scripted answer per request, in order; the last repeats.
class ApiServer {
public:
    // The handler can run outside the test's thread, hence the lock, and it copies the answer
    // before popping it. The list must not be empty, as front() is read for every request. The
    // text "not found" is sent with status 404, other answers with 200.
    explicit ApiServer(std::vector<std::string> answers)
        : answers_(answers.begin(), answers.end()),
          server_([this](const ReceivedRequest&) {
              std::lock_guard guard(lock_);
              std::string answer = answers_.front();
              if (answers_.size() > 1) answers_.pop_front();
              return respond(answer == "not found" ? 404 : 200, answer, {{"Content-Type", "application/json"}});
          }) {}
    HttpServer& http() { return server_; }

private:
    std::mutex lock_;
    std::deque<std::string> answers_;
    // Declared last, so the lock and the answers exist before a request can reach the handler and
    // are destroyed only after the server.
    HttpServer server_;
};

class SwitchGrantTest : public zelq_common::testing::ConfigHome {
protected:
    SwitchGrantTest() {
        if (sodium_init() < 0) std::abort();
        zelq_common::tls::clear_tls_caches();
        // The 999 ms show that a timestamp is cut to whole seconds, not rounded: it has to be
        // 1700000000, not 1700000001.
        clock.set_system(platform::SystemTime(std::chrono::milliseconds(1'700'000'000'999)));
    }
    ~SwitchGrantTest() override {
        common::built_in_api_server().set(saved_api_);
        config::LOCKED_SETTINGS->set(saved_locked_);
    }

    std::vector<std::string> sync_logs(Level level) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records())
            if (r.level == level && r.target == kTarget) out.push_back(r.message);
        return out;
    }

    // The member of a request body, checked to be a string.
    static std::string body_member(const json::Value& body, std::string_view key) {
        for (const auto& m : body.as_object())
            if (m.key == key) return m.value.as_string();
        return "<absent>";
    }

    // Checks one request as the server saw it and gives its timestamp.
    std::string check_request(const ReceivedRequest& request) const {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/switch-grant");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        const auto parsed = json::parse(request.body);
        EXPECT_TRUE(parsed && parsed->type() == json::Value::Type::Object) << request.body;
        // EXPECT_TRUE lets the function go on, so a body that does not parse has to be caught
        // before it is dereferenced.
        if (!parsed) return {};
        const std::string id = config::get_id();
        // A hash over a hash: the label, a zero byte and the base64 hash of the code are hashed
        // again. '\0' is added as a char, since the string literal "\0" would add nothing.
        const std::string verifier = sha256_b64(std::string(QV_SWITCH_CODE_VERIFIER_LABEL) + '\0' + sha256_b64(kCode));
        const std::string timestamp = body_member(*parsed, "timestamp");
        const std::string signature = body_member(*parsed, "signature");
        // Compares the whole text, which fixes the order of the members, the lack of spaces and
        // the timestamp as a string. Signature and timestamp come from the body itself, so they
        // are judged separately, below and by the caller.
        EXPECT_EQ(request.body, R"({"id":")" + id + R"(","signature":")" + signature +
                                    R"(","switch_code_verifier":")" + verifier + R"(","timestamp":")" + timestamp +
                                    R"("})");
        EXPECT_EQ(request.body.find(kCode), std::string::npos) << "the code never leaves the device";
        // 64 bytes make 88 characters of padded base64.
        EXPECT_EQ(signature.size(), 88u);

        // Label, id, verifier and timestamp are signed together, with zero bytes between them. As
        // the timestamp is part of the message, a retry with the server's time needs a new
        // signature.
        const std::string message = std::string(QV_SWITCH_GRANT_LABEL) + '\0' + id + '\0' + verifier + '\0' + timestamp;
        const auto raw = zelq_common::password_security::base64_decode(signature);
        EXPECT_TRUE(raw && raw->size() == crypto_sign_BYTES);
        const auto public_key = config::get_key_pair().public_key;
        if (raw) {
            EXPECT_EQ(crypto_sign_verify_detached(raw->data(), reinterpret_cast<const std::uint8_t*>(message.data()),
                                                  message.size(), public_key.data()),
                      0);
        }
        return timestamp;
    }

    platform::testing::FakeClock clock;
    LogCapture logs;

private:
    // Read before the constructor body or a test changes anything, so the destructor can put the
    // earlier values back.
    std::string saved_api_ = common::built_in_api_server().get();
    config::StringMap saved_locked_ = config::LOCKED_SETTINGS->get();
};

// A retry needs accepted to be false and server_time to be an integer that fits 64 signed bits;
// 9223372036854775808 is one past the largest, so it counts as a plain rejection. The retry sends
// the server's time as it is, even -5, and a second rejection ends the matter whatever time comes
// with it.
TEST_F(SwitchGrantTest, TheServersAnswersDecideTheOutcome) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::vector<std::string> timestamps;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
    } cases[] = {
        {"accepted at once", {R"({"accepted":true})"}, {"1700000000"}, {}, {}},
        {"accepted after a retry with the server's time",
         {R"({"accepted":false,"server_time":1700000123})", R"({"accepted":true})"},
         {"1700000000", "1700000123"},
         {"Switch grant timestamp rejected, retrying with server time"},
         {}},
        {"a negative server time is a time too", {R"({"accepted":false,"server_time":-5})", R"({"accepted":true})"},
         {"1700000000", "-5"}, {"Switch grant timestamp rejected, retrying with server time"}, {}},
        {"two rejections, never a third request",
         {R"({"accepted":false,"server_time":1})", R"({"accepted":false,"server_time":2})"},
         {"1700000000", "1"},
         {"Switch grant timestamp rejected, retrying with server time"},
         {"Failed to register switch grant after retrying with server time"}},
        {"a server time as a string", {R"({"accepted":false,"server_time":"1"})"}, {"1700000000"}, {},
         {"Failed to register switch grant: rejected by server"}},
        {"a server time with a fraction", {R"({"accepted":false,"server_time":1.5})"}, {"1700000000"}, {},
         {"Failed to register switch grant: rejected by server"}},
        {"a server time past 64 bits", {R"({"accepted":false,"server_time":9223372036854775808})"}, {"1700000000"},
         {}, {"Failed to register switch grant: rejected by server"}},
        {"accepted as a string", {R"({"accepted":"true"})"}, {"1700000000"}, {},
         {"Failed to register switch grant: missing accepted response"}},
        {"no object", {"[true]"}, {"1700000000"}, {}, {"Failed to register switch grant: missing accepted response"}},
        {"no accepted member", {"{}"}, {"1700000000"}, {}, {"Failed to register switch grant: missing accepted response"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // A script of one answer repeats it, so a retry that should not happen would be answered
        // too and show up as an extra timestamp.
        ApiServer api(c.answers);
        common::built_in_api_server().set(api.http().url(""));
        // Returns once the registration has finished, retry included, so the list of requests read
        // next is complete.
        runtime::block_on(register_switch_grant(std::string(kCode), clock));
        const auto requests = api.http().requests();
        std::vector<std::string> timestamps;
        for (const auto& request : requests) timestamps.push_back(check_request(request));
        EXPECT_EQ(timestamps, c.timestamps);
        EXPECT_EQ(sync_logs(Level::Warn), c.warnings);
        EXPECT_EQ(sync_logs(Level::Error), c.errors);
    }
}

// A 404 whose body is not JSON is reported as an invalid response, a refused connection as a
// request error.
TEST_F(SwitchGrantTest, UnreadableAnswersAndFailedRequestsAreLogged) {
    ApiServer not_json({"not found"});
    common::built_in_api_server().set(not_json.http().url(""));
    runtime::block_on(register_switch_grant(std::string(kCode), clock));
    ASSERT_EQ(sync_logs(Level::Error).size(), 1u);
    EXPECT_TRUE(sync_logs(Level::Error)[0].starts_with("Failed to register switch grant: invalid response: "))
        << sync_logs(Level::Error)[0];

    logs.clear();
    zelq_common::testing::RefusingPort closed;
    common::built_in_api_server().set("http://127.0.0.1:" + std::to_string(closed.port()));
    runtime::block_on(register_switch_grant(std::string(kCode), clock));
    ASSERT_EQ(sync_logs(Level::Error).size(), 1u);
    EXPECT_TRUE(sync_logs(Level::Error)[0].starts_with("Failed to register switch grant: HttpError { kind: Request"))
        << sync_logs(Level::Error)[0];

    // Before the epoch the timestamp is "0".
    ApiServer accepting({R"({"accepted":true})"});
    common::built_in_api_server().set(accepting.http().url(""));
    // The device's own clock stops at zero: 20 s before the epoch gives "0", whereas a negative
    // time from the server is sent unchanged.
    clock.set_system(platform::SystemTime(std::chrono::seconds(-20)));
    runtime::block_on(register_switch_grant(std::string(kCode), clock));
    ASSERT_EQ(accepting.http().requests().size(), 1u);
    EXPECT_EQ(check_request(accepting.http().requests()[0]), "0");
}

// In the first case the address is that of the running server, so nothing but the locked setting
// holds the request back.
TEST_F(SwitchGrantTest, NoApiServerOfThisBuildMeansNoRequestAndNoLogLine) {
    ApiServer api({R"({"accepted":true})"});
    const std::string public_api = "https://api." + std::string(QV_PUBLIC_DOMAIN);
    struct Case {
        const char* name;
        std::string built_in;
        config::StringMap locked;
    } cases[] = {
        {"registration switched off", api.http().url(""), {{"register-device", "N"}}},
        {"the API server on the public domain", public_api, {}},
        {"no API server", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::built_in_api_server().set(c.built_in);
        // Replaces the whole map, so "register-device" from the first case is gone in the next.
        config::LOCKED_SETTINGS->set(c.locked);
        runtime::block_on(register_switch_grant(std::string(kCode), clock));
    }
    EXPECT_TRUE(api.http().requests().empty());
    EXPECT_EQ(api.http().connections(), 0u);
    EXPECT_TRUE(logs.records().empty());
}

// The verifier depends on the code alone: no id, time or random value goes in. The last check ties
// it to the formula that check_request uses.
TEST(SwitchCodeVerifier, TheSameCodeAlwaysGivesTheSameVerifier) {
    const std::string hash = switch_code_hash(kCode);
    EXPECT_EQ(hash.size(), 44u);
    EXPECT_EQ(hash, sha256_b64(kCode));
    EXPECT_EQ(switch_code_verifier(hash), switch_code_verifier(switch_code_hash(kCode)));
    EXPECT_EQ(switch_code_verifier(hash).size(), 44u);
    EXPECT_NE(switch_code_verifier(hash), switch_code_verifier(switch_code_hash("another code")));
    EXPECT_EQ(switch_code_verifier(hash), sha256_b64(std::string(QV_SWITCH_CODE_VERIFIER_LABEL) + '\0' + hash));
}

// The uuid in the dispatcher's reply serves as the code here, so check_request, which expects
// kCode, does not fit and the verifier is computed from the reply.
TEST_F(SwitchGrantTest, ASwitchSidesRequestToTheDispatcherReachesTheApiServer) {
    ApiServer api({R"({"accepted":true})"});
    common::built_in_api_server().set(api.http().url(""));
    runtime::Runtime rt;
    ipc::UnixSocket a(rt.context());
    ipc::UnixSocket b(rt.context());
    boost::asio::local::connect_pair(a, b);
    a.non_blocking(true);
    b.non_blocking(true);
    ipc::IpcConnection server(std::move(a));
    ipc::IpcConnection client(std::move(b));

    // The message is handed over directly; the socket pair is there for the reply, which the
    // client end reads.
    rt.block_on(ipc::dispatch_ipc_message(server, ipc::Data{ipc::data::SwitchSidesRequest{"peer-42"}}));
    auto reply = rt.block_on(client.next_timeout(1000));
    ASSERT_TRUE(reply && reply->has_value());
    const auto* answered = std::get_if<ipc::data::SwitchSidesRequest>(&**reply);
    ASSERT_NE(answered, nullptr);
    const std::string uuid = answered->value;
    EXPECT_TRUE(ipc::parse_uuid(uuid));

    // The registration runs on the dispatcher's runtime after the reply.
    for (int i = 0; i < 500 && api.http().requests().empty(); ++i) rt.block_on(zelq_common::sleep(0.01f));
    ASSERT_EQ(api.http().requests().size(), 1u);
    const auto parsed = json::parse(api.http().requests()[0].body);
    ASSERT_TRUE(parsed);
    const std::string verifier = sha256_b64(std::string(QV_SWITCH_CODE_VERIFIER_LABEL) + '\0' + sha256_b64(uuid));
    EXPECT_EQ(body_member(*parsed, "switch_code_verifier"), verifier);
    EXPECT_EQ(api.http().requests()[0].body.find(uuid), std::string::npos);
}

}  // namespace
}  // namespace zelqs_http::sync
