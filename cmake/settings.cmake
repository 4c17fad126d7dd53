# Built-in keys, hosts and URLs. They are build settings, never runtime options: each is a
# cache variable here whose default is the product's value, and reaches the code as a
# compile definition of the same name (see QV_SETTING_DEFINITIONS, applied to every library).
set(QV_SETTING_DEFINITIONS "")

# Add a setting: qv_setting(NAME "default" "what it is").
macro(qv_setting name default doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  list(APPEND QV_SETTING_DEFINITIONS ${name}="${${name}}")
endmacro()

# Key exchange: the kind tag in front of the responder's signed parameters (11 ASCII bytes) and
# the context label of the per-direction key derivation (8 ASCII bytes). Both ends must agree.
qv_setting(QV_KEX_PARAMS_TAG "QVKEXPARAMS" "Kind tag of the signed key-exchange parameters (11 bytes)")
qv_setting(QV_KEX_DIRECTION_LABEL "QVKEYDIR" "Context label of the direction-key derivation (8 bytes)")

# The wildcard DNS service asked for the IPv6 address of an IPv4 host (its domain).
qv_setting(QV_WILDCARD_DNS_DOMAIN "sslip.io" "Domain of the wildcard DNS service for IPv6 look-ups")

# The built-in default rendezvous server (host:21116) and so the three entries of the
# built-in server list.
qv_setting(QV_RENDEZVOUS_SERVER "rs.quorvane.com:21116" "Built-in default rendezvous server, host:21116")

# The Ed25519 public key (standard Base64, 44 characters) that custom.txt must be signed with.
# The party that produces custom.txt files holds the matching secret key and sets this.
qv_setting(QV_CUSTOM_CLIENT_PUBLIC_KEY "jc99ks5svvZjwLyaJ/scmZapI6qKEzHj/qCgitcM7OQ=" "Verification key of custom.txt")

# The product's public domain: rendezvous servers on it keep the punching features on by default.
qv_setting(QV_PUBLIC_DOMAIN "quorvane.com" "The product's public domain")

# The AES-128 key of the device fingerprint that the update check sends: 32 hexadecimal digits.
qv_setting(QV_FINGERPRINT_KEY "5176e2a19c04d3b87f1e6a2d90c4b735" "AES-128 key of the device fingerprint (32 hex digits)")

# The rendezvous server's Ed25519 public key that the signed key exchange trusts when no
# "key" option is set: standard Base64 with padding, 44 characters.
qv_setting(QV_RENDEZVOUS_SERVER_KEY "8ZYi+S1Puk+j6kN831gMMahLkS8faxm6GLm6sIxJiD4=" "Built-in rendezvous server public key (Base64 of 32 bytes)")

# The public STUN servers that the WebRTC transport puts in front of an ICE server list that
# has no STUN server of its own, used with the ports 3478, 19302, 3478 and 443 in this order.
qv_setting(QV_WEBRTC_STUN_HOST_1 "stun.cloudflare.com" "First built-in public STUN host (port 3478)")
qv_setting(QV_WEBRTC_STUN_HOST_2 "stun.l.google.com" "Second built-in public STUN host (port 19302)")
qv_setting(QV_WEBRTC_STUN_HOST_3 "stun.sipgate.net" "Third built-in public STUN host (port 3478)")
qv_setting(QV_WEBRTC_STUN_HOST_4 "stun.nextcloud.com" "Fourth built-in public STUN host (port 443)")

# The public IPv6 DNS resolver (an address, used with port 53) that the public-IPv6 probe aims
# a connected UDP socket at to learn its source address; nothing is ever sent to it.
qv_setting(QV_IPV6_PROBE_RESOLVER "2001:4860:4860::8888" "Public IPv6 resolver address of the IPv6 probe")

# The API server of this build (an https URL). On the product's public domain the API
# requests that need the build's own server (the switch grant, the tunnel) are not made.
qv_setting(QV_API_SERVER "https://api.quorvane.com" "Built-in API server URL")

# Domain-separation labels of the switch grant, shared with the API server: the verifier's
# (21 ASCII bytes) and the signed message's (12 ASCII bytes).
qv_setting(QV_SWITCH_CODE_VERIFIER_LABEL "qv-switch-code-verify" "Switch-code verifier label (21 bytes)")
qv_setting(QV_SWITCH_GRANT_LABEL "qv-sw-grant1" "Switch-grant signature label (12 bytes)")

# The updater: the update check's endpoint (https, path /version/latest), the one host release
# images are downloaded from, the version of this build, and the Ed25519 public key (standard
# Base64 of 32 bytes) release bundles are signed with. The party that signs releases holds the
# matching secret key and sets the last one; the default's secret key is kept nowhere. The
# release key goes to the executable alone (src/CMakeLists.txt), so that the test build of the
# service can be given the tests' key through the same definition.
qv_setting(QV_UPDATE_ENDPOINT "https://api.quorvane.com/version/latest" "Update check endpoint (https)")
qv_setting(QV_RELEASE_HOST "code.quorvane.com" "Host that release disk images are downloaded from")
qv_setting(QV_SERVICE_VERSION "1.5.0" "Version of this build, compared with the announced release")
set(QV_UPDATE_SIGNING_PUBLIC_KEY "cg20Yplob3K9MouQZ4NSrXuiEGmzpHAkC7ocJbmXTek=" CACHE STRING
    "Signing key of release bundles (Base64 of 32 bytes)")
# A release is fetched and run as root: neither the check nor the download may go in the clear.
if(NOT QV_UPDATE_ENDPOINT MATCHES "^https://[^/]+/")
  message(FATAL_ERROR "QV_UPDATE_ENDPOINT must be an https URL: ${QV_UPDATE_ENDPOINT}")
endif()
if(NOT QV_RELEASE_HOST MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "QV_RELEASE_HOST must be a bare host name: ${QV_RELEASE_HOST}")
endif()
