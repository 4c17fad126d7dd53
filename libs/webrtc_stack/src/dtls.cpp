/*
 * Runs one DTLS 1.2 association in memory, with OpenSSL doing the protocol and the owner moving
 * the datagrams. A received datagram goes into a queue, and driving the association lets OpenSSL
 * pull it through a custom BIO, first for the handshake and then to decrypt records into data
 * events. What OpenSSL writes goes out through the same BIO to the owner's send callback.
 * OpenSSL's callbacks find their way back through raw pointers to the transport's private state,
 * which also holds the connection state that gates each step. The certificate helpers serve both
 * ends: they make the local fingerprint and check the peer's leaf against the announced ones.
 */
#include "libs/webrtc_stack/src/dtls.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "libs/zelq_common/src/log.hpp"

namespace webrtc_stack::dtls {

namespace {

constexpr const char* kTarget = "webrtc::dtls";
constexpr int kCertificateDays = 30;
// These are all AEAD suites, and kRecordOverhead in the header is worked out from them, so a
// change here may need a change there. The local certificate is ECDSA; the RSA suites matter when
// the peer is the server and presents an RSA certificate.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";

// Pairs a hash name with the OpenSSL function that returns it. Names are compared exactly, so they
// must stay in the lower case that parse_fingerprint() produces.
struct Digest {
    std::string_view name;
    const EVP_MD* (*md)();
};
constexpr std::array<Digest, 5> kDigests{{
    {"sha-1", EVP_sha1},
    {"sha-224", EVP_sha224},
    {"sha-256", EVP_sha256},
    {"sha-384", EVP_sha384},
    {"sha-512", EVP_sha512},
}};

// Takes the calling thread's queued OpenSSL errors, oldest first, and leaves the queue empty, so a
// second call for the same failure would only give "unknown error".
std::string ssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        if (!text.empty()) text += "; ";
        text += buffer.data();
    }
    return text.empty() ? "unknown error" : text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// The slot number is reserved once per process, on first use. create() stores the Impl pointer in
// this slot, and verify() reads it back because OpenSSL gives that callback no argument of its
// own.
int ex_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

Result<Certificate> Certificate::generate() {
    Certificate out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return fail(Error::other("failed to generate the DTLS key: " + ssl_errors()));
    // Ownership passes to the result at once, so each later early return frees the key; the
    // certificate is handled the same way below.
    out.key_.reset(key, EVP_PKEY_free);
    X509* cert = X509_new();
    if (cert == nullptr) return fail(Error::other("failed to create the DTLS certificate"));
    out.cert_.reset(cert, X509_free);

    std::uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        return fail(Error::other("no random bytes for the certificate serial"));
    // Shifting clears the top bit: 0xFFFFFFFFFFFFFFFF becomes 0x7FFFFFFFFFFFFFFF, which needs no
    // extra leading zero byte in its encoding.
    serial >>= 1;  // a positive serial
    X509_NAME* name = X509_get_subject_name(cert);
    // The order matters: the issuer is copied from the subject after the CN is added, and signing
    // comes last because the signature covers all the other fields. Version 2 encodes X.509 v3.
    // Validity starts 86400 seconds (one day) back, which tolerates a peer whose clock is behind,
    // and ends 30 days ahead. The chain stops at the first step that fails.
    const bool built = X509_set_version(cert, 2) == 1 &&
                       ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) == 1 &&
                       X509_gmtime_adj(X509_getm_notBefore(cert), -86400) != nullptr &&
                       X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * kCertificateDays) != nullptr &&
                       X509_set_pubkey(cert, key) == 1 &&
                       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                                  reinterpret_cast<const unsigned char*>("webrtc"), -1, -1, 0) == 1 &&
                       X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    if (!built) return fail(Error::other("failed to build the DTLS certificate: " + ssl_errors()));
    auto digest = certificate_digest(cert, "sha-256");
    if (!digest) return fail(digest.error());
    out.fingerprint_ = "sha-256 " + *digest;
    return out;
}

