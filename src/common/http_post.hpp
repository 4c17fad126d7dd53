#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "src/zelqs_http/http_client.hpp"

namespace common {

using zelq_common::Result;
using zelq_common::runtime::Task;
using zelq_common::tls::TlsType;
using zelqs_http::http_client::Decision;

// Whether the URL's path ends with "/api/heartbeat": the requests whose log lines are
// rate-limited.
bool is_heartbeat_url(std::string_view url);

// Logs `text` under "libquorvane::common": every time, or for a heartbeat URL only when its
// counter reports, with " (xN)" when it counted N > 1 calls.
void log_rate_limited(zelq_common::log::Level level, std::string_view url, zelq_common::EventRateCounter& rate,
                      std::string_view text);

// The header lines of an extra header text "name: value": one line when splitting at every
// ": " gives exactly two parts, none otherwise.
std::optional<std::pair<std::string, std::string>> split_extra_header(std::string_view extra_header);

// One POST of a JSON body. While the TLS type is unknown (none: portable first) or the
// accept-invalid decision undecided, a failure to send is retried with the next choice:
// accepting invalid certificates while undecided, then the platform TLS. What worked is
// recorded for `cache_url`. The error's text is the HTTP client's detailed description of
// the last failure. The status is not judged here.
Task<Result<zelqs_http::http_client::Response>> http_request_with_tls_fallback(
    std::vector<std::uint8_t> body, std::string url, std::string extra_header, std::string cache_url,
    Decision accept_invalid, Decision initial, std::optional<TlsType> tls_type,
    zelqs_http::http_client::Transport& transport = zelqs_http::http_client::curl_transport());

// The URL whose TLS choice is cached for `url`: an HTTPS proxy's when `url` is plain, since
// TLS then protects only the way to the proxy.
std::string tls_cache_url(const std::string& url);

// A POST with the TLS choice cached for the URL's host (or for an HTTPS proxy's, when TLS
// protects only the way to it): the status and the body as text.
Task<Result<std::pair<std::uint16_t, std::string>>> http_post(
    std::string url, std::vector<std::uint8_t> body, std::optional<std::string> extra_header,
    zelqs_http::http_client::Transport& transport = zelqs_http::http_client::curl_transport());

}  // namespace common
