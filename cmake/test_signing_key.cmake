# The key the tests sign release bundles with. The test build of the service verifies with its
# public half, handed to it as QV_UPDATE_SIGNING_PUBLIC_KEY, the product's own setting; the
# tests read the secret half from the file at run time.
#
# The product's release key has no secret half anywhere, so by default every build tree makes
# a key pair of its own at its first configure: no secret key sits in the sources, and the
# product is never built to accept one the tests hold. A build that holds the secret half of
# another key (the configured release key, say) names its PEM file here, and the test build
# then verifies with that key.
set(QV_TEST_UPDATE_SIGNING_KEY "" CACHE FILEPATH
    "Ed25519 secret key (PEM) the tests sign releases with; empty: one made for this build tree")

find_program(QV_OPENSSL openssl REQUIRED)

if(QV_TEST_UPDATE_SIGNING_KEY)
  set(QV_TEST_UPDATE_SIGNING_KEY_FILE "${QV_TEST_UPDATE_SIGNING_KEY}")
else()
  set(QV_TEST_UPDATE_SIGNING_KEY_FILE "${CMAKE_BINARY_DIR}/test_keys/update_signing.pem")
  if(NOT EXISTS "${QV_TEST_UPDATE_SIGNING_KEY_FILE}")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/test_keys")
    execute_process(COMMAND ${QV_OPENSSL} genpkey -algorithm ed25519 -out "${QV_TEST_UPDATE_SIGNING_KEY_FILE}"
                    RESULT_VARIABLE made ERROR_VARIABLE why)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "Could not make the tests' release signing key: ${why}")
    endif()
    file(CHMOD "${QV_TEST_UPDATE_SIGNING_KEY_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QV_TEST_UPDATE_SIGNING_KEY_FILE}")

execute_process(COMMAND ${QV_OPENSSL} pkey -in "${QV_TEST_UPDATE_SIGNING_KEY_FILE}" -noout -text_pub
                OUTPUT_VARIABLE description ERROR_QUIET)
if(NOT description MATCHES "^ED25519 Public-Key:")
  message(FATAL_ERROR "${QV_TEST_UPDATE_SIGNING_KEY_FILE} is not an Ed25519 secret key")
endif()
# The raw public key is the last 32 bytes of the key's public DER form.
execute_process(COMMAND ${QV_OPENSSL} pkey -in "${QV_TEST_UPDATE_SIGNING_KEY_FILE}" -pubout -outform DER
                COMMAND tail -c 32
                COMMAND ${QV_OPENSSL} base64 -A
                OUTPUT_VARIABLE QV_TEST_UPDATE_SIGNING_PUBLIC_KEY RESULTS_VARIABLE steps ERROR_VARIABLE why)
string(LENGTH "${QV_TEST_UPDATE_SIGNING_PUBLIC_KEY}" public_key_length)
if(NOT steps STREQUAL "0;0;0" OR NOT public_key_length EQUAL 44)
  message(FATAL_ERROR "Could not read the public half of ${QV_TEST_UPDATE_SIGNING_KEY_FILE}: ${why}")
endif()
