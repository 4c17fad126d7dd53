/*
 * Opens a byte stream to a target through an HTTP, HTTPS or SOCKS5 proxy. connect_through builds a
 * Proxy from the settings, finds the proxy's endpoint, parses the target, opens the TCP connection
 * and then takes one of three paths by the kind held in the Proxy. HTTP and HTTPS share the
 * CONNECT exchange in http_connect; HTTPS first wraps the connection in TLS, with a ladder of
 * attempts whose outcome is kept in a cache keyed by the proxy's address. Errors travel as
 * ProxyError inside the proxy steps and become the common Error at the outer functions.
 */
#include "libs/zelq_common/src/proxy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/resolver.hpp"
#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace zelq_common::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using byte_stream::ByteStream;
using runtime::Task;

namespace {

constexpr std::string_view kTarget = "zelq_common::proxy";
constexpr std::uint16_t kDefaultSocks5Port = 1080;
// Must stay larger than kMaxResponseHeaderLength (4096): read_reply_head stops once more than that
// is pending without a line end, so each read still has free room in the buffer. A full buffer
// would turn into a zero-length read, which is taken for the end of the stream.
constexpr std::size_t kReplyBufferSize = 8192;

// The variants' names, in the order of ProxyError::Kind.
constexpr std::array<std::string_view, 11> kKindNames{
    "IoError",        "TargetParseError",   "HttpParseError", "MaximumResponseHeaderLengthExceeded",
    "EndOfFile",      "UrlBadScheme",       "UrlParseScheme", "NoHttpCode",
    "HttpCode200",    "AddressResolutionFailed", "NativeTlsError",
};

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// An HTTP(S) proxy host text split into host and port text. A bracketed IPv6 literal keeps
// its colons inside the host; anything else splits at the first ':'.
struct HostParts {
    // Both members are views into the text given to split_host, which has to outlive them.
    std::string_view host;          // as written, brackets included
    std::optional<std::string_view> port;
};

// "[::1]:8080" gives host "[::1]" and port "8080", and "[::1]" gives the whole text and no port.
// The port text is not checked here; resolve_address parses it.
HostParts split_host(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close != std::string_view::npos) {
            const std::string_view rest = text.substr(close + 1);
            if (rest.starts_with(':')) return {text.substr(0, close + 1), rest.substr(1)};
            if (rest.empty()) return {text, std::nullopt};
        }
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// The resolver and the TLS server name need the bare address, "::1" rather than "[::1]". The
// result is a view into the argument.
std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Callers must have ruled out Socks5 first, because std::get throws on it. The reference points
// into the given kind and lives no longer than that.
const std::string& http_host(const ProxyKind& kind) {
    if (const auto* h = std::get_if<Http>(&kind)) return h->host;
    return std::get<Https>(kind).host;
}

// The lambda spells out its reference return type; with plain deduction it would return a copy,
// and assignments through the result would be lost. Every alternative of ProxyKind needs an auth
// member for this to compile.
std::optional<ProxyAuth>& auth_of(ProxyKind& kind) {
    return std::visit([](auto& k) -> std::optional<ProxyAuth>& { return k.auth; }, kind);
}

// A name the portable TLS accepts as a DNS server name.
bool valid_dns_name(std::string_view name) {
    // One trailing dot marks a fully qualified name and is left out of the length and label
    // checks, so "proxy.example." passes like "proxy.example".
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    bool all_digits_label = false;
    std::size_t start = 0;
    // The bound includes name.size() so that a name still ending in a dot, such as "a..", which
    // has become "a.", gets a last pass with an empty label and is refused.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        all_digits_label = true;
        for (unsigned char c : label) {
            // The underscore is let through beside letters, digits and hyphens.
            if (!std::isalnum(c) && c != '-' && c != '_') return false;
            if (!std::isdigit(c)) all_digits_label = false;
        }
        start = end + 1;
    }
    // A last label of digits only would make the name look like an IPv4 address.
    return !all_digits_label;
}

}  // namespace

