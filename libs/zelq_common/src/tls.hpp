#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace zelq_common::tls {

// Which TLS implementation a connection uses.
enum class TlsType { Plain, NativeTls, PortableTls };

// The variant's name, as log texts print it.
std::string_view to_string(TlsType type);

// True for "ws://" and "http://" URLs (byte for byte, case-sensitive).
bool is_plain_url(std::string_view url);

// The host key of a URL: the host with its port when it has one, without scheme, user
// information, path or query. A piece of `url`.
std::string_view cache_key_of_url(std::string_view url);

// Plain for a plain URL; otherwise the variant that last worked for the URL's host.
std::optional<TlsType> get_cached_tls_type(std::string_view url);

// Whether the last successful connection to the URL's host had to accept invalid
// certificates; none when undecided. False whenever the user does not allow that
// (`fallback_allowed`: option "allow-insecure-tls-fallback" is exactly "Y") or the URL is plain.
std::optional<bool> get_cached_insecure_fallback(std::string_view url, bool fallback_allowed);
// The same, with the option read from the settings on every call.
std::optional<bool> get_cached_insecure_fallback(std::string_view url);

// Whether the user allows accepting invalid certificates: option
// "allow-insecure-tls-fallback" is exactly "Y".
bool insecure_fallback_allowed();

// Records a successful connection; nothing for a plain URL.
void upsert_tls_cache(std::string_view url, TlsType type, bool accept_invalid);

void clear_tls_caches();

// The set-up of one TLS attempt.
struct TlsConfig {
    TlsType type = TlsType::PortableTls;
    bool accept_invalid = false;
    std::shared_ptr<boost::asio::ssl::context> context;
};

// The platform TLS's connector settings: TLS 1.0 at least, no maximum, the system's trusted
// roots, and no certificate validation when `accept_invalid`.
Result<TlsConfig> native_config(bool accept_invalid);

// Secures TCP connections with one of the two TLS implementations. The ladders of the
// WebSocket transport and of the HTTPS proxies run their attempts through this interface;
// tests script the attempts with a fake.
class Connector {
public:
    virtual ~Connector() = default;
    // NativeTls: the platform connector (`native_config`); PortableTls: the portable TLS
    // with `verifier::client_config`.
    virtual Result<TlsConfig> configure(TlsType type, bool accept_invalid) = 0;
    // The WebSocket client's own TLS set-up, for when the portable configuration cannot be
    // built: verifying against the library's default roots.
    virtual TlsConfig default_config() = 0;
    // The client handshake over `socket` for `server_name` (a host name or an IP address);
    // the name is verified unless the configuration accepts invalid certificates.
    virtual runtime::Task<Result<byte_stream::ByteStream>> handshake(const TlsConfig& config,
                                                                   boost::asio::ip::tcp::socket socket,
                                                                   std::string server_name) = 0;
};

// The real connector (OpenSSL for both implementations).
Connector& default_connector();

}  // namespace zelq_common::tls
