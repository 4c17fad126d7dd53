#pragma once

#include <string>
#include <vector>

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

}  // namespace zelq_common::testing
