/*
 * Plays TLS outcomes from a script: configure() gives a config or a planted error, and handshake()
 * picks its outcome by how many handshakes were recorded before it. One mutex guards the recorded
 * attempts, the planted errors and the default-config counter, so a test may read them while the
 * connector is used on another thread. RememberedTls is separate and reads or writes the per-URL
 * cache behind the tls functions.
 */
#include "libs/zelq_common/testing/fake_tls_connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zelq_common/src/lib.hpp"

namespace zelq_common::testing {

namespace asio = boost::asio;

void FakeTlsConnector::fail_configure(tls::TlsType type, std::string error) {
    std::lock_guard guard(lock_);
    configure_failures_[type] = std::move(error);
}

std::vector<FakeTlsConnector::Attempt> FakeTlsConnector::attempts() const {
    std::lock_guard guard(lock_);
    return attempts_;
}

std::size_t FakeTlsConnector::default_configs() const {
    std::lock_guard guard(lock_);
    return default_configs_;
}

Result<tls::TlsConfig> FakeTlsConnector::configure(tls::TlsType type, bool accept_invalid) {
    std::lock_guard guard(lock_);
    if (auto it = configure_failures_.find(type); it != configure_failures_.end())
        return fail(ErrorKind::Other, it->second);
    return tls::TlsConfig{type, accept_invalid, nullptr};
}

tls::TlsConfig FakeTlsConnector::default_config() {
    std::lock_guard guard(lock_);
    ++default_configs_;
    return tls::TlsConfig{tls::TlsType::PortableTls, false, nullptr};
}

runtime::Task<Result<byte_stream::ByteStream>> FakeTlsConnector::handshake(const tls::TlsConfig& config,
                                                                         asio::ip::tcp::socket socket,
                                                                         std::string server_name) {
    Outcome outcome = Outcome::Pass;
    {
        std::lock_guard guard(lock_);
        // The number of earlier attempts is the script index, so it must be read before the
        // push_back. With {Fail, Pass}, the first call sees size 0 and fails, the second passes,
        // and a third finds 2 < 2 false and keeps Pass. The lock ends with this block, before any
        // co_await.
        if (attempts_.size() < script_.size()) outcome = script_[attempts_.size()];
        attempts_.push_back({config.type, config.accept_invalid, server_name});
    }
    if (outcome == Outcome::Hang) {
        asio::steady_timer never(socket.get_executor());
        never.expires_at(asio::steady_timer::time_point::max());
        // The expiry is out of reach, so only cancellation ends this wait. as_tuple delivers it as
        // a value, not an exception, and the hang then ends in an error result.
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return fail(ErrorKind::Other, "scripted TLS handshake gave up");
    }
    if (outcome == Outcome::Fail) co_return fail(ErrorKind::Other, "scripted TLS failure");
    co_return byte_stream::ByteStream::wrap(std::move(socket));
}

void RememberedTls::store(std::string_view url) const {
    if (type) tls::upsert_tls_cache(url, *type, insecure);
}

RememberedTls RememberedTls::of(std::string_view url) {
    const auto type = tls::get_cached_tls_type(url);
    if (!type) return {};
    return {type, tls::get_cached_insecure_fallback(url, true).value_or(false)};
}

}  // namespace zelq_common::testing
