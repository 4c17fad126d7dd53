/*
 * Gives tests two HTTP peers: a loopback server that writes hand-made answers, and a transport
 * that answers from a script without opening a socket. For each request the server calls the
 * handler, stores the request and then writes the answer, staying on the connection until an error
 * or an action ends it. The transport stores each call and looks up its outcome by the name of the
 * client configuration, the same name that attempts() reports. Both keep their records behind a
 * mutex and hand out copies, so a test can read them while requests are running.
 */
#include "tests/http_test_support.hpp"

#include <array>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace zelqs_http::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using zelq_common::testing::tls_server_context;
namespace runtime = zelq_common::runtime;

// Ignores case in the name and returns the first match. A line with an empty value gives an empty
// string, which is not the same as nullopt for no line.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::algorithm::iequals(key, name)) return value;
    }
    return std::nullopt;
}

// Shows repeated lines, which header() cannot tell from a single one.
std::size_t ReceivedRequest::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& entry : headers) n += boost::algorithm::iequals(entry.first, name) ? 1 : 0;
    return n;
}

CannedResponse respond(unsigned status, std::string body, HeaderPairs headers) {
    CannedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

namespace {

// The head as raw text, so the test decides every header line (a short Content-Length too).
std::string head_text(const CannedResponse& response, bool head_request) {
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(response.status))) + "\r\n";
    for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
    // A set content_length wins over the real size: with 10 set and a body of 3 bytes, the client
    // is told to expect 7 bytes that do not come.
    const std::size_t length = response.content_length.value_or(response.body.size());
    // An empty body still gets "Content-Length: 0", since the connection stays open and the client
    // could not otherwise see where the answer ends. The line is left out for a HEAD request with
    // neither a body nor a set length.
    if (!head_request || response.content_length || !response.body.empty())
        text += "Content-Length: " + std::to_string(length) + "\r\n";
    return text + "\r\n";
}

// Runs one connection, plain or TLS, for as many requests as the client sends on it. Returning is
// how the connection is ended.
template <class Stream>
runtime::Task<void> serve(Stream& stream, const HttpServer::Handler& handler,
                          const std::function<void(ReceivedRequest)>& keep) {
    // Lives outside the loop because a read may take in bytes of the next request, which the
    // following round needs.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        // A client that hangs up between requests ends here too, as an ordinary way out.
        if (ec) co_return;
        ReceivedRequest received;
        received.method = std::string(request.method_string());
        received.target = std::string(request.target());
        for (const auto& field : request) received.headers.emplace_back(field.name_string(), field.value());
        received.body = request.body();
        const CannedResponse response = handler(received);
        // Stored before a byte is written, so a client that has its answer will find the request
        // in requests(). Close and Silent requests are recorded as well.
        keep(std::move(received));
        if (response.action == CannedResponse::Action::Close) co_return;
        if (response.action == CannedResponse::Action::Silent) {
            std::array<char, 4096> sink;
            for (;;) {
                // Discards what arrives and never answers. Reading, rather than just waiting, lets
                // the server notice when the client gives up and end the coroutine.
                auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
                if (rec) co_return;
            }
        }
        std::string out = head_text(response, request.method() == http::verb::head);
        const bool trickles = response.trickle && request.method() != http::verb::head;
        // An answer to HEAD carries no body, and a trickled body is sent below, after the head has
        // gone out alone.
        if (request.method() != http::verb::head && !trickles) out += response.body;
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        if (trickles) {
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (const char byte : response.body) {
                // The pause comes before each byte: 5 bytes at 10 ms put the last one out after 50
                // ms at the earliest.
                pause.expires_after(*response.trickle);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                auto [bec, sent] =
                    co_await asio::async_write(stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
                if (bec) co_return;
            }
        }
        // A set length may disagree with the bytes sent, so the next answer could be misread on
        // this connection. Closing it also ends the client's wait for a body that is too short.
        if (response.content_length) co_return;
    }
}

}  // namespace

