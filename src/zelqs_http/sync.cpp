/*
 * Derives a verifier from a switch code, signs it with the device key and posts it to the API
 * server as a grant. The code is hashed, and that hash is hashed again under a label. The
 * resulting verifier goes with the device id and a timestamp into both the signed bytes and the
 * JSON body, so the two must be built from the same values. When the server refuses but reports
 * its own time, the grant is signed and posted once more with that time. Outcomes reach the log
 * only, as the task returns nothing. A separate flag is read under its own lock.
 */
#include "src/zelqs_http/sync.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "src/common/api_request.hpp"
#include "src/common/option_helpers.hpp"

#ifndef QV_SWITCH_CODE_VERIFIER_LABEL
// A build may define either label itself, but the asserts below hold it to the same byte length.
// Changing a label changes the hashed or signed bytes.
#define QV_SWITCH_CODE_VERIFIER_LABEL "qv-switch-code-verify"
#endif
#ifndef QV_SWITCH_GRANT_LABEL
#define QV_SWITCH_GRANT_LABEL "qv-sw-grant1"
#endif

namespace zelqs_http::sync {

namespace {

namespace config = zelq_common::config;
namespace json = zelq_common::json;

constexpr std::string_view kLogTarget = "libquorvane::zelqs_http::sync";
constexpr std::string_view kVerifierLabel = QV_SWITCH_CODE_VERIFIER_LABEL;
constexpr std::string_view kGrantLabel = QV_SWITCH_GRANT_LABEL;
static_assert(kVerifierLabel.size() == 21, "the verifier label is 21 ASCII bytes");
static_assert(kGrantLabel.size() == 12, "the grant label is 12 ASCII bytes");
// One try with the local clock, one with the server's time.
constexpr int kAttempts = 2;

struct State {
    std::mutex lock;
    bool flag = false;
};

// Allocated once and not destroyed, so the mutex stays usable while other static objects are torn
// down at exit.
State& state() {
    static auto* cell = new State();
    return *cell;
}

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::string sha256_base64(const Bytes& input) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), input.data(), input.size());
    return zelq_common::password_security::base64_encode(digest);
}

// Whole seconds, rounded down: 1999 ms gives "1". A clock set before 1970 gives "0", not a
// negative number.
std::string unix_seconds(const platform::Clock& clock) {
    const auto since = clock.system_now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return std::to_string(millis < 0 ? 0 : millis / 1000);
}

// The grant label, the id, the verifier and the timestamp, each but the last followed by a
// zero byte.
Bytes signed_message(std::string_view id, std::string_view verifier, std::string_view timestamp) {
    Bytes message;
    // The zero bytes keep the parts apart: without them, id "ab" with verifier "c" would sign the
    // same bytes as id "a" with "bc".
    for (std::string_view part : {kGrantLabel, id, verifier}) {
        append(message, part);
        message.push_back(0);
    }
    append(message, timestamp);
    return message;
}

std::string request_body(std::string_view id, std::string_view signature, std::string_view verifier,
                         std::string_view timestamp) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    const std::pair<std::string_view, std::string_view> members[] = {
        {"id", id}, {"signature", signature}, {"switch_code_verifier", verifier}, {"timestamp", timestamp}};
    for (const auto& [key, value] : members) {
        writer.key(key);
        writer.string(value);
    }
    writer.end_object();
    return out;
}

// The last member of that name: a repeated key counts as its last occurrence.
const json::Value* member(const json::Value& object, std::string_view name) {
    const json::Value* found = nullptr;
    for (const auto& m : object.as_object()) {
        if (m.key == name) found = &m.value;
    }
    return found;
}

// The server's time, when the reply carries it as an integer that fits 64 signed bits.
std::optional<std::int64_t> server_time(const json::Value& reply) {
    const json::Value* value = member(reply, "server_time");
    if (value == nullptr) return std::nullopt;
    // Negative and non-negative integers are held in different fields. A fraction, a string or a
    // value above 2^63 - 1 counts as no time.
    if (value->type() == json::Value::Type::NegInt) return value->as_number().neg;
    if (value->type() == json::Value::Type::PosInt &&
        value->as_number().pos <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->as_number().pos);
    return std::nullopt;
}

