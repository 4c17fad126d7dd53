#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/bytes_codec.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/tcp.hpp"
#include "libs/zelq_common/src/tls.hpp"

namespace zelq_common::websocket {

using Endpoint = boost::asio::ip::tcp::endpoint;

// Why the WebSocket client could not connect.
struct ClientError {
    enum class Kind { Url, Io, Tls, Http, Protocol };
    Kind kind;
    std::string detail;
    std::optional<std::uint16_t> status;  // the refused upgrade's HTTP status

    // "HTTP error: 301 Moved Permanently", "IO error: Connection refused", ...
    std::string text() const;
    // "Http(301)", "Io(\"Connection refused\")", ...
    std::string debug() const;
};

// One connection attempt of the TLS ladder.
struct ConnectAttempt {
    std::string url;
    std::uint64_t timeout_ms = 0;
    tls::TlsType variant = tls::TlsType::PortableTls;
    std::optional<bool> accept_invalid;          // none: undecided (verify, may fall back)
    std::optional<bool> initial_accept_invalid;  // restored when the ladder moves to the platform TLS
    bool variant_was_remembered = false;
};

// An opened WebSocket client connection (the handshake done), before it becomes a stream.
struct WsConnection {
    WsConnection();
    WsConnection(WsConnection&&) noexcept;
    WsConnection& operator=(WsConnection&&) noexcept;
    ~WsConnection();

    struct Impl;  // the client's stream; known to the transport only
    std::unique_ptr<Impl> impl;
};

// Runs the attempt and, while it fails, the further attempts of the ladder; the variant that
// works is remembered for the URL's host. A time-out ends the ladder at once.
runtime::Task<Result<WsConnection>> connect_with_tls_fallback(ConnectAttempt attempt,
                                                              tls::Connector& connector = tls::default_connector());

// The WebSocket transport: each message one binary WebSocket message, sealed once a key is
// set. One task uses it at a time. A receive that runs out of time never cancels a read
// half-way: the read stays pending and its message goes to the next receive.
class WsFramedStream {
public:
    // A direct connection (no proxy) with TLS for "wss://" chosen from the remembered variant;
    // `insecure_fallback_allowed` is whether option "allow-insecure-tls-fallback" is "Y".
    static runtime::Task<Result<WsFramedStream>> connect(std::string_view url, std::uint64_t timeout_ms,
                                                         bool insecure_fallback_allowed,
                                                         tls::Connector& connector = tls::default_connector());
    // The same, with the option read from the settings.
    static runtime::Task<Result<WsFramedStream>> connect(std::string_view url, std::uint64_t timeout_ms);

    WsFramedStream() = default;
    WsFramedStream(WsFramedStream&&) noexcept;
    WsFramedStream& operator=(WsFramedStream&&) noexcept;
    ~WsFramedStream();

    // The next message, none once the stream has ended, or an error.
    runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> next();
    // As next(), but none when nothing arrived within `timeout_ms`.
    runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> next_timeout(std::uint64_t timeout_ms);
    // Seals the bytes when a key is set, then sends them as one binary message.
    runtime::Task<Result<void>> send_bytes(std::span<const std::uint8_t> bytes);

    const Endpoint& local_addr() const;
    std::uint64_t send_timeout() const;
    void set_send_timeout(std::uint64_t milliseconds);
    bool has_key() const;
    void set_encrypt(tcp::EncryptState state);
    bool is_broken() const;

private:
    friend runtime::Task<Result<void>> send_binary(WsFramedStream& stream, std::span<const std::uint8_t> bytes);
    struct Shared;
    explicit WsFramedStream(std::shared_ptr<Shared> shared);
    static runtime::Task<void> read_one(std::shared_ptr<Shared> shared);
    void release();
    runtime::Task<Result<std::optional<bytes_codec::BytesMut>>> receive(std::optional<std::uint64_t> timeout_ms);

    std::shared_ptr<Shared> shared_;
};

// Sends one binary message within the send time-out (none when 0).
runtime::Task<Result<void>> send_binary(WsFramedStream& stream, std::span<const std::uint8_t> bytes);

}  // namespace zelq_common::websocket
