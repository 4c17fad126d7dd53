/*
 * Makes throwaway certificates for tests and, through TrustedTestCertificates, has the paths
 * record trust their authority for a while. Each certificate takes the same path: a new key, the
 * filled-in fields, the extensions, the signature, then a PEM file. The signature covers fields
 * and extensions, so nothing may be added to a certificate once it is signed. Steps that go
 * through check() throw std::runtime_error when they fail.
 */
#include "libs/zelq_common/testing/certificates.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zelq_common::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key");
    return key;
}

// The context names the certificates that OpenSSL reads key identifiers from: "hash" digests the
// subject's own public key, while "keyid" copies the identifier found in the issuer. For a
// self-signed certificate both pointers are the same.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed; -1 appends it
    // at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr new_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, long serial) {
    CertPtr cert(X509_new(), &X509_free);
    check(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting one hour in the past keeps the certificate valid for a clock that runs slightly
    // behind; it ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // With no issuer the subject's own name is used, which makes the certificate self-issued.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string san_of(const std::vector<std::string>& names) {
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ',';
        boost::system::error_code ec;
        boost::asio::ip::make_address(n, ec);
        san += (ec ? "DNS:" : "IP:") + n;
    }
    return san;
}

// X509_sign returns the signature's length, and 0 on failure.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "sign"); }

void write_cert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

void write_key(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

TestCertificates make_test_certificates(const std::string& dir, const std::vector<std::string>& names) {
    TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/self-signed.pem",
                         dir + "/self-signed.key"};

    KeyPtr ca_key = new_key();
    CertPtr ca = new_cert("test authority", ca_key.get(), nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be in place before the server certificate asks for "keyid", which copies this
    // identifier.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), ca_key.get());
    write_cert(out.ca_file, ca.get());

    const std::string san = san_of(names);
    KeyPtr server_key = new_key();
    // The first name becomes the common name, so `names` must not be empty.
    CertPtr server = new_cert(names.front(), server_key.get(), ca.get(), 2);
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_subject_alt_name, san);
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    sign(server.get(), ca_key.get());
    write_cert(out.server_cert_file, server.get());
    write_key(out.server_key_file, server_key.get());

    KeyPtr lone_key = new_key();
    CertPtr lone = new_cert(names.front(), lone_key.get(), nullptr, 3);
    add_extension(lone.get(), lone.get(), NID_subject_alt_name, san);
    sign(lone.get(), lone_key.get());
    write_cert(out.self_signed_cert_file, lone.get());
    write_key(out.self_signed_key_file, lone_key.get());
    return out;
}

// Members initialise in declaration order, so dir_ exists before the certificates are written into
// it.
TrustedTestCertificates::TrustedTestCertificates()
    : certs_(make_test_certificates(dir_.path(), {"localhost", "127.0.0.1"})), previous_(platform::paths()) {
    std::filesystem::create_directory(dir_.join("web"));
    // Starts from the previous record, so paths other than the two trust stores keep their values.
    platform::Paths paths = previous_;
    paths.system_trust_store = certs_.ca_file;
    paths.web_root_store = dir_.join("web");
    platform::set_paths(paths);
}

TrustedTestCertificates::~TrustedTestCertificates() { platform::set_paths(previous_); }

}  // namespace zelq_common::testing
