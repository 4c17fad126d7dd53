#include "libs/zelq_common/src/verifier.hpp"

#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/testing/certificates.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "libs/zelq_common/testing/peers.hpp"

namespace zelq_common::verifier {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::LoopbackServer;

// A loopback TLS server with a certificate made for "localhost" and 127.0.0.1 by an
// authority that is the only trusted root of the process.
class Verifier : public ::testing::Test {
protected:

    // Handshakes with `server` for `name`; then one echo round trip proves the stream works.
    Result<void> talk(const LoopbackServer& server, const ClientConfig& config, const std::string& name) {
        return runtime::block_on([&]() -> runtime::Task<Result<void>> {
            tcp::socket socket(co_await asio::this_coro::executor);
            auto [ec] = co_await socket.async_connect(server.endpoint(), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return fail(ErrorKind::Other, ec.message());
            tls::TlsConfig tls_config{tls::TlsType::PortableTls, config.accepts_invalid, config.context};
            auto stream = co_await tls::default_connector().handshake(tls_config, std::move(socket), name);
            if (!stream) co_return fail(stream.error());
            std::string ping = "ping", pong(4, '\0');
            co_await asio::async_write(*stream, asio::buffer(ping), asio::as_tuple(asio::use_awaitable));
            co_await asio::async_read(*stream, asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
            if (pong != ping) co_return fail(ErrorKind::Other, "echo mismatch");
            co_return Result<void>{};
        }());
    }

    testing::TrustedTestCertificates trusted_;
    const testing::TestCertificates& certs_ = trusted_.files();
    const std::string dir_path_ = trusted_.dir().path();
};

TEST_F(Verifier, VerifyingConfigurationChecksChainAndName) {
    LoopbackServer issued(testing::tls_echo(testing::tls_server_context(certs_.server_cert_file, certs_.server_key_file)));
    LoopbackServer lone(testing::tls_echo(
        testing::tls_server_context(certs_.self_signed_cert_file, certs_.self_signed_key_file)));
    auto config = client_config(false);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_FALSE(config->accepts_invalid);

    EXPECT_TRUE(talk(issued, *config, "localhost"));
    EXPECT_TRUE(talk(issued, *config, "127.0.0.1"));  // an IP server name against the IP entry

    auto wrong_name = talk(issued, *config, "elsewhere.test");
    ASSERT_FALSE(wrong_name);
    EXPECT_NE(wrong_name.error().text().find("certificate verify failed"), std::string::npos)
        << wrong_name.error().text();
    EXPECT_FALSE(talk(issued, *config, "127.0.0.2"));

    auto self_signed = talk(lone, *config, "localhost");
    ASSERT_FALSE(self_signed);
    EXPECT_NE(self_signed.error().text().find("self-signed"), std::string::npos) << self_signed.error().text();
}

TEST_F(Verifier, AcceptingConfigurationTakesAnyCertificate) {
    LoopbackServer issued(testing::tls_echo(testing::tls_server_context(certs_.server_cert_file, certs_.server_key_file)));
    LoopbackServer lone(testing::tls_echo(
        testing::tls_server_context(certs_.self_signed_cert_file, certs_.self_signed_key_file)));
    // Nothing is trusted at all: the accepting form needs no roots.
    platform::Paths paths = platform::paths();
    paths.system_trust_store = dir_path_ + "/absent.pem";
    platform::set_paths(paths);

    auto config = client_config(true);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_TRUE(config->accepts_invalid);
    EXPECT_TRUE(talk(lone, *config, "localhost"));
    EXPECT_TRUE(talk(issued, *config, "elsewhere.test"));
    EXPECT_TRUE(talk(lone, *config, "127.0.0.9"));
}

TEST_F(Verifier, WebRootStoreAloneIsEnough) {
    LoopbackServer issued(testing::tls_echo(testing::tls_server_context(certs_.server_cert_file, certs_.server_key_file)));
    std::filesystem::copy_file(certs_.ca_file, dir_path_ + "/web/test-authority.crt");
    platform::Paths paths = platform::paths();
    paths.system_trust_store = dir_path_ + "/absent.pem";
    platform::set_paths(paths);

    testing::LogCapture logs;
    auto config = client_config(false);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_TRUE(talk(issued, *config, "localhost"));
    // The unreadable platform roots are a warning, not a failure.
    EXPECT_TRUE(logs.contains(log::Level::Warn, "zelq_common::verifier",
                              "native root CA certificate loading errors: [\"could not read " + dir_path_ +
                                  "/absent.pem\"]"));
}

TEST_F(Verifier, NoRootsAtAllFailsToBuild) {
    platform::Paths paths = platform::paths();
    paths.system_trust_store = dir_path_ + "/absent.pem";
    platform::set_paths(paths);
    auto config = client_config(false);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), "no root certificates to verify servers against");
}

TEST(NoVerifier, DescribesItself) {
    const std::uint16_t expected[] = {0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601,
                                      0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
    auto schemes = NoVerifier::supported_verify_schemes();
    ASSERT_EQ(schemes.size(), std::size(expected));
    for (std::size_t i = 0; i < schemes.size(); ++i) EXPECT_EQ(static_cast<std::uint16_t>(schemes[i]), expected[i]);
    EXPECT_EQ(NoVerifier::name(), "NoVerifier");
    EXPECT_FALSE(NoVerifier::requires_raw_public_keys());
    EXPECT_TRUE(NoVerifier::root_hint_subjects().empty());
}

}  // namespace
}  // namespace zelq_common::verifier
