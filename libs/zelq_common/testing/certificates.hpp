#pragma once

#include <string>
#include <vector>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/temp_dir.hpp"

namespace zelq_common::testing {

// A certificate authority made at test time, a server certificate it issued for `names`
// (host names and IP addresses), and a self-signed certificate for the same names. Every
// file is PEM, under `dir`.
struct TestCertificates {
    std::string ca_file;           // the authority's certificate: the trust store of a test
    std::string server_cert_file;  // issued by the authority
    std::string server_key_file;
    std::string self_signed_cert_file;
    std::string self_signed_key_file;
};

TestCertificates make_test_certificates(const std::string& dir, const std::vector<std::string>& names);

// Certificates for "localhost" and 127.0.0.1 whose authority is, while the object lives, the
// only root the process trusts: the paths record points the system trust store at it and
// the web root store at an empty directory.
class TrustedTestCertificates {
public:
    TrustedTestCertificates();
    ~TrustedTestCertificates();
    TrustedTestCertificates(const TrustedTestCertificates&) = delete;
    TrustedTestCertificates& operator=(const TrustedTestCertificates&) = delete;

    const TestCertificates& files() const { return certs_; }
    const platform::testing::TempDir& dir() const { return dir_; }

private:
    platform::testing::TempDir dir_;
    TestCertificates certs_;
    platform::Paths previous_;
};

}  // namespace zelq_common::testing