// ---- ProxyError ----

std::string ProxyError::fmt() const {
    // The private constructor is reached through the factory functions, which pair each kind with
    // one content type. std::get relies on that pairing and throws if a kind is given another
    // content.
    switch (kind_) {
        case Kind::IoError: return "IO Error: " + std::get<Error>(content_).text();
        case Kind::TargetParseError: return "Target parse error: " + std::get<std::string>(content_);
        case Kind::HttpParseError:
            return "HTTP parse error: " + std::string(http_head::to_string(std::get<http_head::ParseError>(content_)));
        case Kind::MaximumResponseHeaderLengthExceeded:
            return ::fmt::format("The maximum response header length is exceeded: {}", std::get<std::size_t>(content_));
        case Kind::EndOfFile: return "The end of file is reached";
        case Kind::UrlBadScheme: return "The url is error: " + std::get<std::string>(content_);
        case Kind::UrlParseScheme:
            return "The url parse error: " + std::string(url::to_string(std::get<url::ParseError>(content_)));
        case Kind::NoHttpCode: return "No HTTP code was found in the response";
        case Kind::HttpCode200: return ::fmt::format("The HTTP code is not equal 200: {}", std::get<std::uint16_t>(content_));
        case Kind::AddressResolutionFailed:
            return "The proxy address resolution failed: " + std::get<std::string>(content_);
        case Kind::NativeTlsError: return "Platform TLS error: " + std::get<std::string>(content_);
    }
    // Reached by no listed Kind, as each has its own return above.
    return {};
}

std::string ProxyError::debug() const {
    // The enum value is the index, so a new Kind must be put at the same position in kKindNames.
    std::string out(kKindNames[static_cast<std::size_t>(kind_)]);
    // The content's type alone picks the form: text is quoted, numbers and parse errors go in
    // plain parentheses. A monostate matches no branch, so end_of_file gives just "EndOfFile".
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Error>)
                out += ::fmt::format("(Error {{ kind: {}, text: {} }})", to_string(c.kind()), quoted(c.text()));
            else if constexpr (std::is_same_v<C, std::string>) out += "(" + quoted(c) + ")";
            else if constexpr (std::is_same_v<C, http_head::ParseError>) out += ::fmt::format("({})", http_head::name_of(c));
            else if constexpr (std::is_same_v<C, url::ParseError>) out += ::fmt::format("({})", url::name_of(c));
            else if constexpr (std::is_same_v<C, std::size_t> || std::is_same_v<C, std::uint16_t>)
                out += ::fmt::format("({})", c);
        },
        content_);
    return out;
}

// An I/O error keeps its own ErrorKind, so callers can still tell the cause apart; the other
// variants become ErrorKind::Other and differ in their text only.
Error ProxyError::to_error() const {
    const ErrorKind kind = kind_ == Kind::IoError ? std::get<Error>(content_).kind() : ErrorKind::Other;
    return Error(kind, fmt());
}

// ---- Proxy ----

namespace {

using Builder = ProxyResult<ProxyKind> (*)(const url::Url&);

// Credentials stay empty in both builders; from_url adds them afterwards in one place for all
// kinds.
ProxyResult<ProxyKind> build_http(const url::Url& u) { return Http{u.host_and_port(), std::nullopt}; }
ProxyResult<ProxyKind> build_https(const url::Url& u) { return Https{u.host_and_port(), std::nullopt}; }

// The schemes a proxy URL may have; SOCKS5 needs a look-up and is handled apart.
constexpr std::array<std::pair<std::string_view, Builder>, 2> kHttpSchemes{{
    {"http", &build_http},
    {"https", &build_https},
}};

// The text is tried as it stands first and gets the SOCKS5 scheme only if that fails, so the error
// reported is that of the second try. A text that parses but has no host is not tried again.
ProxyResult<url::Url> parse_proxy_url(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) {
        parsed = url::Url::parse("socks5://" + std::string(text));
        if (!parsed) return std::unexpected(ProxyError::url_parse(parsed.error()));
    }
    // The URL text ends up in an error message, hence the masking of its user information.
    if (!parsed->has_host()) return std::unexpected(ProxyError::url_bad_scheme(url::mask_userinfo(parsed->text())));
    return std::move(*parsed);
}

