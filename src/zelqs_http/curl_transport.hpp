#pragma once

#include <string_view>

#include "src/zelqs_http/http_client.hpp"

namespace zelqs_http::curl_transport {

// The encodings the clients advertise: "gzip, zstd", or "gzip" alone when this libcurl has
// no zstd decoder.
std::string_view accepted_encodings();

}  // namespace zelqs_http::curl_transport
