/*
 * Parses absolute URLs with Boost.URL into normalised, still percent-encoded parts and derives the
 * other forms from them. Url::parse is the one place that fills a Url; it copies each part out of
 * the Boost view, applies the scheme-dependent rules and finally stores the serialised text. The
 * remaining methods only read those parts, so a parsed Url keeps no reference to its input.
 * mask_userinfo works separately on raw text, without parsing it.
 */
#include "libs/zelq_common/src/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zelq_common::url {

namespace {

// Being in this table has three effects in Url::parse: an empty host in the authority is refused
// (except for "file"), the default port is dropped, and an empty path after an authority becomes
// "/".
struct KnownScheme {
    std::string_view scheme;
    std::optional<std::uint16_t> port;
};

// The schemes whose URLs always carry a host; all but "file" have a default port.
constexpr std::array<KnownScheme, 6> kSpecialSchemes{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", std::nullopt},
}};

// The comparison is exact, so the scheme must already be in lower case; Url::parse lowers it
// first. The result points into the constant table and needs no release.
const KnownScheme* special_scheme(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes)
        if (s.scheme == scheme) return &s;
    return nullptr;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can have.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool starts_with_scheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') return true;
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

std::string_view to_string(ParseError error) {
    switch (error) {
        case ParseError::EmptyHost: return "empty host";
        case ParseError::InvalidPort: return "invalid port number";
        case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
        case ParseError::InvalidSyntax: return "invalid URL syntax";
    }
    return "invalid URL syntax";
}

// The enumerator's value is the index, so the names must stay in the declaration order of
// ParseError and grow along with it.
std::string_view name_of(ParseError error) {
    constexpr std::array<std::string_view, 4> kNames{"EmptyHost", "InvalidPort", "RelativeUrlWithoutBase",
                                                     "InvalidSyntax"};
    return kNames[static_cast<std::size_t>(error)];
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    const auto* known = special_scheme(scheme);
    return known ? known->port : std::nullopt;
}

std::expected<Url, ParseError> Url::parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return std::unexpected(starts_with_scheme(text) ? ParseError::InvalidSyntax
                                                        : ParseError::RelativeUrlWithoutBase);
    }
    const boost::urls::url_view& view = *parsed;

    Url url;
    url.scheme_ = lower(view.scheme());
    const auto* special = special_scheme(url.scheme_);
    url.has_authority_ = view.has_authority();
    if (url.has_authority_) {
        // The encoded host keeps the brackets of an IP literal, which serialize and host_and_port
        // rely on.
        const std::string_view host = view.encoded_host();
        switch (view.host_type()) {
            case boost::urls::host_type::ipv4: url.host_kind_ = HostKind::Ipv4; break;
            // Both bracketed address forms share one kind, so host_address strips the brackets
            // from either.
            case boost::urls::host_type::ipv6:
            case boost::urls::host_type::ipvfuture: url.host_kind_ = HostKind::Ipv6; break;
            default: url.host_kind_ = host.empty() ? HostKind::None : HostKind::Domain; break;
        }
        if (url.host_kind_ == HostKind::None && special != nullptr && url.scheme_ != "file")
            return std::unexpected(ParseError::EmptyHost);
        url.host_ = lower(host);

        const std::string_view port = view.port();
        if (!port.empty()) {
            std::uint32_t value = 0;
            auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            // The 32-bit value lets 70000 be seen as too large instead of wrapping to 4464; longer
            // numbers that overflow even that are reported through ec.
            if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
                return std::unexpected(ParseError::InvalidPort);
            const auto number = static_cast<std::uint16_t>(value);
            if (!(special != nullptr && special->port == number)) url.port_ = number;
        }
        url.username_ = std::string(view.encoded_user());
        // An empty password differs from none: "u:@h" keeps its colon when serialised, "u@h" has
        // none.
        if (view.has_password()) url.password_ = std::string(view.encoded_password());
    }
    url.path_ = std::string(view.encoded_path());
    if (url.path_.empty() && url.has_authority_ && special != nullptr) url.path_ = "/";
    if (view.has_query()) url.query_ = std::string(view.encoded_query());
    if (view.has_fragment()) url.fragment_ = std::string(view.encoded_fragment());
    // Must come last, since serialize reads the fields set above. This text contains the password
    // in clear; masked() is the form without it.
    url.text_ = url.serialize(false);
    return url;
}

std::string Url::serialize(bool mask_password) const {
    std::string out = scheme_;
    out += ':';
    if (has_authority_) {
        out += "//";
        if (!username_.empty() || password_) {
            out += username_;
            if (password_) {
                out += ':';
                out += mask_password ? std::string("***") : *password_;
            }
            out += '@';
        }
        out += host_;
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    }
    out += path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::masked() const { return password_ ? serialize(true) : text_; }

// "[::1]" gives "::1". The view points into host_, so it must not outlive this Url.
std::string_view Url::host_address() const {
    std::string_view host = host_;
    if (host_kind_ == HostKind::Ipv6 && host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    return port_ ? port_ : default_port(scheme_);
}

std::string Url::host_and_port() const {
    return port_ ? host_ + ":" + std::to_string(*port_) : host_;
}

// The fragment is left out, as it is not sent to a server.
std::string Url::request_target() const {
    std::string target = path_.empty() ? std::string("/") : path_;
    if (query_) {
        target += '?';
        target += *query_;
    }
    return target;
}

std::string mask_userinfo(std::string_view text) {
    std::size_t start = 0;
    if (auto pos = text.find("://"); pos != std::string_view::npos) start = pos + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, start + colon + 1));
    out += "***";
    out += text.substr(start + at);
    return out;
}

}  // namespace zelq_common::url
