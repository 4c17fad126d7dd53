/*
 * Builds TLS client contexts, runs client handshakes over sockets and remembers per host the TLS
 * type and whether invalid certificates are accepted. A connector first turns a type into a
 * TlsConfig; the handshake then takes that with a socket and yields a ByteStream. The handshake
 * does not touch the two process-wide maps: entries come only from upsert_tls_cache, under a key
 * that both maps share.
 */
#include "libs/zelq_common/src/tls.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/resolver.hpp"
#include "libs/zelq_common/src/verifier.hpp"

namespace zelq_common::tls {

namespace asio = boost::asio;

namespace {

// The transparent tag, together with std::equal_to<>, lets find take a string_view. Hashing a view
// gives the same value as hashing the equal std::string, so stored keys are found.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// One process-wide map with its own lock; probed with the caller's piece of text, so a
// lookup allocates nothing.
template <class Value>
class HostMap {
public:
    // Returns a copy, which stays valid after the lock is released; readers do not block one
    // another.
    std::optional<Value> get(std::string_view key) const {
        std::shared_lock guard(lock_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void put(std::string_view key, Value value) {
        std::unique_lock guard(lock_);
        // Looking first means a std::string key is built only for a new host; a known one has its
        // value replaced.
        auto it = map_.find(key);
        if (it != map_.end()) it->second = value;
        else map_.emplace(std::string(key), value);
    }
    void clear() {
        std::unique_lock guard(lock_);
        map_.clear();
    }

private:
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, Value, KeyHash, std::equal_to<>> map_;
};

HostMap<TlsType>& tls_type_cache() {
    static HostMap<TlsType> map;
    return map;
}

HostMap<bool>& insecure_fallback_cache() {
    static HostMap<bool> map;
    return map;
}

}  // namespace

std::string_view to_string(TlsType type) {
    switch (type) {
        case TlsType::Plain: return "Plain";
        case TlsType::NativeTls: return "NativeTls";
        case TlsType::PortableTls: return "PortableTls";
    }
    return "Plain";
}

bool is_plain_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

std::string_view cache_key_of_url(std::string_view url) {
    std::string_view rest = url;
    if (auto pos = rest.find("://"); pos != std::string_view::npos) rest.remove_prefix(pos + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    // User information ends at the authority's last at sign; one in the path or the query
    // belongs to them, not to the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

std::optional<TlsType> get_cached_tls_type(std::string_view url) {
    if (is_plain_url(url)) return TlsType::Plain;
    return tls_type_cache().get(cache_key_of_url(url));
}

// False is a definite answer, while none means nothing is recorded yet. With the fallback
// disallowed, a recorded true is hidden but stays in the map.
std::optional<bool> get_cached_insecure_fallback(std::string_view url, bool fallback_allowed) {
    if (!fallback_allowed || is_plain_url(url)) return false;
    return insecure_fallback_cache().get(cache_key_of_url(url));
}

bool insecure_fallback_allowed() { return config::get_option("allow-insecure-tls-fallback") == "Y"; }

std::optional<bool> get_cached_insecure_fallback(std::string_view url) {
    return get_cached_insecure_fallback(url, insecure_fallback_allowed());
}

// Replaces both values for the host. Plain URLs are not stored, since the lookups answer them from
// the scheme alone.
void upsert_tls_cache(std::string_view url, TlsType type, bool accept_invalid) {
    if (is_plain_url(url)) return;
    const std::string_view key = cache_key_of_url(url);
    tls_type_cache().put(key, type);
    insecure_fallback_cache().put(key, accept_invalid);
}

void clear_tls_caches() {
    tls_type_cache().clear();
    insecure_fallback_cache().clear();
}

namespace {

using verifier::take_openssl_error;

using SslStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Adds the certificate check's own reason to the general handshake message when there is one. It
// reads from `ssl`, so the stream must still exist.
std::string handshake_error_text(const boost::system::error_code& ec, SSL* ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify));
    return ec.message();
}

class OpenSslConnector final : public Connector {
public:
    // The native type gets its context here, and any other type gets one from the verifier, whose
    // error is passed on.
    Result<TlsConfig> configure(TlsType type, bool accept_invalid) override {
        if (type == TlsType::NativeTls) return native_config(accept_invalid);
        auto config = verifier::client_config(accept_invalid);
        if (!config) return fail(config.error());
        return TlsConfig{TlsType::PortableTls, accept_invalid, std::move(config->context)};
    }

    TlsConfig default_config() override {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        boost::system::error_code ignored;
        // A failure here is not reported. Peer verification is still switched on below, so without
        // roots the handshake fails rather than skipping the check.
        context->set_default_verify_paths(ignored);
        SSL_CTX_set_verify(context->native_handle(), SSL_VERIFY_PEER, nullptr);
        return TlsConfig{TlsType::PortableTls, false, std::move(context)};
    }

    runtime::Task<Result<byte_stream::ByteStream>> handshake(const TlsConfig& config, asio::ip::tcp::socket socket,
                                                           std::string server_name) override {
        // Sharing ownership keeps the context alive while the handshake is suspended, even if the
        // config's owner lets go of it.
        auto context = config.context;
        SslStream stream(std::move(socket), *context);
        SSL* ssl = stream.native_handle();
        // Server name indication carries host names, not address literals, so an IP address skips
        // it and is matched below against the certificate's addresses.
        const bool is_ip = resolver::parse_ip(server_name).has_value();
        if (!is_ip && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1)
            co_return fail(ErrorKind::Other, take_openssl_error("server name indication"));
        // The context checks the certificate chain; this ties the certificate to the requested
        // name. Without it a trusted certificate for another host would pass. It must be set
        // before the handshake starts.
        if (!config.accept_invalid) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            const int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
            if (set != 1) co_return fail(ErrorKind::InvalidInput, take_openssl_error("server name"));
        }
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            std::string text = handshake_error_text(ec, ssl);
            // OpenSSL's error queue belongs to the thread, so leftovers could be blamed on a later
            // operation there.
            ERR_clear_error();
            co_return fail(ErrorKind::Other, std::move(text));
        }
        // The context goes along with the stream, which was built from a reference to it.
        co_return byte_stream::ByteStream::wrap(std::move(stream), std::move(context));
    }
};

}  // namespace

Result<TlsConfig> native_config(bool accept_invalid) {
    std::shared_ptr<asio::ssl::context> context;
    // Creating the context can throw; the exception becomes an error result, as callers expect.
    try {
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
        return fail(ErrorKind::Other, e.what());
    }
    SSL_CTX* ctx = context->native_handle();
    // Accepts TLS 1.0 and up; the maximum of 0 means the highest version the library supports.
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, 0);
    if (accept_invalid) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        // A missing trust store leaves no roots: every verification fails, as it should.
        SSL_CTX_load_verify_locations(ctx, platform::paths().system_trust_store.c_str(), nullptr);
        // Drops what a failed load left in the queue, so it does not surface in a later error
        // text.
        ERR_clear_error();
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return TlsConfig{TlsType::NativeTls, accept_invalid, std::move(context)};
}

Connector& default_connector() {
    static OpenSslConnector connector;
    return connector;
}

}  // namespace zelq_common::tls