// The URL is taken by reference across the look-up, so it must stay alive in the awaiting
// coroutine, as it does in from_url.
Task<ProxyResult<ProxyKind>> build_socks5(const url::Url& u) {
    const std::uint16_t port = u.port().value_or(kDefaultSocks5Port);
    auto found = co_await resolver::resolve(std::string(u.host_address()), port);
    if (!found) co_return std::unexpected(ProxyError::io(found.error()));
    if (found->empty()) co_return std::unexpected(ProxyError::url_parse(url::ParseError::EmptyHost));
    // Only the first address found is kept; the others are not tried if connecting to it fails
    // later.
    co_return Socks5{found->front(), std::nullopt};
}

}  // namespace

Task<ProxyResult<Proxy>> Proxy::from_url(std::string_view text, std::uint64_t timeout_ms) {
    auto parsed = parse_proxy_url(text);
    if (!parsed) co_return std::unexpected(parsed.error());
    const url::Url& u = *parsed;

    // Two layers: an empty optional means that no builder knows the scheme, while an error inside
    // means that a builder was found and failed. The two checks after the look-ups depend on this
    // order.
    std::optional<ProxyResult<ProxyKind>> kind;
    for (const auto& [scheme, build] : kHttpSchemes)
        if (u.scheme() == scheme) kind = build(u);
    if (!kind && u.scheme() == "socks5") kind = co_await build_socks5(u);
    if (!kind) co_return std::unexpected(ProxyError::url_bad_scheme(u.scheme()));
    if (!*kind) co_return std::unexpected(kind->error());

    Proxy proxy{std::move(**kind), timeout_ms};
    // Credentials are taken from the URL only with a non-empty password; a user name alone leaves
    // the proxy without authentication.
    if (u.password() && !u.password()->empty())
        auth_of(proxy.kind) = ProxyAuth{u.username(), SecretBytes(std::string_view(*u.password()))};
    co_return proxy;
}

void Proxy::set_auth(std::string_view username, std::string_view password) {
    auth_of(kind) = ProxyAuth{std::string(username), SecretBytes(password)};
}

// Refers into this Proxy, so the result ends with it and changes with a later set_auth.
const std::optional<ProxyAuth>& Proxy::auth() const {
    return std::visit([](const auto& k) -> const std::optional<ProxyAuth>& { return k.auth; }, kind);
}

// The port is written out even when it is the default: an HTTPS host "proxy.example" gives
// "proxy.example:443". The TLS cache key is built on this text, so both spellings of the same
// proxy share one entry.
std::string Proxy::address_text() const {
    if (const auto* s = std::get_if<Socks5>(&kind)) return zelq_common::tcp::endpoint_text(s->address);
    const std::string& host = http_host(kind);
    const std::string_view default_port = std::holds_alternative<Http>(kind) ? ":80" : ":443";
    const HostParts parts = split_host(host);
    if (parts.port) return host;
    return std::string(parts.host) + std::string(default_port);
}

std::string Proxy::server_name() const {
    if (const auto* s = std::get_if<Socks5>(&kind)) return s->address.address().to_string();
    return std::string(unbracketed(split_host(http_host(kind)).host));
}