void log_failure(std::string_view reason) { ZLOG_ERROR(kLogTarget, "Failed to register switch grant: {}", reason); }

}  // namespace

bool sync_state_flag() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.flag;
}

std::string switch_code_hash(std::string_view code) {
    Bytes bytes;
    append(bytes, code);
    return sha256_base64(bytes);
}

// Hashes the base64 text of the code's hash, not its raw digest, after the label and a zero byte.
std::string switch_code_verifier(std::string_view code_hash) {
    Bytes bytes;
    append(bytes, kVerifierLabel);
    bytes.push_back(0);
    append(bytes, code_hash);
    return sha256_base64(bytes);
}

Task<void> register_switch_grant(std::string code, const platform::Clock& clock) {
    // libsodium has to be initialised before its other functions run; the static does this on the
    // first call only.
    [[maybe_unused]] static const int sodium = sodium_init();
    const std::string api = common::api_server_url();
    // With no API server, or with the product's public host, nothing is signed or sent.
    if (api.empty() || common::is_product_public_host(api)) co_return;
    const std::string verifier = switch_code_verifier(switch_code_hash(code));
    std::string timestamp = unix_seconds(clock);
    const std::string id = config::get_id();
    // The secret key's copy wipes itself on every way out.
    const config::KeyPair key_pair = config::get_key_pair();
    // The signing call takes no key length and reads this many bytes, so a shorter key would be
    // read past its end.
    if (key_pair.secret_key.size() != crypto_sign_SECRETKEYBYTES) {
        log_failure("no device key");
        co_return;
    }
    const std::string url = api + "/api/switch-grant";

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Rebuilt on each pass because the timestamp is part of what is signed; an old signature
        // would not match a new time.
        const Bytes message = signed_message(id, verifier, timestamp);
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key_pair.secret_key.data());
        std::string body = request_body(id, zelq_common::password_security::base64_encode(signature), verifier, timestamp);

        std::string request_url = url;
        std::string no_header;
        auto reply = co_await common::post_api_request(std::move(request_url), std::move(body), std::move(no_header));
        // A failed post ends the task at once; the second attempt is kept for a refused timestamp.
        if (!reply) {
            log_failure(reply.error().text());
            co_return;
        }
        const auto parsed = json::parse(*reply);
        if (!parsed) {
            log_failure("invalid response: " + parsed.error().to_error().text());
            co_return;
        }
        const json::Value* accepted =
            parsed->type() == json::Value::Type::Object ? member(*parsed, "accepted") : nullptr;
        // Only a JSON boolean counts: 1 or "true" is logged as missing.
        if (accepted == nullptr || accepted->type() != json::Value::Type::Bool) {
            log_failure("missing accepted response");
            co_return;
        }
        if (accepted->as_bool()) co_return;
        // A refusal that carries a time is treated as a clock mismatch; one without it is final,
        // on either attempt.
        const auto time = server_time(*parsed);
        if (!time) {
            log_failure("rejected by server");
            co_return;
        }
        if (attempt == kAttempts) {
            ZLOG_ERROR(kLogTarget, "Failed to register switch grant after retrying with server time");
            co_return;
        }
        ZLOG_WARN(kLogTarget, "Switch grant timestamp rejected, retrying with server time");
        // With a local "1700000000" and a server time of 1700000300, the second pass signs and
        // sends "1700000300".
        timestamp = std::to_string(*time);
    }
}

// Starts the registration on the caller's executor and returns without waiting for it. The code is
// moved in, so the detached task owns its copy.
Task<void> spawn_register_switch_grant(std::string code) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, register_switch_grant(std::move(code)), boost::asio::detached);
}

}  // namespace zelqs_http::sync
