/*
 * Builds HTTP clients and supplies the error, body and charset handling around their requests.
 * Both builders get a ClientConfig from configure, which joins the TLS settings with the
 * configured proxy, and pair it with a Transport that does the sending. Setup problems do not fail
 * a builder: they are logged and leave the client with either library defaults or a config whose
 * broken text stands for the failure. The probe sends a HEAD request with successive TLS choices
 * and records the one that got an answer in the TLS cache.
 */
#include "src/zelqs_http/http_client.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <variant>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/proxy.hpp"
#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "libs/zelq_common/src/url.hpp"
#include "src/common/log_safe_url.hpp"

namespace zelqs_http::http_client {

namespace {

namespace config = zelq_common::config;
namespace proxy = zelq_common::proxy;
namespace tls = zelq_common::tls;

constexpr std::string_view kLogTarget = "libquorvane::zelqs_http::http_client";
constexpr std::uint64_t kProxyParseTimeoutMs = 600;

constexpr std::string_view kind_name(HttpError::Kind kind) {
    switch (kind) {
        case HttpError::Kind::Setup: return "Setup";
        case HttpError::Kind::Builder: return "Builder";
        case HttpError::Kind::Request: return "Request";
        case HttpError::Kind::Redirect: return "Redirect";
        case HttpError::Kind::Body: return "Body";
        case HttpError::Kind::Decode: return "Decode";
    }
    // Reached only by a value outside the enumerators, since the switch covers the named kinds.
    return "Request";
}

// ---- charsets ----

std::optional<std::string> charset_of(std::string_view content_type) {
    // Starting at the first semicolon skips the media type, so a header without parameters gives
    // none.
    std::size_t start = content_type.find(';');
    while (start != std::string_view::npos) {
        std::string_view rest = content_type.substr(start + 1);
        const std::size_t end = rest.find(';');
        std::string_view parameter = rest.substr(0, end);
        while (!parameter.empty() && (parameter.front() == ' ' || parameter.front() == '\t')) parameter.remove_prefix(1);
        // Requiring more than 8 characters rejects a bare "charset=" with no value. The name
        // matches in any case, and one pair of quotes around the value is dropped, so
        // charset="GBK" yields GBK.
        if (parameter.size() > 8 && boost::algorithm::iequals(parameter.substr(0, 8), "charset=")) {
            std::string_view value = parameter.substr(8);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // end counts from the character after the current semicolon, so it is turned back into a
        // position in the whole header. In "text/html; boundary=x; charset=gbk" the first
        // semicolon is at 9 and end is 11, which gives 21, the second semicolon.
        start = end == std::string_view::npos ? end : start + 1 + end;
    }
    return std::nullopt;
}

// Every undecodable sequence becomes U+FFFD, whatever substitute the charset itself has.
void replace_undecodable(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                         UErrorCode* status) {
    // Reasons above UCNV_IRREGULAR are notices such as reset, close or clone, with no bad input to
    // replace. For the others the error status must be cleared first, or ICU would stop the
    // conversion there.
    if (reason > UCNV_IRREGULAR) return;
    *status = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Text in a charset other than UTF-8, through ICU's converters; none for an unknown charset.
std::optional<std::string> decode_charset(const Bytes& body, const std::string& charset) {
    UErrorCode status = U_ZERO_ERROR;
    // The unique_ptr closes the converter on every return path below.
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(charset.c_str(), &status));
    // A charset name ICU does not know ends here, and Response::text then falls back to reading
    // the bytes as UTF-8.
    if (U_FAILURE(status) || !converter) return std::nullopt;
    ucnv_setToUCallBack(converter.get(), &replace_undecodable, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString decoded(reinterpret_cast<const char*>(body.data()), static_cast<int32_t>(body.size()),
                               converter.get(), status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    decoded.toUTF8String(out);
    return out;
}

// ---- building clients ----

// The portable TLS's roots: the web root store and the system's trusted roots, as one PEM text.
zelq_common::Result<std::string> portable_roots() {
    const platform::Paths paths = platform::paths();
    std::string pem;
    auto append_file = [&pem](const std::filesystem::path& file) {
        // A file that cannot be opened is skipped, so one bad entry does not cost the remaining
        // roots.
        std::ifstream in(file, std::ios::binary);
        if (!in) return;
        pem.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Keeps the END line of a file without a final newline from running into the next BEGIN
        // line.
        pem += '\n';
    };
    std::error_code ec;
    // With the error_code overload, a directory that cannot be opened yields an empty range
    // instead of an exception, and the system store is still read.
    for (const auto& entry : std::filesystem::directory_iterator(paths.web_root_store, ec)) {
        if (entry.path().extension() == ".crt") append_file(entry.path());
    }
    append_file(paths.system_trust_store);
    // Success is judged by the collected text, not by files opened: empty files or ones without a
    // certificate still count as having no roots.
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return zelq_common::fail(zelq_common::Error::not_found("no root certificates to verify servers against"));
    return pem;
}

// Can fail only through portable_roots, so only for PortableTls with verification on.
zelq_common::Result<ClientConfig> tls_config(TlsType tls_type, bool accept_invalid, const Limits& limits) {
    ClientConfig config;
    config.tls_type = tls_type;
    // Plain has no certificate to accept, so the flag is forced to false there.
    config.accept_invalid = tls_type != TlsType::Plain && accept_invalid;
    config.limits = limits;
    if (tls_type == TlsType::PortableTls && !config.accept_invalid) {
        auto roots = portable_roots();
        if (!roots) return zelq_common::fail(std::move(roots.error()));
        config.portable_roots = std::move(*roots);
    }
    return config;
}

// The requested TLS type and accept_invalid are not carried over; only the limits are.
ClientConfig library_default_config(const Limits& limits) {
    ClientConfig config;
    config.library_defaults = true;
    config.limits = limits;
    return config;
}

// Fails every request with the line that was logged.
ClientConfig failing_config(const Limits& limits, std::string cause) {
    ClientConfig config;
    config.broken = std::move(cause);
    config.limits = limits;
    return config;
}

// Hands the line back so that the logged text and the cause kept in a failing config are the same.
std::string logged(std::string line) {
    ZLOG_INFO(kLogTarget, "{}", line);
    return line;
}

// The configured proxy in the transport's terms, or the logged line of its failure.
Task<std::expected<ProxyRoute, std::string>> proxy_route(const config::Socks5Server& socks) {
    auto parsed = co_await proxy::Proxy::from_url(socks.proxy, kProxyParseTimeoutMs);
    if (!parsed) co_return std::unexpected(logged("Failed to configure proxy: " + parsed.error().fmt()));
    // A user name without a password, or the reverse, is not applied.
    if (!socks.username.empty() && !socks.password.empty()) parsed->set_auth(socks.username, socks.password);

    // Any proxy kind other than Http and Https keeps this scheme.
    std::string_view scheme = "socks5://";
    if (std::holds_alternative<proxy::Http>(parsed->kind)) scheme = "http://";
    if (std::holds_alternative<proxy::Https>(parsed->kind)) scheme = "https://";
    ProxyRoute route;
    route.url = std::string(scheme) + parsed->address_text();
    // The parsed result is discarded; parsing only checks that the rebuilt address forms a valid
    // URL before a client gets it.
    if (auto checked = zelq_common::url::Url::parse(route.url); !checked)
        co_return std::unexpected(logged("Failed to set up proxy: " + std::string(zelq_common::url::to_string(checked.error()))));
    // Credentials travel in their own fields, not in route.url, and only as a complete pair.
    if (const auto& auth = parsed->auth(); auth && !auth->username.empty() && !auth->password.empty()) {
        route.username = auth->username;
        route.password = auth->password;
    }
    co_return route;
}

// What a client of either flavour is made of.
Task<ClientConfig> configure(TlsType tls_type, bool accept_invalid, Limits limits) {
    // A TLS failure is held here rather than returned at once, because its outcome depends on
    // whether a proxy is configured.
    auto built = tls_config(tls_type, accept_invalid, limits);
    const auto socks = config::get_socks();
    if (!socks) {
        if (built) co_return std::move(*built);
        logged("Failed to create a client: " + built.error().text());
        // Falling back to defaults is acceptable only on this path, where no proxy is set.
        co_return library_default_config(limits);
    }
    // From here on a failure gives a failing config instead of the defaults, which carry no proxy
    // and would let requests bypass the configured one. A proxy error is reported ahead of a TLS
    // error when both occur.
    auto route = co_await proxy_route(*socks);
    if (!route) co_return failing_config(limits, std::move(route.error()));
    if (!built) co_return failing_config(limits, logged("Failed to create a proxied client: " + built.error().text()));
    built->proxy = std::move(*route);
    co_return std::move(*built);
}

}  // namespace

// ---- errors and responses ----

HttpError::HttpError(Kind kind, std::string_view url, std::string cause, bool timed_out)
    : kind_(kind), url_(common::log_safe_url(url)), cause_(std::move(cause)), timed_out_(timed_out) {}

// Setup shows its cause directly; the other kinds name the URL and leave the cause to detailed().
std::string HttpError::message() const {
    switch (kind_) {
        case Kind::Setup: return cause_;
        case Kind::Builder: return fmt::format("invalid request for url ({})", url_);
        case Kind::Request: return fmt::format("error sending request for url ({})", url_);
        case Kind::Redirect: return fmt::format("error following redirect for url ({})", url_);
        case Kind::Body: return fmt::format("error reading response body for url ({})", url_);
        case Kind::Decode: return fmt::format("error decoding response body for url ({})", url_);
    }
    return cause_;
}

// The URL here and in message() is the form log_safe_url returned in the constructor, not the raw
// one.
std::string HttpError::detailed() const {
    return fmt::format("HttpError {{ kind: {}, url: {:?}, cause: {:?} }}", kind_name(kind_), url_, cause_);
}

// The timeout flag does not appear in the text, so the error kind is the only place it survives.
zelq_common::Error HttpError::to_error() const {
    return {timed_out_ ? zelq_common::ErrorKind::TimedOut : zelq_common::ErrorKind::Other, detailed()};
}

// Names match in any case, and the first of several equal headers wins.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (boost::algorithm::iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// Goes through ICU only for a declared charset other than UTF-8. If that decoding fails, or no
// charset is given, the bytes are read as UTF-8 with a lossy conversion, so this always returns
// text.
std::string Response::text() const {
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    const auto charset = charset_of(head.header("Content-Type").value_or(""));
    if (charset && !boost::algorithm::iequals(*charset, "utf-8") && !boost::algorithm::iequals(*charset, "utf8")) {
        if (auto decoded = decode_charset(body, *charset)) return std::move(*decoded);
    }
    return zelq_common::text::to_utf8_lossy(bytes);
}

// ---- clients ----

Task<HttpResult<Response>> Client::send(Request request) const {
    // The coroutine refers to this client through its this pointer and makes no copy, so the
    // client should outlive the task.
    co_return co_await transport_->send(config_, std::move(request));
}

zelq_common::Result<void> BodyCollector::write(std::span<const std::uint8_t> piece) {
    // Subtracting from the limit avoids overflow in a sum, and cannot wrap as long as the body
    // grows only through this check. With a limit of 10 and 7 bytes held, a piece of 3 is taken
    // and one of 4 is refused whole.
    if (piece.size() > limit_ - body.size())
        return zelq_common::fail(zelq_common::Error::invalid_data("response body too large"));
    body.insert(body.end(), piece.begin(), piece.end());
    return {};
}

HttpResult<Response> BlockingClient::send(Request request) const {
    BodyCollector collector(config_.max_body);
    auto head = transport_->send_blocking(config_, std::move(request), collector);
    // On failure the collector is dropped, so a partly received body never reaches the caller.
    if (!head) return std::unexpected(std::move(head.error()));
    return Response{std::move(*head), std::move(collector.body)};
}

// Pieces go straight to the caller's sink; BodyCollector and its size check are not involved.
HttpResult<ResponseHead> BlockingClient::send_streaming(Request request, BodySink& sink) const {
    return transport_->send_blocking(config_, std::move(request), sink);
}

Task<Client> build_http_client(TlsType tls_type, bool accept_invalid, Transport& transport) {
    ClientConfig config = co_await configure(tls_type, accept_invalid, kAsyncLimits);
    co_return Client(std::move(config), transport);
}

// Runs the same configure coroutine to its end on the spot, so the calling thread waits for the
// proxy setup too.
BlockingClient build_http_client_sync(TlsType tls_type, bool accept_invalid, Transport& transport) {
    return BlockingClient(zelq_common::runtime::block_on(configure(tls_type, accept_invalid, kBlockingLimits)), transport);
}

// Retries by calling itself with one choice changed. Starting from PortableTls, uncached and with
// both decisions unset, a server that never answers is tried as portable strict, portable
// accepting invalid certificates, native strict, then native accepting them.
BlockingClient probe_http_client_for_url(std::string_view url, std::string_view cache_url, TlsType tls_type,
                                         bool from_cache, Decision accept_invalid, Decision initial,
                                         Transport& transport) {
    BlockingClient client = build_http_client_sync(tls_type, accept_invalid == true, transport);
    // A cached choice with a settled decision is used without sending any request.
    if (from_cache && initial.has_value()) return client;

    const std::string server = common::log_safe_url(cache_url);
    const std::string_view name = tls::to_string(tls_type);
    // Any answer of the URL's own server tells whether this choice reaches it; a redirect
    // is such an answer, and following it would measure, and reach, some other host.
    BlockingClient head_only = client;
    // Only the copy has its redirects changed; the returned client keeps its own policy.
    head_only.set_redirects(RedirectPolicy{0, false, {}});
    auto sent = head_only.send(Request{Method::Head, std::string(url), {}, {}});
    if (sent) {
        ZLOG_INFO(kLogTarget, "Successfully connected to server {} with {}", server, name);
        // An unset decision is stored as false, because the client that just succeeded was built
        // with verification on.
        tls::upsert_tls_cache(cache_url, tls_type, accept_invalid.value_or(false));
        return client;
    }
    const HttpError& error = sent.error();
    // Other errors are no reason to try another TLS choice, and nothing is cached for them.
    if (!error.is_send_failure()) {
        ZLOG_WARN(kLogTarget, "Failed to connect to server {} with {}, err: {}.", server, name, error.message());
        return client;
    }
    // Tests for an unset decision, not a false one: an explicit false is kept and never turned
    // into true. Passing true below makes this branch run at most once per TLS type.
    if (tls_type != TlsType::Plain && !accept_invalid) {
        const std::string_view label = tls_type == TlsType::NativeTls ? kPlatformTlsLabel : kPortableTlsLabel;
        ZLOG_WARN(kLogTarget, "Failed to connect to server {} with {}: {}, trying accept invalid cert", server, label,
                  error.detailed());
        return probe_http_client_for_url(url, cache_url, tls_type, from_cache, true, initial, transport);
    }
    if (tls_type == TlsType::PortableTls && !from_cache) {
        ZLOG_WARN(kLogTarget, "Failed to connect to server {} with {}: {}, trying {}", server, kPortableTlsLabel,
                  error.detailed(), kPlatformTlsLabel);
        // Passes initial rather than the current accept_invalid, so the native attempt starts from
        // the caller's own decision and not from the true set by the retry above.
        return probe_http_client_for_url(url, cache_url, TlsType::NativeTls, false, initial, initial, transport);
    }
    ZLOG_ERROR(kLogTarget, "Failed to connect to server {} with {}, err: {}.", server, name, error.detailed());
    // The caller still gets a client after the last failure; only the log tells that no choice
    // worked.
    return client;
}

}  // namespace zelqs_http::http_client
