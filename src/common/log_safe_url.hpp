#pragma once

#include <string>
#include <string_view>

namespace common {

// The form of a URL that log lines and error texts show: scheme, host, port when given, and
// path; never user name, password, query or fragment. "<invalid-url>" for a text that is no
// URL or has no host.
std::string log_safe_url(std::string_view url);

}  // namespace common
