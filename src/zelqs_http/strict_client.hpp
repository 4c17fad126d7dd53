#pragma once

#include <string_view>

#include "libs/zelq_common/src/error.hpp"
#include "src/zelqs_http/http_client.hpp"

namespace zelqs_http::http_client {

// A blocking client for one https URL that never accepts an invalid certificate: the TLS
// choice remembered for the URL's host when one is, else the probe's ladder. Connect time-out
// and a low-speed abort, no cap on the whole transfer (an image takes as long as it takes),
// at most 10 redirects and only to https. Fails with "Strict HTTP client requires HTTPS: {}"
// for any other scheme, or with the URL's parse error.
zelq_common::Result<BlockingClient> strict_https_client(std::string_view url, Transport& transport = curl_transport());

}  // namespace zelqs_http::http_client
