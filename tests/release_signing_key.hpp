#pragma once

// The key the tests sign releases with for the test build of the service: the secret key file
// that the build names (cmake/test_signing_key.cmake), whose public half the test build was
// given as its release key.

#include "tests/service_signing.hpp"

namespace service_testing {

// Read once; a file that is missing or holds no Ed25519 key throws.
const TestSigningKey& release_signing_key();

}  // namespace service_testing