// The coroutine reads the host through this object, also after the look-up, so the Proxy must
// outlive it.
Task<ProxyResult<Endpoint>> Proxy::resolve_address() const {
    ZLOG_TRACE(kTarget, "Resolving socket address");
    if (const auto* s = std::get_if<Socks5>(&kind)) co_return s->address;
    const std::string& host = http_host(kind);
    const HostParts parts = split_host(host);
    const std::uint16_t fallback = std::holds_alternative<Http>(kind) ? 80 : 443;
    // The default port stands in both for a missing port and for one that parse_port does not
    // accept.
    const std::uint16_t port = parts.port ? zelq_common::tcp::parse_port(*parts.port).value_or(fallback) : fallback;
    auto found = co_await resolver::resolve(std::string(unbracketed(parts.host)), port);
    if (!found) co_return std::unexpected(ProxyError::io(found.error()));
    if (found->empty()) co_return std::unexpected(ProxyError::address_resolution(host));
    co_return found->front();
}

// ---- connection steps ----

Task<Result<tcp::socket>> connect_with_timeout(const Endpoint& local, const Endpoint& proxy_address, const Proxy& proxy) {
    co_return co_await zelq_common::tcp::connect_socket(local, proxy_address, proxy.timeout_ms);
}

// Each header line ends in CRLF and one more CRLF closes the head. Without credentials,
// example.com and 443 give "CONNECT example.com:443 HTTP/1.1", "Host: example.com:443" and the
// empty line. An IPv6 host must come with its brackets, as target_host_port writes it.
SecretBytes connect_request(const Proxy& proxy, std::string_view host, std::uint16_t port) {
    const std::string authority = fmt::format("{}:{}", host, port);
    SecretBytes request(std::string_view(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority)));
    if (const auto& auth = proxy.auth()) {
        // Basic authentication encodes user name, colon and password as one run of bytes. The
        // joined and the encoded form reveal the password just as the original does, so both are
        // held in SecretBytes too.
        SecretBytes credentials(std::string_view(auth->username));
        const std::uint8_t colon = ':';
        credentials.append({&colon, 1});
        credentials.append(auth->password.span());
        // The length sodium returns includes a terminating NUL: 7 bytes of credentials need 12
        // characters of Base64 and a buffer of 13, of which 12 are sent.
        SecretBytes encoded(sodium_base64_encoded_len(credentials.size(), sodium_base64_VARIANT_ORIGINAL));
        sodium_bin2base64(reinterpret_cast<char*>(encoded.data()), encoded.size(), credentials.data(),
                          credentials.size(), sodium_base64_VARIANT_ORIGINAL);
        const std::string_view prefix = "Proxy-Authorization: Basic ";
        request.append({reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()});
        request.append(encoded.span().first(encoded.size() - 1));  // without the terminating NUL
        request.append({reinterpret_cast<const std::uint8_t*>("\r\n"), 2});
    }
    request.append({reinterpret_cast<const std::uint8_t*>("\r\n"), 2});
    return request;
}

// The pair serves the CONNECT request: an endpoint of ::1 and port 443 gives "[::1]" and 443.
std::pair<std::string, std::uint16_t> target_host_port(const TargetAddress& target) {
    if (const auto* d = std::get_if<socks5::DomainTarget>(&target)) return {d->host, d->port};
    const auto& e = std::get<Endpoint>(target);
    // The authority form of HTTP/1.1 writes an IPv6 address in brackets.
    const auto ip = e.address();
    return {ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string(), e.port()};
}

