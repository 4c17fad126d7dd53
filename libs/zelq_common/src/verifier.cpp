/*
 * Builds the OpenSSL client contexts of the portable TLS and turns OpenSSL failures into error
 * texts. client_config takes one of two paths: either NoVerifier switches peer verification off,
 * or a fresh root store is filled from the web roots and the system's roots and peer verification
 * is switched on. OpenSSL's error queue is state shared by all these steps, so they clear it once
 * an expected failure has been dealt with; otherwise a later take_openssl_error would report a
 * stale cause.
 */
#include "libs/zelq_common/src/verifier.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/log.hpp"

namespace zelq_common::verifier {

namespace {

constexpr std::string_view kTarget = "zelq_common::verifier";

// Pairs the enum value that callers see with the name OpenSSL's list parser understands.
struct SchemeName {
    SignatureScheme scheme;
    const char* openssl_name;
};

// The order matters: install joins the names in this order, and OpenSSL offers them to the server
// as its order of preference.
constexpr std::array<SchemeName, 13> kNoVerifierSchemes{{
    {SignatureScheme::RsaPkcs1Sha1, "rsa_pkcs1_sha1"},
    {SignatureScheme::EcdsaSha1, "ECDSA+SHA1"},
    {SignatureScheme::RsaPkcs1Sha256, "rsa_pkcs1_sha256"},
    {SignatureScheme::EcdsaSecp256r1Sha256, "ecdsa_secp256r1_sha256"},
    {SignatureScheme::RsaPkcs1Sha384, "rsa_pkcs1_sha384"},
    {SignatureScheme::EcdsaSecp384r1Sha384, "ecdsa_secp384r1_sha384"},
    {SignatureScheme::RsaPkcs1Sha512, "rsa_pkcs1_sha512"},
    {SignatureScheme::EcdsaSecp521r1Sha512, "ecdsa_secp521r1_sha512"},
    {SignatureScheme::RsaPssRsaeSha256, "rsa_pss_rsae_sha256"},
    {SignatureScheme::RsaPssRsaeSha384, "rsa_pss_rsae_sha384"},
    {SignatureScheme::RsaPssRsaeSha512, "rsa_pss_rsae_sha512"},
    {SignatureScheme::Ed25519, "ed25519"},
    {SignatureScheme::Ed448, "ed448"},
}};

// Derived at compile time, so the list reported to callers cannot drift from the one given to
// OpenSSL. Both array sizes have to change together when a scheme is added.
constexpr std::array<SignatureScheme, 13> kSchemes = [] {
    std::array<SignatureScheme, 13> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kNoVerifierSchemes[i].scheme;
    return out;
}();

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Every certificate of a PEM file; those that do not parse are skipped. False when the file
// cannot be read at all.
bool read_pem_certificates(const std::string& path, std::vector<X509Ptr>& out) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) {
        // The failed open leaves entries in the error queue, although the caller learns of it
        // through the return value.
        ERR_clear_error();
        return false;
    }
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        out.emplace_back(cert, &X509_free);
    }
    // Reading past the last certificate also queues an error ("no start line"), which is just the
    // normal end of the file.
    ERR_clear_error();
    return true;
}

// The web root store: one PEM certificate per file of its directory.
std::vector<X509Ptr> web_roots() {
    std::vector<X509Ptr> roots;
    std::error_code ec;
    // With the error code overload, a directory that cannot be opened gives an empty range instead
    // of an exception, so the result is then simply empty. Unreadable files are passed over
    // without a message.
    for (const auto& entry : std::filesystem::directory_iterator(platform::paths().web_root_store, ec)) {
        if (entry.path().extension() == ".crt") read_pem_certificates(entry.path().string(), roots);
    }
    return roots;
}

// The system's trusted roots, with the errors met while loading them.
std::vector<X509Ptr> platform_roots(std::vector<std::string>& errors) {
    // Problems are collected rather than returned as a failure, because the web roots may still be
    // enough to verify servers.
    std::vector<X509Ptr> roots;
    const std::string path = platform::paths().system_trust_store;
    if (!read_pem_certificates(path, roots)) errors.push_back(fmt::format("could not read {}", path));
    else if (roots.empty()) errors.push_back(fmt::format("no certificates in {}", path));
    return roots;
}

}  // namespace

// Reports the oldest queued error, usually the root cause, and discards the rest. The queue
// belongs to the calling thread, so call this on the same thread right after the failing call.
// With an empty queue the text is `what` alone.
std::string take_openssl_error(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return fmt::format("{}: {}", what, text);
}

// The span refers to a constant with static lifetime, so callers may keep it.
std::span<const SignatureScheme> NoVerifier::supported_verify_schemes() { return kSchemes; }

Result<void> NoVerifier::install(boost::asio::ssl::context& context) {
    SSL_CTX* ctx = context.native_handle();
    // Without peer verification the handshake goes on whatever the certificate is.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Builds the colon-separated form OpenSSL expects: "rsa_pkcs1_sha1:ECDSA+SHA1:..." and so on.
    std::string list;
    for (const auto& s : kNoVerifierSchemes) {
        if (!list.empty()) list += ':';
        list += s.openssl_name;
    }
    // On failure the context already has verification switched off, so it must be dropped, as
    // client_config does.
    if (SSL_CTX_set1_sigalgs_list(ctx, list.c_str()) != 1)
        return fail(ErrorKind::Other, take_openssl_error("signature schemes refused"));
    return {};
}

Result<ClientConfig> client_config(bool accept_invalid) {
    std::shared_ptr<boost::asio::ssl::context> context;
    try {
        // Asio reports a failed context creation by throwing; the catch turns that into a Result
        // like the other failures here.
        context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
        return fail(ErrorKind::Other, e.what());
    }
    // The portable TLS speaks TLS 1.2 and 1.3 only.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // This path returns before any root is loaded, so missing or unreadable stores do not matter
    // to it.
    if (accept_invalid) {
        if (auto installed = NoVerifier::install(*context); !installed) return fail(installed.error());
        return ClientConfig{std::move(context), true};
    }

    // Starting from an empty store means that only the certificates added below act as anchors.
    // Until the context takes it over, nothing else would free it, so no early return may be put
    // between the null check and the hand-over.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return fail(ErrorKind::Other, take_openssl_error("root store"));
    // The context owns the store from here on.
    SSL_CTX_set_cert_store(context->native_handle(), store);

    // Serves only to detect an empty store. Adding a certificate gives the store its own
    // reference, so the X509Ptr vectors can release theirs when each loop ends.
    std::size_t anchors = 0;
    for (auto& cert : web_roots())
        if (X509_STORE_add_cert(store, cert.get()) == 1) ++anchors;
    std::vector<std::string> errors;
    for (auto& cert : platform_roots(errors))
        if (X509_STORE_add_cert(store, cert.get()) == 1) ++anchors;
    // Certificates the store refused are merely not counted; their queued errors are dropped here.
    ERR_clear_error();
    if (!errors.empty())
        ZLOG_WARN(kTarget, "native root CA certificate loading errors: {}", fmt::format("{}", errors));
    // With no anchor every server certificate would be rejected, so the set-up fails here with a
    // clear reason rather than at each handshake.
    if (anchors == 0) return fail(ErrorKind::Other, "no root certificates to verify servers against");

    // On a client, this makes a failed chain check abort the handshake. No host name is set here,
    // since the context is not tied to one server; Connector::handshake receives the name for each
    // connection.
    SSL_CTX_set_verify(context->native_handle(), SSL_VERIFY_PEER, nullptr);
    return ClientConfig{std::move(context), false};
}

}  // namespace zelq_common::verifier
