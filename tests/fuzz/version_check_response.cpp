// Fuzzes the reader of the update endpoint's reply. Any bytes give a reply or an error, never
// a crash or a leak; the version taken from a reply's URL is the URL's last segment.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/zelq_common/src/lib.hpp"
#include "src/common/version_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto reply = common::parse_version_check_response(text);
    if (!reply) return 0;
    const auto version = common::release_version(reply->url);
    if (!reply->url.ends_with(version) || version.find('/') != std::string_view::npos) std::abort();
    (void)zelq_common::version_to_number(version);
    return 0;
}
