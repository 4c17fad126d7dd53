#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/common/version_check.hpp"
#include "src/zelqs_http/http_client.hpp"

namespace common {

using zelq_common::Result;

// What one check may cost: a reply is small, and no server holds the updater for good.
struct UpdateCheckLimits {
    std::chrono::milliseconds total{120'000};  // the whole check, its one retry included
    std::size_t max_body = std::size_t{1} << 20;
};

// The request of this machine: its operating-system version and the fingerprint the
// fingerprint cache holds for the update check's field list (computed when it holds none,
// and kept from the second check on).
VersionCheckRequest version_check_request();
// Asks the update endpoint for the newest release. When it is newer than this build, the
// user interface hears of it ("check_software_update_finish") and software_update_url() then
// holds its URL; otherwise the empty text. The TLS choice that worked is remembered for the
// endpoint. Redirects are followed only over https on the endpoint's host (and port), and a
// longer reply than `limits` allows fails with "response body too large". A failure leaves
// software_update_url() as it was and comes back unchanged: the HTTP client's or the JSON
// reader's text. Logs nothing.
zelq_common::runtime::Task<Result<void>> check_for_update(
    zelqs_http::http_client::Transport& transport = zelqs_http::http_client::curl_transport(),
    UpdateCheckLimits limits = {});

// The outcome of the last successful check (empty at first).
std::string software_update_url();

}  // namespace common
