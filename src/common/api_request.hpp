#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/common/secure_connection.hpp"

namespace common {

using zelq_common::Result;
using zelq_common::runtime::Task;

// The built-in API server URL, the build setting QV_API_SERVER. Tests and test builds point
// it at a loopback server; nothing in the service changes it.
zelq_common::config::RwCell<std::string>& built_in_api_server();

// The URL of this build's API server; empty when the API is switched off.
std::string api_server_url();

// One value of the custom client configuration's fixed settings; empty when absent.
std::string locked_setting(std::string_view key);

// Whether the URL's host is this build's API server's (off the product's public domain).
bool is_api_server_url(std::string_view url);

// The time limits of one tunnelled request.
struct TunnelLimits {
    std::uint64_t deadline_ms = 36'000;  // the whole exchange, from the connect on
    std::uint64_t connect_ms = 18'000;
    std::uint64_t key_exchange_ms = kKeyExchangeTimeoutMs;
};

// One API POST: through the rendezvous server only when the custom configuration says so,
// otherwise direct, with the tunnel as the fallback when the API server fails or answers
// 5xx. A 4xx answer is a body like any other. When both ways fail the first result stands.
Task<Result<std::string>> post_api_request(std::string url, std::string body, std::string extra_header,
                                           TunnelLimits limits = {});

// A POST through the rendezvous server: the proxied answer's body as text.
Task<Result<std::string>> tcp_proxy_post(std::string url, std::string body, std::string extra_header,
                                         TunnelLimits limits = {});

// The header list of a proxied POST: the JSON content type first, unless the extra header
// names a content type itself.
std::vector<zelq_common::rendezvous::ProxiedHttpHeader> tcp_proxy_headers(std::string_view extra_header);

// Where the tunnel connects: the rendezvous server in force (`config::get_rendezvous_server`)
// with the default port when it has none; an error when no server is configured at all.
Result<std::string> tcp_proxy_target(std::string_view server);

// One HTTP request over a new rendezvous connection. It goes out only once the signed key
// exchange has secured the connection: the answer carries the API's secrets.
Task<Result<zelq_common::rendezvous::ProxiedHttpResponse>> http_over_tcp_proxy(
    std::string url, std::string method, std::vector<zelq_common::rendezvous::ProxiedHttpHeader> headers,
    std::vector<std::uint8_t> body, TunnelLimits limits = {});

}  // namespace common
