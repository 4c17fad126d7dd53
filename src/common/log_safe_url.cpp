/*
 * Rebuilds the text from the parsed parts instead of cutting pieces out of the input, so a part
 * that is not appended here cannot appear.
 */
#include "src/common/log_safe_url.hpp"

#include <fmt/format.h>

#include "libs/zelq_common/src/url.hpp"

namespace common {

std::string log_safe_url(std::string_view url) {
    const auto parsed = zelq_common::url::Url::parse(url);
    if (!parsed || !parsed->has_host()) return "<invalid-url>";
    std::string out = fmt::format("{}://{}", parsed->scheme(), parsed->host());
    if (parsed->port()) out += fmt::format(":{}", *parsed->port());
    out += parsed->path();
    return out;
}

}  // namespace common
