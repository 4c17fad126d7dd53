#include "src/zelqs_http/curl_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/url.hpp"
#include "src/common/log_safe_url.hpp"

namespace zelqs_http {

namespace curl_transport {

std::string_view accepted_encodings() {
    static const bool zstd = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ZSTD) != 0;
    return zstd ? "gzip, zstd" : "gzip";
}

}  // namespace curl_transport

namespace http_client {

namespace {

namespace asio = boost::asio;

void global_init() {
    [[maybe_unused]] static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// ---- process-wide connect-to entries ----

struct ConnectTo {
    std::mutex lock;
    std::vector<std::string> entries;
};

ConnectTo& connect_to_state() {
    static auto* state = new ConnectTo();
    return *state;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Codes of a request that was never fit to go out.
constexpr std::array kBuilderCodes = {CURLE_UNSUPPORTED_PROTOCOL, CURLE_URL_MALFORMAT, CURLE_NOT_BUILT_IN,
                                      CURLE_UNKNOWN_OPTION, CURLE_BAD_FUNCTION_ARGUMENT, CURLE_OUT_OF_MEMORY};

bool is_builder_code(CURLcode code) {
    return std::find(kBuilderCodes.begin(), kBuilderCodes.end(), code) != kBuilderCodes.end();
}

// Scheme, host and port: where credentials may go after a redirect.
std::optional<std::string> origin_of(std::string_view url) {
    const auto parsed = zelq_common::url::Url::parse(url);
    if (!parsed || !parsed->has_host()) return std::nullopt;
    return fmt::format("{}://{}:{}", parsed->scheme(), parsed->host(), parsed->port_or_known_default().value_or(0));
}

// The request a redirect makes, by curl's rules: a 303 (but for HEAD) and a POST moved by a
// 301 or 302 become a GET without body, and credentials stay with the first origin.
Request redirected(const Request& from, std::uint16_t status, std::string target, const std::string& origin) {
    Request next{from.method, std::move(target), {}, from.body};
    if ((status == 303 && from.method != Method::Head) ||
        ((status == 301 || status == 302) && from.method == Method::Post)) {
        next.method = Method::Get;
        next.body.clear();
    }
    const bool same_origin = origin_of(next.url) == origin;
    for (const auto& header : from.headers) {
        const bool credential = boost::algorithm::iequals(header.name, "Authorization") ||
                                boost::algorithm::iequals(header.name, "Cookie");
        if (same_origin || !credential) next.headers.push_back(header);
    }
    return next;
}

// What one request has followed itself, across the exchanges of its hops.
class Hops {
public:
    Hops(const ClientConfig& config, std::string_view url)
        : config_(config), origin_(origin_of(url).value_or("")),
          deadline_(std::chrono::steady_clock::now() + config.limits.total_timeout) {}

    const ClientConfig& config() const { return config_; }
    const std::string& origin() const { return origin_; }
    std::uint32_t followed() const { return followed_; }
    void count() { ++followed_; }

    // The total time limit of the next exchange: the limit is the request's, not each hop's.
    HttpResult<std::chrono::milliseconds> time_left(std::string_view url) const {
        const auto total = config_.limits.total_timeout;
        if (followed_ == 0 || total.count() == 0) return total;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() > 0) return left;
        return std::unexpected(HttpError(HttpError::Kind::Request, url,
                                         "Timeout was reached: the time limit ended while following redirects", true));
    }

private:
    const ClientConfig& config_;
    std::string origin_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint32_t followed_ = 0;
};

// One request on one easy handle: its options and what the callbacks gather.
class Exchange {
public:
    Exchange(Request request, BodySink* sink, std::size_t max_body)
        : request_(std::move(request)), sink_(sink ? sink : &collector_), collector_(max_body) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    CURL* handle() const { return easy_.get(); }
    const Request& request() const { return request_; }
    Bytes take_body() { return std::move(collector_.body); }

    // Sets every option, with `total_timeout` in place of the configured one; a refused one
    // is a Builder failure.
    HttpResult<void> prepare(const ClientConfig& config, std::chrono::milliseconds total_timeout);

    // The outcome once curl is done with the transfer, `followed` redirects after the first
    // request.
    HttpResult<ResponseHead> finish(CURLcode code, std::uint32_t followed = 0);

    // After a transfer that ended on a redirect this exchange follows itself: the request to
    // its target, or the refusal; none when the response is the answer.
    std::optional<HttpResult<Request>> next_hop(CURLcode code, Hops& hops) const;

private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    bool header_line(std::string_view line);
    bool deliver_head();

    HttpError failure(HttpError::Kind kind, std::string cause, bool timed_out = false) const {
        return HttpError(kind, request_.url, std::move(cause), timed_out);
    }
    HttpResult<void> set_tls(const ClientConfig& config);

    Request request_;
    BodySink* sink_;
    BodyCollector collector_;
    EasyHandle easy_;
    HeaderList headers_;
    HeaderList connect_to_;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};
    bool follows_ = false;       // a 3xx with a Location is no answer
    bool self_follows_ = false;  // followed here rather than by curl
    bool redirecting_ = false;   // the response being read is such a redirect
    std::uint16_t redirect_status_ = 0;

    std::optional<ResponseHead> reading_;  // the head being received
    std::optional<ResponseHead> final_;    // a complete head that no redirect replaces
    bool head_delivered_ = false;
    std::optional<zelq_common::Error> sink_error_;
};

#define QV_SET(option, value)                                                                       \
    do {                                                                                            \
        if (const CURLcode set = curl_easy_setopt(h, option, value); set != CURLE_OK)               \
            return std::unexpected(failure(HttpError::Kind::Builder,                                \
                                           fmt::format("{}: {}", #option, curl_easy_strerror(set)))); \
    } while (false)

HttpResult<void> Exchange::set_tls(const ClientConfig& config) {
    CURL* h = easy_.get();
    const std::string system_roots = platform::paths().system_trust_store;
    // No built-in CA directory: the roots are exactly the ones chosen here.
    QV_SET(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    QV_SET(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    const bool tls_chosen = !config.library_defaults && config.tls_type != TlsType::Plain;
    const bool verify = !(tls_chosen && config.accept_invalid);
    QV_SET(CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    QV_SET(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    QV_SET(CURLOPT_PROXY_SSL_VERIFYPEER, verify ? 1L : 0L);
    QV_SET(CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (tls_chosen && config.tls_type == TlsType::PortableTls) {
        // The portable TLS speaks TLS 1.2 and 1.3 and trusts the web roots besides the system's.
        QV_SET(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        QV_SET(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        if (verify) {
            curl_blob blob{const_cast<char*>(config.portable_roots.data()), config.portable_roots.size(),
                           CURL_BLOB_COPY};
            QV_SET(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            QV_SET(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
            QV_SET(CURLOPT_CAINFO_BLOB, &blob);
            QV_SET(CURLOPT_PROXY_CAINFO_BLOB, &blob);
        }
        return {};
    }
    if (tls_chosen) {
        QV_SET(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
        QV_SET(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
    }
    // The platform TLS and the default client trust the system's roots.
    QV_SET(CURLOPT_CAINFO, system_roots.c_str());
    QV_SET(CURLOPT_PROXY_CAINFO, system_roots.c_str());
    return {};
}

HttpResult<void> Exchange::prepare(const ClientConfig& config, std::chrono::milliseconds total_timeout) {
    global_init();
    easy_.reset(curl_easy_init());
    if (!easy_) return std::unexpected(failure(HttpError::Kind::Builder, "the HTTP library could not start a request"));
    CURL* h = easy_.get();

    QV_SET(CURLOPT_ERRORBUFFER, error_buffer_.data());
    QV_SET(CURLOPT_NOSIGNAL, 1L);
    QV_SET(CURLOPT_URL, request_.url.c_str());
    QV_SET(CURLOPT_PROTOCOLS_STR, "http,https");
    QV_SET(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    QV_SET(CURLOPT_HEADERDATA, this);
    QV_SET(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    QV_SET(CURLOPT_WRITEDATA, this);
    QV_SET(CURLOPT_ACCEPT_ENCODING, curl_transport::accepted_encodings().data());

    follows_ = config.redirects.max > 0;
    // Targets that must be judged are followed here: curl would connect to one before anyone
    // could look at it.
    self_follows_ = follows_ && static_cast<bool>(config.redirects.check);
    QV_SET(CURLOPT_FOLLOWLOCATION, follows_ && !self_follows_ ? 1L : 0L);
    QV_SET(CURLOPT_MAXREDIRS, static_cast<long>(config.redirects.max));
    QV_SET(CURLOPT_REDIR_PROTOCOLS_STR, config.redirects.https_only ? "https" : "http,https");

    switch (request_.method) {
        case Method::Get: QV_SET(CURLOPT_HTTPGET, 1L); break;
        case Method::Head: QV_SET(CURLOPT_NOBODY, 1L); break;
        case Method::Post:
            QV_SET(CURLOPT_POST, 1L);
            QV_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
            QV_SET(CURLOPT_POSTFIELDS, request_.body.empty() ? "" : reinterpret_cast<const char*>(request_.body.data()));
            break;
    }

    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown) list = grown;
        return grown != nullptr;
    };
    bool listed = true;
    // Curl drops a line "Name:" with nothing after it; "Name;" is its form of an empty value.
    for (const auto& header : request_.headers)
        listed = listed && append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    // Bodies go at once, never after a "100 Continue" that some servers never send.
    listed = listed && append("Expect:");
    headers_.reset(list);
    if (!listed) return std::unexpected(failure(HttpError::Kind::Builder, "out of memory for request headers"));
    QV_SET(CURLOPT_HTTPHEADER, headers_.get());

    // Only the configured proxy: never one from the environment, and no exceptions to it.
    QV_SET(CURLOPT_NOPROXY, "");
    const bool proxied = config.proxy && !config.library_defaults;
    QV_SET(CURLOPT_PROXY, proxied ? config.proxy->url.c_str() : "");
    if (proxied && config.proxy->username) {
        QV_SET(CURLOPT_PROXYUSERNAME, config.proxy->username->c_str());
        zelq_common::SecretBytes password(config.proxy->password.span());
        password.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(""), 1));
        QV_SET(CURLOPT_PROXYPASSWORD, reinterpret_cast<const char*>(password.data()));
    }
    QV_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (auto tls = set_tls(config); !tls) return tls;

    const Limits& limits = config.limits;
    QV_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    QV_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
    QV_SET(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed_bytes));
    QV_SET(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));

    curl_slist* mapped = nullptr;
    for (const auto& entry : connect_to()) {
        if (curl_slist* grown = curl_slist_append(mapped, entry.c_str())) mapped = grown;
    }
    connect_to_.reset(mapped);
    if (connect_to_) QV_SET(CURLOPT_CONNECT_TO, connect_to_.get());
    return {};
}

#undef QV_SET

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::size_t length = size * count;
    return exchange->header_line(std::string_view(data, length)) ? length : 0;
}

bool Exchange::header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new response: an interim one, a redirect being followed, or the final one.
        const auto space = line.find(' ');
        const std::string_view rest = trim(space == std::string_view::npos ? std::string_view() : line.substr(space));
        const std::string_view code = rest.substr(0, rest.find(' '));
        ResponseHead head;
        std::from_chars(code.data(), code.data() + code.size(), head.status);
        head.reason = std::string(trim(rest.substr(code.size())));
        reading_ = std::move(head);
        final_.reset();
        redirecting_ = false;
        return true;
    }
    if (!reading_) return true;  // trailers after a complete head
    const std::string_view content = trim(line);
    if (content.empty()) {
        ResponseHead done = std::move(*reading_);
        reading_.reset();
        const bool interim = done.status >= 100 && done.status < 200;
        // Following redirects, curl (or this exchange) moves on to the Location of any 3xx but 304.
        const bool redirected = follows_ && done.status >= 300 && done.status < 400 && done.status != 304 &&
                                !done.header("Location").value_or("").empty();
        if (redirected) {
            redirecting_ = true;
            redirect_status_ = done.status;
        }
        if (!interim && !redirected) final_ = std::move(done);
        return true;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !reading_->headers.empty()) {
        reading_->headers.back().value += " " + std::string(content);  // a folded line
        return true;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return true;
    reading_->headers.push_back({std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
    return true;
}

bool Exchange::deliver_head() {
    if (head_delivered_) return true;
    head_delivered_ = true;
    ResponseHead head = final_ ? *final_ : ResponseHead{};
    if (!final_) {
        long code = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<std::uint16_t>(code);
        final_ = head;
    }
    if (auto accepted = sink_->head(head); !accepted) {
        sink_error_ = std::move(accepted.error());
        return false;
    }
    return true;
}

std::size_t Exchange::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::size_t length = size * count;
    if (exchange->redirecting_) return length;  // a redirect's own body is nobody's
    if (!exchange->deliver_head()) return 0;
    auto written = exchange->sink_->write(std::span(reinterpret_cast<const std::uint8_t*>(data), length));
    if (!written) {
        exchange->sink_error_ = std::move(written.error());
        return 0;
    }
    return length;
}

HttpResult<ResponseHead> Exchange::finish(CURLcode code, std::uint32_t followed) {
    if (code == CURLE_OK && !deliver_head()) code = CURLE_WRITE_ERROR;
    if (code == CURLE_OK) return *final_;
    if (sink_error_) {
        HttpError error = failure(HttpError::Kind::Body, sink_error_->text());
        error.set_caller_error(*sink_error_);
        return std::unexpected(std::move(error));
    }
    std::string cause = curl_easy_strerror(code);
    if (error_buffer_[0] != '\0') cause += fmt::format(": {}", error_buffer_.data());
    long redirects = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    // A target that cannot be fetched is the redirect's failure, whoever followed it.
    redirects += followed;
    HttpError::Kind kind = HttpError::Kind::Request;
    if (code == CURLE_TOO_MANY_REDIRECTS || (redirects > 0 && is_builder_code(code))) kind = HttpError::Kind::Redirect;
    else if (is_builder_code(code)) kind = HttpError::Kind::Builder;
    else if (code == CURLE_BAD_CONTENT_ENCODING) kind = HttpError::Kind::Decode;
    else if (final_) kind = HttpError::Kind::Body;  // the head had come: this is the body's failure
    return std::unexpected(failure(kind, std::move(cause), code == CURLE_OPERATION_TIMEDOUT));
}

std::optional<HttpResult<Request>> Exchange::next_hop(CURLcode code, Hops& hops) const {
    if (code != CURLE_OK || !self_follows_ || final_ || !redirecting_) return std::nullopt;
    const RedirectPolicy& policy = hops.config().redirects;
    char* location = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr)
        return std::unexpected(failure(HttpError::Kind::Redirect, "redirect to an unusable location"));
    const std::string target = location;
    if (hops.followed() >= policy.max)
        return std::unexpected(
            failure(HttpError::Kind::Redirect, fmt::format("Maximum ({}) redirects followed", policy.max)));
    // The caller's judgement first: its refusal is the one it knows how to report.
    if (auto judged = policy.check(target); !judged) {
        HttpError error = failure(HttpError::Kind::Redirect, judged.error().text());
        error.set_caller_error(std::move(judged.error()));
        return std::unexpected(std::move(error));
    }
    // Where curl itself would follow a redirect to, and nowhere else.
    if (!target.starts_with("https://") && !target.starts_with("http://"))
        return std::unexpected(failure(HttpError::Kind::Redirect,
                                       "redirect to a URL that is not http or https: " + common::log_safe_url(target)));
    if (policy.https_only && !target.starts_with("https://"))
        return std::unexpected(failure(HttpError::Kind::Redirect,
                                       "redirect to a URL that is not https: " + common::log_safe_url(target)));
    hops.count();
    return redirected(request_, redirect_status_, target, hops.origin());
}

// ---- the asynchronous engine: curl's multi interface driven by the caller's runtime ----

// How often a transfer that curl left without a deadline is run to check its limits.
constexpr std::chrono::milliseconds kStallCheck{100};

// One transfer on a multi handle of its own. Curl says which sockets to wait for and when
// to call back; the waits are Asio's, on a strand of the caller's executor. The pending
// waits own the driver; the awaiting task gets the exchange back when the transfer ends.
class Driver : public std::enable_shared_from_this<Driver> {
public:
    struct Done {
        std::unique_ptr<Exchange> exchange;
        CURLcode code = CURLE_OK;
    };
    using Handler = asio::any_completion_handler<void(Done)>;

    Driver(const asio::any_io_executor& executor, std::unique_ptr<Exchange> exchange)
        : strand_(asio::make_strand(executor)), timer_(strand_), exchange_(std::move(exchange)) {}

    ~Driver() {
        closing_ = true;
        if (multi_ != nullptr) {
            if (added_) curl_multi_remove_handle(multi_, exchange_->handle());
            release_all();
            curl_multi_cleanup(multi_);
        }
    }

    // Starts the transfer; `handler` gets the outcome (also after a cancellation).
    template <class ConcreteHandler>
    void start(ConcreteHandler&& handler) {
        handler_executor_ = asio::get_associated_executor(handler, strand_);
        handler_.emplace(std::forward<ConcreteHandler>(handler));
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this(), strand = strand_](asio::cancellation_type) {
                asio::post(strand, [weak] {
                    if (auto self = weak.lock()) self->finish(CURLE_ABORTED_BY_CALLBACK);
                });
            });
        }
        asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
    }

private:
    struct Watch {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        int wanted = 0;
        bool reading = false;
        bool writing = false;
        std::uint64_t generation = 0;
    };

    void begin() {
        if (done_) return;
        multi_ = curl_multi_init();
        if (multi_ == nullptr) return finish(CURLE_OUT_OF_MEMORY);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        if (curl_multi_add_handle(multi_, exchange_->handle()) != CURLM_OK) return finish(CURLE_OUT_OF_MEMORY);
        added_ = true;
    }

    static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
        static_cast<Driver*>(self)->watch(socket, what);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        static_cast<Driver*>(self)->schedule(timeout_ms);
        return 0;
    }

    void watch(curl_socket_t socket, int what) {
        if (what == CURL_POLL_REMOVE) {
            release(socket);
            return;
        }
        auto found = watches_.find(socket);
        if (found == watches_.end()) {
            Watch fresh;
            fresh.descriptor = std::make_unique<asio::posix::stream_descriptor>(strand_);
            boost::system::error_code ec;
            fresh.descriptor->assign(socket, ec);
            if (ec) return;  // curl's own time-outs end the transfer
            fresh.generation = ++generation_;
            found = watches_.emplace(socket, std::move(fresh)).first;
        }
        found->second.wanted = what;
        if (!closing_ && !done_) arm(socket, found->second);
    }

    // Curl closes the socket itself, after saying so: the descriptor only lets go of it.
    void release(curl_socket_t socket) {
        auto found = watches_.find(socket);
        if (found == watches_.end()) return;
        found->second.descriptor->release();
        watches_.erase(found);
    }

    void release_all() {
        for (auto& [socket, watch] : watches_) watch.descriptor->release();
        watches_.clear();
    }

    void arm(curl_socket_t socket, Watch& watch) {
        auto wait = [this, socket, &watch](asio::posix::descriptor_base::wait_type type, int event) {
            watch.descriptor->async_wait(type, [self = shared_from_this(), socket, generation = watch.generation,
                                                event](const boost::system::error_code& ec) {
                self->ready(socket, generation, event, ec);
            });
        };
        if ((watch.wanted & CURL_POLL_IN) && !watch.reading) {
            watch.reading = true;
            wait(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
        }
        if ((watch.wanted & CURL_POLL_OUT) && !watch.writing) {
            watch.writing = true;
            wait(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
        }
    }

    void ready(curl_socket_t socket, std::uint64_t generation, int event, const boost::system::error_code& ec) {
        auto found = watches_.find(socket);
        if (found == watches_.end() || found->second.generation != generation) return;
        Watch& watch = found->second;
        (event == CURL_CSELECT_IN ? watch.reading : watch.writing) = false;
        if (ec == asio::error::operation_aborted || done_) return;
        const int wanted = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
        if ((watch.wanted & wanted) == 0) return;
        act(socket, event | (ec ? CURL_CSELECT_ERR : 0));
        found = watches_.find(socket);
        if (found != watches_.end() && found->second.generation == generation && !done_) arm(socket, found->second);
    }

    // Curl's own deadlines; `stalled` arms the check of a transfer that curl left without one.
    void schedule(long timeout_ms, bool stalled = false) {
        if (closing_ || done_ || timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        ++timer_calls_;
        stalled_ = stalled;
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec && !self->done_) self->on_deadline();
        });
    }

    void on_deadline() {
        const auto before = timer_calls_;
        if (stalled_) {
            // Run the transfer through its sockets: curl checks its time limits when it runs.
            std::vector<curl_socket_t> sockets;
            for (const auto& [socket, watch] : watches_) sockets.push_back(socket);
            for (auto socket : sockets) {
                if (!done_) act(socket, 0);
            }
        } else {
            act(CURL_SOCKET_TIMEOUT, 0);
        }
        if (done_ || timer_calls_ != before) return;
        // Curl calls back only when its earliest deadline changes, and a wait that ends just
        // before a deadline it gave (in whole milliseconds, rounded down) is not acted on; it
        // can also drop every deadline of a transfer that is not over (a TLS handshake the
        // server never answers, with its connect limit still running). Ask it again, and look
        // in on a transfer left without one.
        long remaining = -1;
        if (curl_multi_timeout(multi_, &remaining) != CURLM_OK) return;
        if (remaining >= 0) {
            schedule(remaining);
        } else {
            schedule(kStallCheck.count(), true);
        }
    }

    void act(curl_socket_t socket, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, socket, events, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == exchange_->handle()) {
                finish(message->data.result);
                return;
            }
        }
    }

    void finish(CURLcode code) {
        if (done_ || !handler_) return;
        done_ = true;
        timer_.cancel();
        if (added_) {
            curl_multi_remove_handle(multi_, exchange_->handle());
            added_ = false;
        }
        release_all();
        Handler handler = std::move(*handler_);
        handler_.reset();
        asio::get_associated_cancellation_slot(handler).clear();
        asio::post(handler_executor_, [handler = std::move(handler), done = Done{std::move(exchange_), code}]() mutable {
            std::move(handler)(std::move(done));
        });
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::unique_ptr<Exchange> exchange_;
    CURLM* multi_ = nullptr;
    bool added_ = false;
    bool done_ = false;
    bool closing_ = false;
    std::unordered_map<curl_socket_t, Watch> watches_;
    std::uint64_t generation_ = 0;
    std::uint64_t timer_calls_ = 0;
    bool stalled_ = false;
    std::optional<Handler> handler_;
    asio::any_io_executor handler_executor_;
};

Task<Driver::Done> run_transfer(std::unique_ptr<Exchange> exchange) {
    auto executor = co_await asio::this_coro::executor;
    auto driver = std::make_shared<Driver>(executor, std::move(exchange));
    // The initiation stays in the awaiting frame: it must not keep the driver, whose handler
    // owns that frame, or a runtime dropped mid-transfer would leak both.
    auto initiation = [driver = std::move(driver)](auto handler) mutable {
        std::shared_ptr<Driver> started = std::move(driver);
        started->start(std::move(handler));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Driver::Done)>(std::move(initiation),
                                                                                               asio::use_awaitable);
}

class CurlTransport final : public Transport {
public:
    Task<HttpResult<Response>> send(const ClientConfig& config, Request request) override {
        if (config.broken) co_return std::unexpected(HttpError(HttpError::Kind::Setup, request.url, *config.broken));
        Hops hops(config, request.url);
        for (;;) {
            const auto time_left = hops.time_left(request.url);
            if (!time_left) co_return std::unexpected(time_left.error());
            auto exchange = std::make_unique<Exchange>(std::move(request), nullptr, config.max_body);
            if (auto prepared = exchange->prepare(config, *time_left); !prepared)
                co_return std::unexpected(prepared.error());
            Driver::Done done = co_await run_transfer(std::move(exchange));
            auto next = done.exchange->next_hop(done.code, hops);
            if (!next) {
                auto head = done.exchange->finish(done.code, hops.followed());
                if (!head) co_return std::unexpected(head.error());
                co_return Response{std::move(*head), done.exchange->take_body()};
            }
            if (!*next) co_return std::unexpected(std::move(next->error()));
            request = std::move(**next);
        }
    }

    HttpResult<ResponseHead> send_blocking(const ClientConfig& config, Request request, BodySink& sink) override {
        if (config.broken) return std::unexpected(HttpError(HttpError::Kind::Setup, request.url, *config.broken));
        Hops hops(config, request.url);
        for (;;) {
            const auto time_left = hops.time_left(request.url);
            if (!time_left) return std::unexpected(time_left.error());
            Exchange exchange(std::move(request), &sink, config.max_body);
            if (auto prepared = exchange.prepare(config, *time_left); !prepared) return std::unexpected(prepared.error());
            const CURLcode code = curl_easy_perform(exchange.handle());
            auto next = exchange.next_hop(code, hops);
            if (!next) return exchange.finish(code, hops.followed());
            if (!*next) return std::unexpected(std::move(next->error()));
            request = std::move(**next);
        }
    }
};

}  // namespace

Transport& curl_transport() {
    static auto* transport = new CurlTransport();
    return *transport;
}

void set_connect_to(std::vector<std::string> entries) {
    auto& state = connect_to_state();
    std::lock_guard guard(state.lock);
    state.entries = std::move(entries);
}

std::vector<std::string> connect_to() {
    auto& state = connect_to_state();
    std::lock_guard guard(state.lock);
    return state.entries;
}

}  // namespace http_client

}  // namespace zelqs_http
