#include "src/zelqs_http/strict_client.hpp"

#include <fmt/format.h>

#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/src/url.hpp"

namespace zelqs_http::http_client {

namespace {

// A server that stops sending for this long is given up; a slow one is not.
constexpr Limits kDownloadLimits{std::chrono::milliseconds(18'000), std::chrono::milliseconds(0), 1,
                                 std::chrono::seconds(60)};

}  // namespace

zelq_common::Result<BlockingClient> strict_https_client(std::string_view url, Transport& transport) {
    auto parsed = zelq_common::url::Url::parse(url);
    if (!parsed) return zelq_common::fail(zelq_common::Error::invalid_input(std::string(zelq_common::url::to_string(parsed.error()))));
    if (parsed->scheme() != "https")
        return zelq_common::fail(zelq_common::Error::invalid_input(fmt::format("Strict HTTP client requires HTTPS: {}", url)));
    const auto remembered = zelq_common::tls::get_cached_tls_type(url);
    const auto accept_invalid = zelq_common::tls::get_cached_insecure_fallback(url);
    // Only a remembered choice that refuses invalid certificates is taken as it is; anything
    // else is probed again, never accepting invalid certificates.
    const bool take_remembered = remembered && accept_invalid == false;
    auto client = probe_http_client_for_url(url, url, take_remembered ? *remembered : zelq_common::tls::TlsType::PortableTls,
                                            take_remembered, false, false, transport);
    client.set_limits(kDownloadLimits);
    client.set_redirects(RedirectPolicy{10, true, {}});
    return client;
}

}  // namespace zelqs_http::http_client