namespace {

// Reads the reply head line by line, but never more than the limit, even within one line.
Task<ProxyResult<std::pair<std::string, std::vector<std::uint8_t>>>> read_reply_head(ByteStream& stream) {
    std::vector<std::uint8_t> buffer(kReplyBufferSize);
    std::size_t buffered = 0;
    std::string reply;
    for (;;) {
        // A line is taken from what is already buffered before more is read, since a single read
        // may bring several lines or the whole head.
        const auto* begin = buffer.data();
        const auto* newline = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', buffered));
        if (newline != nullptr) {
            const std::size_t line_length = static_cast<std::size_t>(newline - begin) + 1;
            // Checking line by line cannot cut a character in two, because the byte '\n' never
            // occurs inside a multi-byte UTF-8 sequence.
            if (!text::is_valid_utf8({reinterpret_cast<const char*>(begin), line_length}))
                co_return std::unexpected(ProxyError::io(Error::invalid_data("stream did not contain valid UTF-8")));
            reply.append(reinterpret_cast<const char*>(begin), line_length);
            // Moves the unread rest to the front; the two ranges may overlap, which memcpy would
            // not allow.
            std::memmove(buffer.data(), begin + line_length, buffered - line_length);
            buffered -= line_length;
            // Counts the head alone. Bytes behind a complete head do not count, so a 100-byte head
            // followed by 5000 tunnel bytes in one read is accepted.
            if (reply.size() > kMaxResponseHeaderLength)
                co_return std::unexpected(ProxyError::header_too_long(reply.size()));
            // The head ends with an empty line. "HTTP/1.1 200 OK" with its CRLF is 17 bytes and
            // does not match yet; the next line, a bare CRLF, completes the pattern.
            if (reply.size() >= 4 && reply.ends_with("\r\n\r\n")) {
                // What is left now belongs to the tunnel. Shrinking the vector to it lets
                // http_connect put exactly these bytes in front of the stream; dropping them would
                // lose the start of the target's data.
                buffer.resize(buffered);
                co_return std::pair{std::move(reply), std::move(buffer)};
            }
            continue;
        }
        // No line end is buffered at this point, so an endless line is stopped here, where the
        // check above would never see it.
        if (reply.size() + buffered > kMaxResponseHeaderLength)
            co_return std::unexpected(ProxyError::header_too_long(reply.size() + buffered));
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + buffered, buffer.size() - buffered),
                                                       asio::as_tuple(asio::use_awaitable));
        // The head is still incomplete here, so a close by the proxy is an error even if some
        // lines have arrived.
        if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(ProxyError::end_of_file());
        if (ec) co_return std::unexpected(ProxyError::io(byte_stream::io_error(ec)));
        buffered += n;
    }
}

}  // namespace

// Sets no time limit of its own; through_http and attempt wrap it in one. The stream is taken over
// and is closed with this coroutine's frame on failure.
Task<ProxyResult<ByteStream>> http_connect(ByteStream stream, const Proxy& proxy, const TargetAddress& target) {
    const auto [host, port] = target_host_port(target);
    // Kept in a named variable because asio::buffer does not own its bytes; they must last until
    // the write has completed.
    const SecretBytes request = connect_request(proxy, host, port);
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request.data(), request.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (wec) co_return std::unexpected(ProxyError::io(byte_stream::io_error(wec)));

    auto head = co_await read_reply_head(stream);
    if (!head) co_return std::unexpected(head.error());
    auto response = http_head::parse_response(head->first);
    if (!response) co_return std::unexpected(ProxyError::http_parse(response.error()));
    if (!response->code) co_return std::unexpected(ProxyError::no_http_code());
    // Exactly 200 opens the tunnel; other success codes such as 204 are refused as well.
    if (*response->code != 200) co_return std::unexpected(ProxyError::http_code(*response->code));
    co_return byte_stream::with_prefix(std::move(stream), std::move(head->second));
}

Result<TargetAddress> parse_target(std::string_view target) {
    // The last colon is the separator, so the colons inside a bracketed IPv6 address stay in the
    // host: "[::1]:443" splits into "[::1]" and "443".
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return fail(ErrorKind::InvalidInput, "invalid address format");
    std::string_view host = target.substr(0, colon);
    const auto port = zelq_common::tcp::parse_port(target.substr(colon + 1));
    if (!port) return fail(ErrorKind::InvalidInput, "invalid address format");
    // An IP socket address: a dotted IPv4 address, or an IPv6 address in brackets.
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (!ec) return TargetAddress{Endpoint(v6, *port)};
    } else {
        // "example.com" fails here and goes on as a host name, which is left to the proxy to
        // resolve; nothing is looked up locally.
        auto v4 = asio::ip::make_address_v4(std::string(host), ec);
        if (!ec) return TargetAddress{Endpoint(v4, *port)};
    }
    // SOCKS5 sends the length of a domain name in a single byte, so 255 is the most it can carry.
    if (host.size() > 255) return fail(ErrorKind::InvalidInput, "overlong domain");
    return TargetAddress{socks5::DomainTarget{std::string(host), *port}};
}