// Normalises case so that values can be compared as plain strings: "SHA-256 ab:cd" gives
// {"sha-256", "AB:CD"}. Both parts must be non-empty, so "sha-256 " fails: its space is at 7, and
// 8 is already the length. The digest itself is not checked for form or length here.
Result<Fingerprint> parse_fingerprint(std::string_view text) {
    auto space = text.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 >= text.size())
        return fail(Error::invalid_data(fmt::format("invalid DTLS fingerprint: {}", text)));
    return Fingerprint{lower(text.substr(0, space)), upper(text.substr(space + 1))};
}

// The output has to match the upper-case, colon-separated form of parse_fingerprint(), since
// verify() compares the two strings. For sha-256 that is 32 bytes, or 64 digits and 31 colons: 95
// characters.
Result<std::string> certificate_digest(X509* certificate, std::string_view algorithm) {
    auto digest = std::find_if(kDigests.begin(), kDigests.end(), [&](const Digest& d) { return d.name == algorithm; });
    if (digest == kDigests.end())
        return fail(Error::invalid_data(fmt::format("unsupported fingerprint hash {}", algorithm)));
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    if (X509_digest(certificate, digest->md(), md.data(), &length) != 1)
        return fail(Error::other("failed to digest the certificate: " + ssl_errors()));
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0) text += ':';
        text += fmt::format("{:02X}", md[i]);
    }
    return text;
}

struct Transport::Impl {
    enum class State { Handshaking, Connected, Failed, Closed };

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    Role role = Role::Client;
    std::vector<Fingerprint> remote_fingerprints;
    Events events;
    State state = State::Handshaking;
    bool started = false;
    // Set by verify(), so that handshake() can report the mismatch instead of OpenSSL's general
    // certificate error.
    bool fingerprint_mismatch = false;
    // Datagrams that OpenSSL has not read yet, oldest first; one entry is one datagram, and the
    // boundaries must be kept.
    std::deque<std::vector<std::uint8_t>> incoming;

    ~Impl() {
        if (ssl) SSL_free(ssl);  // frees the BIO too
        if (ctx) SSL_CTX_free(ctx);
    }

