#pragma once

// DTLS 1.2 over ICE datagrams: a fresh self-signed ECDSA P-256 certificate per peer
// connection, the peer's certificate pinned to the fingerprint of its session description.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "libs/webrtc_stack/webrtc_stack.hpp"

namespace webrtc_stack::dtls {

class Certificate {
public:
    static Result<Certificate> generate();

    // "sha-256 " and the colon-separated upper-case hex digest, as the SDP attribute has it.
    const std::string& fingerprint() const { return fingerprint_; }
    EVP_PKEY* key() const { return key_.get(); }
    X509* x509() const { return cert_.get(); }

private:
    Certificate() = default;
    std::shared_ptr<EVP_PKEY> key_;
    std::shared_ptr<X509> cert_;
    std::string fingerprint_;
};

// One "fingerprint" attribute value: hash function name and digest.
struct Fingerprint {
    std::string algorithm;  // lower case, "sha-256"
    std::string value;      // upper case, "AB:CD:..."

    bool operator==(const Fingerprint&) const = default;
};

Result<Fingerprint> parse_fingerprint(std::string_view text);

// The digest of `certificate` in the attribute's notation, or an error for an unknown hash.
Result<std::string> certificate_digest(X509* certificate, std::string_view algorithm);

// Fits one datagram through a TURN relay on any path that carries IPv6's minimum MTU.
inline constexpr std::size_t kPathDatagram = 1200;
// What DTLS 1.2 adds to a record at most with the ciphers offered: 13 header bytes, an 8-byte
// explicit nonce and a 16-byte tag (AES-GCM).
inline constexpr std::size_t kRecordOverhead = 13 + 8 + 16;
// The most plaintext one record carries.
inline constexpr std::size_t kMaxRecordPlaintext = 16384;

enum class Role { Client, Server };

// One DTLS association. Stack thread only; every event is delivered synchronously from
// inside receive(), start() or tick().
class Transport {
public:
    struct Events {
        std::function<bool(std::span<const std::uint8_t>)> send_datagram;
        std::function<void()> on_connected;
        std::function<void(std::string reason)> on_failed;
        std::function<void(std::span<std::uint8_t>)> on_data;  // the record may be changed in place
        std::function<void()> on_closed;  // the peer sent close_notify
    };

    static Result<std::unique_ptr<Transport>> create(const Certificate& certificate, Role role,
                                                     std::vector<Fingerprint> remote_fingerprints, Events events);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // A client sends its first flight; a server waits for it.
    void start();
    void receive(std::span<const std::uint8_t> datagram);
    // Application data; false unless the handshake has finished.
    bool send(std::span<const std::uint8_t> data);
    // Retransmits a handshake flight whose timer ran out.
    void tick();
    // The largest datagram sent from now on; the handshake always keeps to kPathDatagram.
    void set_datagram_size(std::size_t size);
    // Sends close_notify when connected; no event follows.
    void close();
    bool connected() const;

private:
    struct Impl;
    explicit Transport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace webrtc_stack::dtls