// ---- HTTPS proxies ----

namespace {

enum class Implementation { Portable, Platform };

// One TLS attempt: a ProxyError moves the ladder on, any other error (the time-out) ends it.
using AttemptResult = std::expected<ByteStream, std::variant<ProxyError, Error>>;

// Runs the TLS handshake and then CONNECT inside it. The implementation also decides how a TLS
// failure is reported: as an I/O error for the portable one, as a platform TLS error for the
// other. The connection is used up whatever the outcome, so each further attempt needs a new one.
Task<ProxyResult<ByteStream>> secure_and_connect(const Proxy& proxy, const HttpsContext& context, Implementation impl,
                                                 bool accept_invalid, tcp::socket connection) {
    const std::string name = proxy.server_name();
    tls::Connector& connector = *context.connector;
    Result<tls::TlsConfig> config;
    if (impl == Implementation::Portable) {
        // This check applies to the portable TLS alone. Its failure is a ProxyError, so the ladder
        // still goes on to the platform TLS, which gets the name unchecked.
        if (!resolver::parse_ip(name) && !valid_dns_name(name))
            co_return std::unexpected(ProxyError::address_resolution("invalid dns name"));
        config = connector.configure(tls::TlsType::PortableTls, accept_invalid);
        if (!config) co_return std::unexpected(ProxyError::io(config.error()));
    } else {
        config = connector.configure(tls::TlsType::NativeTls, accept_invalid);
        if (!config) co_return std::unexpected(ProxyError::native_tls(config.error().text()));
    }
    auto secured = co_await connector.handshake(*config, std::move(connection), name);
    if (!secured) {
        co_return std::unexpected(impl == Implementation::Portable ? ProxyError::io(secured.error())
                                                                   : ProxyError::native_tls(secured.error().text()));
    }
    co_return co_await http_connect(std::move(*secured), proxy, context.target);
}

// One time limit covers the handshake and the CONNECT exchange together. The outer result carries
// the time-out and the inner one the ProxyError; keeping them apart in the variant tells the
// ladder whether to go on.
Task<AttemptResult> attempt(const Proxy& proxy, const HttpsContext& context, Implementation impl, bool accept_invalid,
                            tcp::socket connection) {
    auto outcome = co_await timeout(proxy.timeout_ms,
                                    secure_and_connect(proxy, context, impl, accept_invalid, std::move(connection)));
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!*outcome) co_return std::unexpected(outcome->error());
    co_return std::move(**outcome);
}

// A time-out error passes unchanged; a ProxyError is turned into the common form.
Error attempt_error(const std::variant<ProxyError, Error>& e) {
    if (const auto* p = std::get_if<ProxyError>(&e)) return p->to_error();
    return std::get<Error>(e);
}

}  // namespace

// There is no further rung here: a failure is final and leaves the cache as it was. An undecided
// certificate choice counts as not accepting invalid ones.
Task<Result<ByteStream>> connect_https_native(const Proxy& proxy, const HttpsContext& context, tcp::socket connection,
                                              std::optional<bool> decision) {
    const bool accept = decision == true;
    auto secured = co_await attempt(proxy, context, Implementation::Platform, accept, std::move(connection));
    if (!secured) co_return fail(attempt_error(secured.error()));
    tls::upsert_tls_cache(context.cache_url, tls::TlsType::NativeTls, accept);
    co_return std::move(*secured);
}

