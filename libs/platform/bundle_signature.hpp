#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Who may sign an update: on macOS the party whose code signature the installed bundle's
// designated requirement names; here the holder of the Ed25519 secret key that matches
// `public_key`.
struct BundleTrust {
    std::string installed_bundle;
    std::array<std::uint8_t, 32> public_key;
};

// Where a signed bundle keeps its signature, relative to the bundle.
inline constexpr std::string_view kBundleSignaturePath = "Contents/_CodeSignature/manifest.signed";

// The largest signature file that is read; far beyond any real manifest.
inline constexpr std::size_t kMaxSignatureFileSize = 1 << 20;

// Succeeds only when the staged bundle is signed by the party `trust` names and nothing in
// it differs from what was signed: no entry added, removed or changed (type, permission bits,
// size, contents or link target), the bundle's own permission bits included. The signature
// is read only from a regular file of at most kMaxSignatureFileSize bytes ("signature file
// too large"). The error says what failed.
std::expected<void, std::string> verify_bundle_signature(const std::string& staged_bundle, const BundleTrust& trust);

// The manifest of a bundle: one line per entry except the signature, sorted by path, each
// "<type> <mode> <size> <sha256 or link target in hex> <path>" with the path percent-encoded;
// the bundle's own directory is the entry ".".
// Walks without following links; fails on anything but directories, files and links.
std::expected<std::string, std::string> bundle_manifest(const std::string& bundle);

// Signs a bundle's manifest with a 64-byte Ed25519 secret key and writes the signature into
// the bundle: how a release is made, and how tests sign their fixtures.
std::expected<void, std::string> sign_bundle(const std::string& bundle, std::span<const std::uint8_t> secret_key);

}  // namespace platform
