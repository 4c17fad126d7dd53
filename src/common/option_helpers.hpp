#pragma once

#include <string>
#include <string_view>

namespace common {

// The local option of `key`, with two adjustments: "lang" of "pt" or "br" reads "pt-br", and
// an unset "enable-webrtc", "enable-udp-punch" or "enable-ipv6-punch" reads "N" unless the
// rendezvous server in force is on the product's public domain.
std::string option_with_defaults(std::string_view key);

// Whether a server text ("host:port") or URL names the product's public domain or a host
// under it.
bool is_product_public_host(std::string_view server);

// Whether the application name differs from the stock "Quorvane" (an empty name does).
bool app_name_is_custom();

}  // namespace common
