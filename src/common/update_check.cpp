/*
 * Posts a JSON description of this machine to the update endpoint and turns the reply into a
 * stored release URL. check_for_update() drives it: it encodes the request, sends it through
 * post_with_fallback(), parses the reply and compares the release's version with the running one.
 * The result goes into a mutex-guarded cell that software_update_url() reads. Both HTTP clients
 * pass through bound() before they send, so the time limit, body limit and redirect rule cover the
 * retry as well as the first try.
 */
#include "src/common/update_check.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "libs/platform/system_info.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/fingerprint.hpp"
#include "libs/zelq_common/src/json/mapping.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/src/url.hpp"
#include "src/common/http_post.hpp"
#include "src/common/log_safe_url.hpp"
#include "src/ui_bridge.hpp"
#include "src/updater/settings.hpp"

namespace common {

namespace {

namespace http = zelqs_http::http_client;
namespace jm = zelq_common::json::mapping;
namespace tls = zelq_common::tls;
using zelq_common::Error;
using zelq_common::fail;
using zelq_common::runtime::Task;
using std::chrono::milliseconds;

// What the user interface receives when a newer release is found: the event's name and the release
// URL, encoded through the field table below.
struct UpdateEvent {
    std::string name;
    std::string url;
    static constexpr auto json =
        jm::record("UpdateEvent", jm::field("name", &UpdateEvent::name), jm::field("url", &UpdateEvent::url));
};

// `url` is read and written with `lock` held, since a check and a reader may run on different
// threads. An empty `url` means that no newer release is known.
struct UpdateUrlCell {
    std::mutex lock;
    std::string url;
};

// The function-local static is built on first use, and the language makes that construction
// thread-safe, so the cell does not depend on the initialization order of other globals.
UpdateUrlCell& update_url_cell() {
    static UpdateUrlCell cell;
    return cell;
}

void set_software_update_url(std::string url) {
    auto& cell = update_url_cell();
    std::lock_guard guard(cell.lock);
    cell.url = std::move(url);
}

// On a first call with no cache yet, cached_fingerprint() misses, `cache_existed` is false and the
// value is computed but not stored. A second call misses again, finds that the cache exists and
// stores its value; a third returns at the first lookup. The existence test has to come before
// fingerprint(), which brings the cache into being and would make the answer true at once.
std::vector<std::uint8_t> update_check_fingerprint() {
    const auto names = std::span<const std::string_view>(zelq_common::fingerprint::kFieldNames);
    if (auto cached = zelq_common::fingerprint::cached_fingerprint(names)) return std::move(*cached);
    // The cache only comes into being with the first fingerprint, which is not kept.
    const bool cache_existed = zelq_common::fingerprint::fingerprint_cache_exists();
    auto computed = zelq_common::fingerprint::fingerprint(names);
    if (cache_existed) zelq_common::fingerprint::cache_fingerprint(names, computed);
    return computed;
}

// Copies the body into a new request on each call, so the retry can send the same bytes after the
// first request was given away.
http::Request post_of(const std::string& endpoint, const std::string& body) {
    http::Request request;
    request.method = http::Method::Post;
    request.url = endpoint;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body.assign(body.begin(), body.end());
    return request;
}

std::optional<std::pair<std::string, std::uint16_t>> host_and_port(std::string_view url) {
    const auto parsed = zelq_common::url::Url::parse(url);
    if (!parsed || !parsed->has_host()) return std::nullopt;
    return std::pair(parsed->host(), parsed->port_or_known_default().value_or(0));
}

// The check goes nowhere but to its endpoint's server, and only over https.
Result<void> stays_on_endpoint(std::string_view endpoint, std::string_view target) {
    // `where` is tested before the comparison because two empty optionals compare equal: without
    // that test, an unparsable target would match an unparsable endpoint.
    const auto where = host_and_port(target);
    if (target.starts_with("https://") && where && where == host_and_port(endpoint)) return {};
    return fail(Error::invalid_input(
        fmt::format("redirect refused: {} is not https on the update endpoint's host", log_safe_url(target))));
}

// Starts from the client's present limits so that just the total timeout is replaced. The redirect
// callback captures `endpoint` by value, so it does not depend on how long the caller's string
// lives.
void bound(http::Client& client, const std::string& endpoint, milliseconds total, std::size_t max_body) {
    http::Limits time_limits = client.config().limits;
    time_limits.total_timeout = total;
    client.set_limits(time_limits);
    client.set_body_limit(max_body);
    client.set_redirects(
        {10, true, [endpoint](std::string_view target) { return stays_on_endpoint(endpoint, target); }});
}

bool reached_server(const http::HttpError& error) {
    return error.kind() == http::HttpError::Kind::Body || error.kind() == http::HttpError::Kind::Decode;
}

// The request and, while no TLS choice is remembered, one more try with the platform TLS
// after a failure to send, both within the check's time limit. What worked is remembered.
Task<http::HttpResult<http::Response>> post_with_fallback(const std::string& endpoint, const std::string& body,
                                                          http::Transport& transport, UpdateCheckLimits limits) {
    // Taken before the first client is built, so the time spent building it also counts against
    // the retry's share.
    const auto started = std::chrono::steady_clock::now();
    const auto key = tls_cache_url(endpoint);
    const auto cached = tls::get_cached_tls_type(key);
    const auto type = cached.value_or(tls::TlsType::PortableTls);
    auto client = co_await http::build_http_client(type, false, transport);
    bound(client, endpoint, limits.total, limits.max_body);
    auto response = co_await client.send(post_of(endpoint, body));
    if (response) {
        tls::upsert_tls_cache(key, type, false);
        co_return response;
    }
    // A remembered choice gets no second try, and neither does a failure other than one to send.
    if (cached || !response.error().is_send_failure()) {
        // The response had begun: this choice reached the server.
        if (reached_server(response.error())) tls::upsert_tls_cache(key, type, false);
        co_return response;
    }
    // The elapsed time is rounded up so that both tries together stay within the total: with a
    // limit of 120000 ms and 30000.2 ms gone, 30001 is subtracted and 89999 ms are left.
    const auto left =
        limits.total - std::chrono::ceil<milliseconds>(std::chrono::steady_clock::now() - started);
    // With no time left, the first failure is returned rather than starting a client with a zero
    // or negative timeout.
    if (left <= milliseconds(0)) co_return response;
    auto native = co_await http::build_http_client(tls::TlsType::NativeTls, false, transport);
    bound(native, endpoint, left, limits.max_body);
    auto retried = co_await native.send(post_of(endpoint, body));
    // If the retry did not reach the server either, nothing is remembered here.
    if (retried || reached_server(retried.error())) tls::upsert_tls_cache(key, tls::TlsType::NativeTls, false);
    co_return retried;
}

}  // namespace

VersionCheckRequest version_check_request() {
    auto os_version = platform::os_product_version().value_or("");
    // JSON text has to be UTF-8, so a version that is not is sent as an empty string instead of
    // spoiling the request. The return below fills the struct by position and must follow its
    // member order.
    if (!zelq_common::text::is_valid_utf8(os_version)) os_version.clear();
    return {"macos", std::move(os_version), "aarch64", update_check_fingerprint(), "quorvane-client"};
}

// `transport` is held by reference across the suspensions, so it must outlive the task. `endpoint`
// and `body` live in this coroutine's frame, which keeps the references given to
// post_with_fallback() valid.
Task<Result<void>> check_for_update(http::Transport& transport, UpdateCheckLimits limits) {
    const auto endpoint = updater::settings().update_endpoint;
    const auto body = encode_version_check_request(version_check_request());
    auto response = co_await post_with_fallback(endpoint, body, transport, limits);
    if (!response) co_return fail(response.error().to_error());
    const std::string text(response->body.begin(), response->body.end());
    auto reply = parse_version_check_response(text);
    if (!reply) co_return fail(reply.error());

    const auto version = zelq_common::version_to_number(release_version(reply->url));
    // The comparison is strict: a reply that names the running version takes the other branch.
    if (version > zelq_common::version_to_number(updater::settings().running_version)) {
        ui_bridge::push_event_to_stream("main", jm::encode(UpdateEvent{"check_software_update_finish", reply->url}));
        set_software_update_url(reply->url);
    } else {
        // Also clears a URL that an earlier check stored.
        set_software_update_url("");
    }
    co_return Result<void>{};
}

// The returned copy is made before the guard releases the lock, so a concurrent check cannot
// change the string halfway through.
std::string software_update_url() {
    auto& cell = update_url_cell();
    std::lock_guard guard(cell.lock);
    return cell.url;
}

}  // namespace common
