#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/zelq_common/testing/loopback_server.hpp"
#include "src/zelqs_http/http_client.hpp"

namespace zelqs_http::testing {

using zelq_common::testing::LoopbackServer;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it; header names as sent, in their order.
struct ReceivedRequest {
    std::string method;
    std::string target;
    HeaderPairs headers;
    std::string body;

    // The first value of a header (ASCII case ignored), and how many lines carry it.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

// What the server does with one request.
struct CannedResponse {
    enum class Action { Answer, Silent, Close };
    unsigned status = 200;
    HeaderPairs headers;
    std::string body;
    Action action = Action::Answer;
    // Content-Length as sent; none means the body's length.
    std::optional<std::size_t> content_length;
    // When set, the body goes out one byte per interval after the head.
    std::optional<std::chrono::milliseconds> trickle;
};

// A real HTTP/1.1 server on a loopback port (HTTPS with a certificate and key), answering
// every request through `handler` and keeping what it received.
class HttpServer {
public:
    using Handler = std::function<CannedResponse(const ReceivedRequest&)>;

    explicit HttpServer(Handler handler,
                        std::optional<std::pair<std::string, std::string>> cert_and_key = std::nullopt);

    std::uint16_t port() const { return server_->port(); }
    // "http://127.0.0.1:<port>" + path (https with a certificate).
    std::string url(std::string_view path = "/") const;
    std::vector<ReceivedRequest> requests() const;
    std::size_t connections() const { return server_->accepted(); }

private:
    struct State {
        std::mutex lock;
        std::vector<ReceivedRequest> requests;
    };
    Handler handler_;
    bool tls_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<LoopbackServer> server_;
};

// A response of the status with a body and its headers.
CannedResponse respond(unsigned status, std::string body = {}, HeaderPairs headers = {});

// A transport whose outcome depends only on the client's TLS choice: scripted choices give
// their outcome, every other one a failure to send. It records every request it is given.
class ScriptedTransport final : public http_client::Transport {
public:
    using Outcome = http_client::HttpResult<http_client::Response>;

    void script(http_client::TlsType type, bool accept_invalid, Outcome outcome);
    // Every request fails with this, whatever the choice.
    void fail_all(http_client::HttpError error);

    http_client::Task<Outcome> send(const http_client::ClientConfig& config, http_client::Request request) override;
    http_client::HttpResult<http_client::ResponseHead> send_blocking(const http_client::ClientConfig& config,
                                                                     http_client::Request request,
                                                                     http_client::BodySink& sink) override;

    struct Call {
        http_client::ClientConfig config;
        http_client::Request request;
    };
    std::vector<Call> calls() const;
    // The choices tried, in order: "PortableTls", "NativeTls+invalid", "default", ...
    std::vector<std::string> attempts() const;

private:
    Outcome answer(const http_client::ClientConfig& config, http_client::Request request);

    mutable std::mutex lock_;
    std::vector<std::pair<std::string, Outcome>> script_;
    std::optional<http_client::HttpError> fail_all_;
    std::vector<Call> calls_;
};

// The name of a client's TLS choice as ScriptedTransport::attempts lists it.
std::string choice_name(const http_client::ClientConfig& config);

// A response of the status, for a scripted outcome.
http_client::Response response_of(std::uint16_t status, std::string_view body = {});
// A failure to send, for a scripted outcome.
http_client::HttpError send_failure(std::string_view url, std::string cause = "connection refused");

}  // namespace zelqs_http::testing