// An empty decision means undecided. Then the attempts are portable strict, portable accepting
// invalid certificates and platform strict. With a decision of false they are portable strict and
// platform strict; with true both accept. The loop makes at most two passes, since only the
// undecided state repeats it.
Task<Result<ByteStream>> connect_https_portable(const Proxy& proxy, const HttpsContext& context, tcp::socket connection,
                                                bool from_cache, std::optional<bool> decision) {
    // Kept apart from current, which the retry below changes to true.
    const std::optional<bool> initial_insecure = decision;
    std::optional<bool> current = decision;
    for (;;) {
        const bool accept = current == true;
        auto secured = co_await attempt(proxy, context, Implementation::Portable, accept, std::move(connection));
        if (secured) {
            // Remembers the implementation together with the certificate choice that worked, so
            // that later connections through this proxy can start from it.
            tls::upsert_tls_cache(context.cache_url, tls::TlsType::PortableTls, accept);
            co_return std::move(*secured);
        }
        const auto* failure = std::get_if<ProxyError>(&secured.error());
        // Anything but a ProxyError, such as a time-out, ends the ladder without another
        // connection.
        if (failure == nullptr) co_return fail(std::get<Error>(secured.error()));

        // A remembered portable TLS does not move on to the platform TLS. If it is still
        // undecided, current is empty on the first pass, so the retry takes place and a second
        // failure ends here.
        if (from_cache && current) {
            ZLOG_ERROR(kTarget, "Failed to connect to the HTTPS proxy server: {}.", failure->debug());
            co_return fail(failure->to_error());
        }
        // Either rung goes on over a connection of its own.
        ZLOG_WARN(kTarget, "Failed to connect to the HTTPS proxy server with the portable TLS, {}: {}",
                  current ? "falling back to the platform TLS" : "retrying accepting invalid certificates",
                  failure->fmt());
        // The failed attempt has consumed its connection, and a new handshake cannot start in the
        // middle of the old byte stream.
        auto fresh = co_await connect_with_timeout(context.local, context.proxy_address, proxy);
        if (!fresh) co_return fail(fresh.error());
        if (!current) {
            connection = std::move(*fresh);
            current = true;
            continue;
        }
        // Uses the decision as it came in: after an undecided start, current is true by now, yet
        // the platform TLS is tried without accepting invalid certificates.
        const bool platform_accept = initial_insecure == true;
        auto platform = co_await attempt(proxy, context, Implementation::Platform, platform_accept, std::move(*fresh));
        if (!platform) co_return fail(attempt_error(platform.error()));
        tls::upsert_tls_cache(context.cache_url, tls::TlsType::NativeTls, platform_accept);
        co_return std::move(*platform);
    }
}

// ---- the whole proxy path ----

namespace {

Task<Result<ByteStream>> through_http(const Proxy& proxy, tcp::socket connection, const TargetAddress& target) {
    // The limit covers sending the request and reading the whole reply head. A time-out shows in
    // the outer result, a refusal by the proxy in the inner one.
    auto tunnel = co_await timeout(proxy.timeout_ms, http_connect(ByteStream::wrap(std::move(connection)), proxy, target));
    if (!tunnel) co_return fail(tunnel.error());
    if (!*tunnel) co_return fail(tunnel->error().to_error());
    co_return std::move(**tunnel);
}

Task<Result<ByteStream>> through_socks5(const Proxy& proxy, tcp::socket connection, const TargetAddress& target) {
    auto stream = ByteStream::wrap(std::move(connection));
    std::optional<socks5::Credentials> credentials;
    // The password is handed over as a view of the proxy's buffer, so the proxy has to stay alive
    // during the handshake. Without authentication the credentials stay empty.
    if (const auto& auth = proxy.auth()) credentials = socks5::Credentials{auth->username, auth->password.view()};
    auto done = co_await timeout(proxy.timeout_ms, socks5::handshake(stream, target, credentials));
    if (!done) co_return fail(done.error());
    co_return std::move(stream);
}

// The context is held by value in this frame, because the connecting coroutines take it by
// reference.
Task<Result<ByteStream>> through_https(const Proxy& proxy, HttpsContext context, tcp::socket connection,
                                       bool insecure_fallback_allowed) {
    const auto remembered = tls::get_cached_tls_type(context.cache_url);
    const auto decision = tls::get_cached_insecure_fallback(context.cache_url, insecure_fallback_allowed);
    // An HTTPS proxy cannot be spoken to without TLS, so a remembered plain entry is an error and
    // not a choice.
    if (remembered == tls::TlsType::Plain) co_return fail(ErrorKind::Other, "Unreachable, TlsType::Plain in HTTPS proxy");
    // With nothing remembered both comparisons are false, so the ladder starts with the portable
    // TLS and from_cache false.
    if (remembered == tls::TlsType::NativeTls)
        co_return co_await connect_https_native(proxy, context, std::move(connection), decision);
    co_return co_await connect_https_portable(proxy, context, std::move(connection),
                                              remembered == tls::TlsType::PortableTls, decision);
}

}  // namespace

