/*
 * Answers questions about settings whose plain stored value is not enough. option_with_defaults
 * reads the local option and, for an unset punch option, asks is_product_public_host about the
 * current rendezvous server; that check reduces a server text or URL to its host through host_of.
 */
#include "src/common/option_helpers.hpp"

#include <array>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/url.hpp"

#ifndef QV_PUBLIC_DOMAIN
#define QV_PUBLIC_DOMAIN ""
#endif

namespace common {

namespace {

namespace config = zelq_common::config;
namespace url = zelq_common::url;

constexpr std::string_view kStockAppName = "Quorvane";
constexpr std::string_view kPublicDomain = QV_PUBLIC_DOMAIN;
constexpr std::array<std::string_view, 3> kPunchOptions = {"enable-webrtc", "enable-udp-punch", "enable-ipv6-punch"};

// The host of the text as a URL, or of "http://" + text; none when neither has one.
std::optional<std::string> host_of(std::string_view server) {
    auto parsed = url::Url::parse(server);
    // A "host:port" text can parse with the host taken as the scheme and so have no host; the
    // added scheme makes it readable.
    if (!parsed || !parsed->has_host()) parsed = url::Url::parse("http://" + std::string(server));
    if (!parsed || !parsed->has_host()) return std::nullopt;
    return parsed->host();
}

}  // namespace

std::string option_with_defaults(std::string_view key) {
    auto value = config::get_local_option(key);
    if (key == "lang" && (value == "pt" || value == "br")) return "pt-br";
    for (auto punch : kPunchOptions) {
        if (key == punch && value.empty()) {
            return is_product_public_host(config::get_rendezvous_server()) ? std::string() : std::string("N");
        }
    }
    return value;
}

bool is_product_public_host(std::string_view server) {
    auto host = host_of(server);
    if (!host || kPublicDomain.empty()) return false;
    std::string_view name = *host;
    // A trailing dot marks a fully qualified DNS name and is dropped before the comparison.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name == kPublicDomain) return true;
    // The character before the suffix must be a dot: for the domain "qv.test", "eu.qv.test"
    // matches and "myqv.test" does not. The size check keeps the index from wrapping below zero.
    return name.size() > kPublicDomain.size() && name.ends_with(kPublicDomain) &&
           name[name.size() - kPublicDomain.size() - 1] == '.';
}

bool app_name_is_custom() { return config::APP_NAME->get() != kStockAppName; }

}  // namespace common
