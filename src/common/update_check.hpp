#pragma once

#include <string>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/common/version_check.hpp"
#include "src/zelqs_http/http_client.hpp"

namespace common {

using zelq_common::Result;

// The request of this machine: its operating-system version and the fingerprint the
// fingerprint cache holds for the update check's field list (computed when it holds none,
// and kept from the second check on).
VersionCheckRequest version_check_request();
// Asks the update endpoint for the newest release. When it is newer than this build, the
// user interface hears of it ("check_software_update_finish") and software_update_url() then
// holds its URL; otherwise the empty text. The TLS choice that worked is remembered for the
// endpoint. A failure leaves software_update_url() as it was and comes back unchanged: the
// HTTP client's or the JSON reader's text. Logs nothing.
zelq_common::runtime::Task<Result<void>> check_for_update(
    zelqs_http::http_client::Transport& transport = zelqs_http::http_client::curl_transport());

// The outcome of the last successful check (empty at first).
std::string software_update_url();

}  // namespace common