Task<Result<Tunnel>> connect_through(const ProxySettings& settings, std::string_view target,
                                     std::optional<Endpoint> local, std::uint64_t timeout_ms,
                                     bool insecure_fallback_allowed, tls::Connector& connector) {
    auto built = co_await Proxy::from_url(settings.proxy, timeout_ms);
    if (!built) co_return fail(built.error().to_error());
    Proxy proxy = std::move(*built);
    // Settings replace the credentials of the URL only when both texts are given; with just one of
    // them, those from the URL stay in force.
    if (!settings.password.empty() && !settings.username.empty()) proxy.set_auth(settings.username, settings.password);

    ZLOG_TRACE(kTarget, "Connect to proxy server");
    auto proxy_address = co_await proxy.resolve_address();
    if (!proxy_address) co_return fail(proxy_address.error().to_error());
    // Parsed before connecting, so a malformed target fails without opening a connection to the
    // proxy.
    auto target_address = parse_target(target);
    if (!target_address) co_return fail(target_address.error());

    // The default local endpoint is derived from the proxy's address, because a socket bound in
    // one IP family cannot connect to the other.
    const Endpoint from = local ? *local : zelq_common::tcp::unspecified_for(*proxy_address);
    auto connection = co_await connect_with_timeout(from, *proxy_address, proxy);
    if (!connection) co_return fail(connection.error());
    boost::system::error_code ec;
    // Has to be read now: each path below moves the socket away into its stream.
    const Endpoint local_address = connection->local_endpoint(ec);
    if (ec) co_return fail(byte_stream::io_error(ec));

    const std::string where = zelq_common::tcp::endpoint_text(*proxy_address);
    // A starting value for the Result; each of the three branches replaces it.
    Result<ByteStream> stream = fail(ErrorKind::Other, "unreachable");
    if (std::holds_alternative<Http>(proxy.kind)) {
        ZLOG_TRACE(kTarget, "Connect to remote http proxy server: {}", where);
        stream = co_await through_http(proxy, std::move(*connection), *target_address);
    } else if (std::holds_alternative<Socks5>(proxy.kind)) {
        ZLOG_TRACE(kTarget, "Connect to remote socket5 proxy server: {}", where);
        stream = co_await through_socks5(proxy, std::move(*connection), *target_address);
    } else {
        ZLOG_TRACE(kTarget, "Connect to remote https proxy server: {}", where);
        // Carries the local and proxy endpoints along, so that connections opened by the ladder
        // start and end at the same places as the first one.
        HttpsContext context{"https://" + proxy.address_text(), from, *proxy_address, *target_address, &connector};
        stream = co_await through_https(proxy, std::move(context), std::move(*connection), insecure_fallback_allowed);
    }
    if (!stream) co_return fail(stream.error());
    // The local address is that of the first connection, read before any further ones the HTTPS
    // ladder may open.
    co_return Tunnel{std::move(*stream), local_address};
}

}  // namespace zelq_common::proxy
