#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelq_common::url {

// Why a text is not a URL. The texts are what error messages show.
enum class ParseError {
    EmptyHost,
    InvalidPort,
    RelativeUrlWithoutBase,
    InvalidSyntax,
};

std::string_view to_string(ParseError error);
// The variant's name ("EmptyHost"), for debug forms.
std::string_view name_of(ParseError error);

enum class HostKind { None, Domain, Ipv4, Ipv6 };

// The default port of a scheme with one ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// An absolute URL, normalised the way the network code relies on: the scheme and a host
// name are lower-cased, a port equal to the scheme's default is dropped, an IPv6 host keeps
// its brackets, and user information stays exactly as written (percent escapes included).
// "127.0.0.1:1080" is no URL (a scheme cannot start with a digit); "host:8080" is one, with
// the scheme "host" and no host.
class Url {
public:
    static std::expected<Url, ParseError> parse(std::string_view text);

    // The normalised text.
    const std::string& text() const { return text_; }
    // The text with any password replaced by "***": the form for logs and errors.
    std::string masked() const;

    const std::string& scheme() const { return scheme_; }
    HostKind host_kind() const { return host_kind_; }
    bool has_host() const { return host_kind_ != HostKind::None; }
    // As written in the URL: an IPv6 address in brackets.
    const std::string& host() const { return host_; }
    // The bare address: an IPv6 address without its brackets.
    std::string_view host_address() const;
    // None when the URL has no port or the scheme's default one.
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_known_default() const;
    // The host, with ":" and the port when the URL has one.
    std::string host_and_port() const;

    const std::string& username() const { return username_; }
    const std::optional<std::string>& password() const { return password_; }

    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    // The origin-form request target: the path ("/" when empty) and the query.
    std::string request_target() const;

private:
    Url() = default;
    std::string serialize(bool mask_password) const;

    std::string text_;
    std::string scheme_;
    bool has_authority_ = false;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string username_;
    std::optional<std::string> password_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Masks the password of whatever user information a URL-like text carries ("user:pass@",
// with or without a scheme), for texts that may not parse as a URL at all.
std::string mask_userinfo(std::string_view text);

}  // namespace zelq_common::url