// The server is created last, since connections may arrive from then on and use the handler, the
// context and the stored requests. The connection callback reaches the handler through `this`, so
// this object must stay in place while connections run.
HttpServer::HttpServer(Handler handler, std::optional<std::pair<std::string, std::string>> cert_and_key)
    : handler_(std::move(handler)), tls_(cert_and_key.has_value()) {
    std::shared_ptr<asio::ssl::context> context;
    if (cert_and_key) context = tls_server_context(cert_and_key->first, cert_and_key->second);
    auto keep = [state = state_](ReceivedRequest request) {
        std::lock_guard guard(state->lock);
        state->requests.push_back(std::move(request));
    };
    server_ = std::make_unique<LoopbackServer>([this, context, keep](tcp::socket socket) -> runtime::Task<void> {
        // A small answer written behind the TLS session tickets would otherwise wait for the
        // client's delayed acknowledgement: the server, not the client, would set the pace.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // No certificate was given, so the context is null and the bare socket is served.
        if (!context) {
            co_await serve(socket, handler_, keep);
            co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        // A failed handshake, such as one broken off over the certificate, ends the connection
        // before a request is read, so requests() shows nothing of it.
        if (ec) co_return;
        co_await serve(stream, handler_, keep);
    });
}

// This name is the key for both scripting and lookup. `broken` and `library_defaults` come first
// and hide the TLS settings; otherwise NativeTls with invalid certificates accepted becomes
// "NativeTls+invalid".
std::string choice_name(const http_client::ClientConfig& config) {
    if (config.broken) return "broken";
    if (config.library_defaults) return "default";
    std::string name(zelq_common::tls::to_string(config.tls_type));
    return config.accept_invalid ? name + "+invalid" : name;
}

http_client::Response response_of(std::uint16_t status, std::string_view body) {
    http_client::Response response;
    response.head.status = status;
    response.body.assign(body.begin(), body.end());
    return response;
}

http_client::HttpError send_failure(std::string_view url, std::string cause) {
    return http_client::HttpError(http_client::HttpError::Kind::Request, url, std::move(cause));
}

void ScriptedTransport::script(http_client::TlsType type, bool accept_invalid, Outcome outcome) {
    http_client::ClientConfig config;
    config.tls_type = type;
    config.accept_invalid = accept_invalid;
    std::lock_guard guard(lock_);
    script_.emplace_back(choice_name(config), std::move(outcome));
}

void ScriptedTransport::fail_all(http_client::HttpError error) {
    std::lock_guard guard(lock_);
    fail_all_ = std::move(error);
}

ScriptedTransport::Outcome ScriptedTransport::answer(const http_client::ClientConfig& config,
                                                     http_client::Request request) {
    std::lock_guard guard(lock_);
    // Copied before the request is moved into calls_, because the default failure below still
    // needs the URL.
    const std::string url = request.url;
    calls_.push_back({config, std::move(request)});
    // Comes after the call is stored, so failed sends count as attempts, and before the script, so
    // it overrides scripted answers.
    if (fail_all_) return std::unexpected(*fail_all_);
    const std::string name = choice_name(config);
    // The first match wins and is not used up: repeated sends get the same outcome, and a second
    // script for the same choice has no effect.
    for (const auto& [choice, outcome] : script_) {
        if (choice == name) return outcome;
    }
    return std::unexpected(send_failure(url));
}

http_client::Task<ScriptedTransport::Outcome> ScriptedTransport::send(const http_client::ClientConfig& config,
                                                                      http_client::Request request) {
    co_return answer(config, std::move(request));
}

http_client::HttpResult<http_client::ResponseHead> ScriptedTransport::send_blocking(
    const http_client::ClientConfig& config, http_client::Request request, http_client::BodySink& sink) {
    auto outcome = answer(config, std::move(request));
    // On failure the sink is not touched. On success it gets the head first and then the whole
    // body in one write.
    if (!outcome) return std::unexpected(outcome.error());
    (void)sink.head(outcome->head);
    (void)sink.write(outcome->body);
    return outcome->head;
}

std::vector<ScriptedTransport::Call> ScriptedTransport::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

// Names are rebuilt from the stored configurations in the order of sending, so a test can compare
// the whole ladder at once.
std::vector<std::string> ScriptedTransport::attempts() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    for (const auto& call : calls_) names.push_back(choice_name(call.config));
    return names;
}

// The path follows the port directly, so it has to bring its own leading slash.
std::string HttpServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<ReceivedRequest> HttpServer::requests() const {
    std::lock_guard guard(state_->lock);
    return state_->requests;
}

}  // namespace zelqs_http::testing
