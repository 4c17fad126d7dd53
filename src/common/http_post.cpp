/*
 * Sends JSON bodies by POST and works out which TLS setup gets through. http_post looks up the
 * choices cached for the TLS peer and hands them to http_request_with_tls_fallback, which calls
 * itself with the next combination after a send failure and records the one that worked. Its retry
 * warnings go through log_rate_limited, so a heartbeat that keeps failing does not fill the log.
 */
#include "src/common/http_post.hpp"

#include <chrono>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/url.hpp"

namespace common {

namespace {

namespace config = zelq_common::config;
namespace http = zelqs_http::http_client;
namespace tls = zelq_common::tls;

constexpr std::string_view kLogTarget = "libquorvane::common";
constexpr std::string_view kHeartbeatPath = "/api/heartbeat";

// One counter per rate-limited warning line.
zelq_common::EventRateCounter accept_invalid_retry_rate{std::chrono::seconds(1)};
zelq_common::EventRateCounter platform_retry_rate{std::chrono::seconds(1)};

void warn(std::string_view url, zelq_common::EventRateCounter& rate, const std::string& text) {
    log_rate_limited(zelq_common::log::Level::Warn, url, rate, text);
}

}  // namespace

void log_rate_limited(zelq_common::log::Level level, std::string_view url, zelq_common::EventRateCounter& rate,
                      std::string_view text) {
    // A URL that does not parse counts as no heartbeat, so its lines are logged each time and
    // leave the counter untouched.
    if (!is_heartbeat_url(url)) {
        ZLOG_AT(level, kLogTarget, "{}", text);
        return;
    }
    const auto tick = rate.tick();
    if (tick.report) ZLOG_AT(level, kLogTarget, "{}{}", text, zelq_common::rate_suffix(tick.count));
}

bool is_heartbeat_url(std::string_view url) {
    const auto parsed = zelq_common::url::Url::parse(url);
    return parsed && parsed->path().size() >= kHeartbeatPath.size() && parsed->path().ends_with(kHeartbeatPath);
}

std::optional<std::pair<std::string, std::string>> split_extra_header(std::string_view extra_header) {
    if (extra_header.empty()) return std::nullopt;
    const auto first = extra_header.find(": ");
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view value = extra_header.substr(first + 2);
    // A second separator rejects the whole text: "a: b" gives "a" and "b", while "a: b: c" gives
    // nothing and the request goes out without the extra header.
    if (value.find(": ") != std::string_view::npos) return std::nullopt;
    return std::pair(std::string(extra_header.substr(0, first)), std::string(value));
}

// With type and decision both unknown, the attempts run portable undecided, portable accepting,
// platform undecided, platform accepting. The fourth failure ends the recursion because both
// values are set by then. `initial` carries the caller's decision along so that the platform
// attempts start from it again, not from the `true` of the portable retry.
Task<Result<http::Response>> http_request_with_tls_fallback(std::vector<std::uint8_t> body, std::string url,
                                                            std::string extra_header, std::string cache_url,
                                                            Decision accept_invalid, Decision initial,
                                                            std::optional<TlsType> tls_type,
                                                            http::Transport& transport) {
    const TlsType chosen = tls_type.value_or(TlsType::PortableTls);
    const http::Client client = co_await http::build_http_client(chosen, accept_invalid == true, transport);

    // The request gets copies of url and body, because a retry below still has to pass on the
    // originals.
    http::Request request{http::Method::Post, url, {}, body};
    if (auto header = split_extra_header(extra_header)) request.headers.push_back({header->first, header->second});
    request.headers.push_back({"Content-Type", "application/json"});

    auto sent = co_await client.send(std::move(request));
    if (sent) {
        // Success while undecided is recorded as false; once the cache returns both values, a send
        // failure is no longer retried.
        tls::upsert_tls_cache(cache_url, chosen, accept_invalid.value_or(false));
        co_return std::move(*sent);
    }
    const http::HttpError& error = sent.error();
    // A known type together with a decision, even false, leaves no other combination to try.
    const bool may_fall_back = (!tls_type || !accept_invalid) && error.is_send_failure();
    if (!may_fall_back) co_return zelq_common::fail(error.to_error());

    if (!accept_invalid) {
        // The warning must come before the recursive call, whose arguments move url away.
        warn(url, accept_invalid_retry_rate,
             "HTTP request failed: " + error.detailed() + ", try again, danger accept invalid cert");
        co_return co_await http_request_with_tls_fallback(std::move(body), std::move(url), std::move(extra_header),
                                                          std::move(cache_url), true, initial, tls_type, transport);
    }
    warn(url, platform_retry_rate,
         "HTTP request failed: " + error.detailed() + ", try again with " + std::string(http::kPlatformTlsLabel));
    co_return co_await http_request_with_tls_fallback(std::move(body), std::move(url), std::move(extra_header),
                                                      std::move(cache_url), initial, initial, TlsType::NativeTls,
                                                      transport);
}

std::string tls_cache_url(const std::string& url) {
    const auto socks = config::get_socks();
    // Falls back to `url` itself when it is not plain, when no proxy is set, or when the proxy is
    // not reached over HTTPS.
    return tls::is_plain_url(url) && socks && socks->proxy.starts_with("https://") ? socks->proxy : url;
}

Task<Result<std::pair<std::uint16_t, std::string>>> http_post(std::string url, std::vector<std::uint8_t> body,
                                                              std::optional<std::string> extra_header,
                                                              http::Transport& transport) {
    // Must be worked out before url is moved into the request below; the two cache lookups
    // likewise need cache_url before its move.
    const std::string cache_url = tls_cache_url(url);
    const auto tls_type = tls::get_cached_tls_type(cache_url);
    const Decision decision = tls::get_cached_insecure_fallback(cache_url);
    std::string header = extra_header.value_or(std::string());
    auto response = co_await http_request_with_tls_fallback(std::move(body), std::move(url), std::move(header),
                                                            std::move(cache_url), decision, decision, tls_type,
                                                            transport);
    if (!response) co_return zelq_common::fail(std::move(response.error()));
    co_return std::pair(response->head.status, response->text());
}

}  // namespace common