    // Self-signed certificates carry no chain to trust; the leaf must match the fingerprint
    // that the signalled session description announced.
    static int verify(int, X509_STORE_CTX* store) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = static_cast<Impl*>(SSL_get_ex_data(ssl, ex_index()));
        // Only the leaf at depth 0 decides. Returning 1 for the others overrides OpenSSL's own
        // verdict, which would otherwise reject a self-signed certificate.
        if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
        X509* leaf = X509_STORE_CTX_get_current_cert(store);
        for (const auto& expected : self->remote_fingerprints) {
            auto actual = certificate_digest(leaf, expected.algorithm);
            // One match among the announced fingerprints is enough. An entry with an unsupported
            // hash yields an error and is passed over, so the next one still gets its turn.
            if (actual && *actual == expected.value) return 1;
        }
        self->fingerprint_mismatch = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }

    void fail_with(std::string reason) {
        if (state == State::Failed || state == State::Closed) return;
        // The state changes before the event, so a handler that calls back into the transport
        // already finds it failed, and on_failed runs at most once.
        state = State::Failed;
        ZLOG_DEBUG(kTarget, "DTLS failed: {}", reason);
        if (events.on_failed) events.on_failed(std::move(reason));
    }

    void handshake() {
        // SSL_get_error() also looks at the thread's error queue, so an old entry left by other
        // OpenSSL work could turn a harmless "want read" into a failure.
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl);
        if (r == 1) {
            state = State::Connected;
            ZLOG_DEBUG(kTarget, "DTLS connected: {} {}", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
            if (events.on_connected) events.on_connected();
            return;
        }
        const int e = SSL_get_error(ssl, r);
        // Not an error: the flight is out and the peer's next datagram is needed. receive() will
        // drive the handshake further.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        if (fingerprint_mismatch) {
            ERR_clear_error();
            fail_with("the DTLS peer certificate does not match the remote fingerprint");
        } else {
            fail_with("DTLS handshake failed: " + ssl_errors());
        }
    }

    void read_records() {
        // Holds the largest plaintext of a record, 16384 bytes, so one read takes a whole record.
        // The span given to on_data points into this buffer and is valid only during the call.
        std::array<std::uint8_t, 16384> buffer{};
        // Checked again after each record because on_data may call close(), which must end the
        // reading.
        while (state == State::Connected) {
            ERR_clear_error();
            const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0) {
                if (events.on_data) events.on_data({buffer.data(), static_cast<std::size_t>(n)});
                continue;
            }
            const int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            if (e == SSL_ERROR_ZERO_RETURN) {
                state = State::Closed;
                ZLOG_DEBUG(kTarget, "DTLS peer sent close_notify");
                if (events.on_closed) events.on_closed();
                return;
            }
            fail_with("DTLS read failed: " + ssl_errors());
        }
    }

    void drive() {
        if (state == State::Handshaking) {
            // Datagrams that reach a client before start() stay queued and are read once it
            // starts. A server needs no start(): the first datagram drives it.
            if (role == Role::Client && !started) return;
            handshake();
        }
        // Deliberately not an else branch: application data may already be queued when the
        // handshake finishes. The state is read afresh, since on_connected may have closed the
        // transport.
        if (state == State::Connected) read_records();
    }

    // The BIO under the SSL object: every write is one datagram, every read takes one.
    static BIO_METHOD* bio_method() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice-datagram");
            BIO_meth_set_write(m, &Impl::bio_write);
            BIO_meth_set_read(m, &Impl::bio_read);
            BIO_meth_set_ctrl(m, &Impl::bio_ctrl);
            BIO_meth_set_create(m, [](BIO* b) {
                // OpenSSL refuses to read from or write to a BIO that is not marked as
                // initialised.
                BIO_set_init(b, 1);
                return 1;
            });
            return m;
        }();
        return method;
    }

    static int bio_write(BIO* bio, const char* data, int length) {
        auto* self = static_cast<Impl*>(BIO_get_data(bio));
        if (self->events.send_datagram)
            self->events.send_datagram({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
        return length;  // a lost datagram is DTLS's to retransmit
    }

    static int bio_read(BIO* bio, char* data, int length) {
        auto* self = static_cast<Impl*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (self->incoming.empty()) {
            // The retry flag makes SSL_get_error() report "want read"; without it, an empty queue
            // would look like a broken transport and fail the association.
            BIO_set_retry_read(bio);
            return -1;
        }
        auto datagram = std::move(self->incoming.front());
        self->incoming.pop_front();
        // As with a datagram socket, whatever does not fit into the request is lost, because the
        // whole entry has already been removed from the queue.
        const int n = std::min(length, static_cast<int>(datagram.size()));
        std::memcpy(data, datagram.data(), static_cast<std::size_t>(n));
        return n;
    }

    static long bio_ctrl(BIO* bio, int command, long, void*) {
        auto* self = static_cast<Impl*>(BIO_get_data(bio));
        switch (command) {
            // The handshake flushes after writing a flight and does not go on unless this
            // succeeds; nothing is buffered here, so there is nothing to do.
            case BIO_CTRL_FLUSH: return 1;
            case BIO_CTRL_DGRAM_QUERY_MTU: return static_cast<long>(kPathDatagram);
            case BIO_CTRL_PENDING: return self->incoming.empty() ? 0 : static_cast<long>(self->incoming.front().size());
            default: return 0;
        }
    }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::create(const Certificate& certificate, Role role,
                                                     std::vector<Fingerprint> remote_fingerprints, Events events) {
    // With an empty list verify() could never accept a peer, so this fails early with a clearer
    // reason.
    if (remote_fingerprints.empty()) return fail(Error::invalid_data("the remote description has no DTLS fingerprint"));
    auto impl = std::make_unique<Impl>();
    impl->role = role;
    impl->remote_fingerprints = std::move(remote_fingerprints);
    impl->events = std::move(events);
    impl->ctx = SSL_CTX_new(DTLS_method());
    if (impl->ctx == nullptr) return fail(Error::other("failed to create the DTLS context: " + ssl_errors()));
    SSL_CTX* ctx = impl->ctx;
    const bool configured = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
                            SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
                            SSL_CTX_use_certificate(ctx, certificate.x509()) == 1 &&
                            SSL_CTX_use_PrivateKey(ctx, certificate.key()) == 1 &&
                            SSL_CTX_set_cipher_list(ctx, kCiphers) == 1;
    if (!configured) return fail(Error::other("failed to configure DTLS: " + ssl_errors()));
    // Demanding a peer certificate matters for the server role: without it a client could send
    // none, and verify() would not run at all.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &Impl::verify);
    // OpenSSL then asks for as much as its buffer holds, rather than a record header first;
    // bio_read() would drop the rest of the datagram after such a short read.
    SSL_CTX_set_read_ahead(ctx, 1);
    // NO_QUERY_MTU keeps OpenSSL to the MTU set below instead of asking the BIO for one. The
    // options must be set before SSL_new(), which copies them from the context.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU);
    impl->ssl = SSL_new(ctx);
    if (impl->ssl == nullptr) return fail(Error::other("failed to create the DTLS session: " + ssl_errors()));
    // The raw pointer stays valid when `impl` is moved into the Transport, because the Impl itself
    // stays at the same heap address.
    SSL_set_ex_data(impl->ssl, ex_index(), impl.get());
    BIO* bio = BIO_new(Impl::bio_method());
    if (bio == nullptr) return fail(Error::other("failed to create the DTLS transport"));
    BIO_set_data(bio, impl.get());
    // The same BIO serves both directions; SSL_set_bio() then takes over a single reference, and
    // SSL_free() releases it.
    SSL_set_bio(impl->ssl, bio, bio);
    SSL_set_mtu(impl->ssl, static_cast<long>(kPathDatagram));
    DTLS_set_link_mtu(impl->ssl, static_cast<long>(kPathDatagram));
    if (role == Role::Client) {
        SSL_set_connect_state(impl->ssl);
    } else {
        SSL_set_accept_state(impl->ssl);
    }
    return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

void Transport::start() {
    if (impl_->started) return;
    impl_->started = true;
    impl_->drive();
}

void Transport::receive(std::span<const std::uint8_t> datagram) {
    if (impl_->state == Impl::State::Failed || impl_->state == Impl::State::Closed) return;
    impl_->incoming.emplace_back(datagram.begin(), datagram.end());
    impl_->drive();
}

// One call makes one record, so the caller must keep the data small enough: with AES-GCM, a
// 1200-byte datagram leaves 1200 - 37 = 1163 bytes. True means that OpenSSL accepted the data, not
// that it arrived, since bio_write() ignores the result of send_datagram.
bool Transport::send(std::span<const std::uint8_t> data) {
    if (impl_->state != Impl::State::Connected) return false;
    ERR_clear_error();
    return SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

void Transport::tick() {
    if (impl_->state != Impl::State::Handshaking || (impl_->role == Role::Client && !impl_->started)) return;
    // The result is 0 while no timer has run out and positive after a retransmission, so frequent
    // calls do no harm; a negative one ends the association.
    if (DTLSv1_handle_timeout(impl_->ssl) < 0) impl_->fail_with("DTLS handshake timed out: " + ssl_errors());
}

void Transport::set_datagram_size(std::size_t size) {
    SSL_set_mtu(impl_->ssl, static_cast<long>(size));
    DTLS_set_link_mtu(impl_->ssl, static_cast<long>(size));
}

void Transport::close() {
    if (impl_->state == Impl::State::Connected) {
        ERR_clear_error();
        // Writes close_notify through bio_write() and does not wait for the peer's answer. During
        // the handshake nothing is sent; the state just becomes Closed, and a failed transport
        // stays Failed.
        SSL_shutdown(impl_->ssl);
    }
    if (impl_->state != Impl::State::Failed) impl_->state = Impl::State::Closed;
}

bool Transport::connected() const { return impl_->state == Impl::State::Connected; }

}  // namespace webrtc_stack::dtls
