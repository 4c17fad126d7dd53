#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zelq_common/src/error.hpp"

// The JSON of the update check: its request and the endpoint's reply.
namespace common {

using zelq_common::Result;

// The request body, written compactly in this member order.
struct VersionCheckRequest {
    std::string os;
    std::string os_version;
    std::string arch;
    std::vector<std::uint8_t> device_id;
    std::string typ;
};

// The endpoint's reply: the URL of the newest release's page, whose last path segment is the
// release's version.
struct VersionCheckResponse {
    std::string url;
};

// The reply's JSON: an object with a string "url" (other members ignored), or an array of
// exactly that one string; white space around it, nothing else. The reader's error otherwise.
Result<VersionCheckResponse> parse_version_check_response(std::string_view body);

std::string encode_version_check_request(const VersionCheckRequest& request);

// The release's version in its page URL: the text after the last "/".
std::string release_version(std::string_view url);

}  // namespace common
