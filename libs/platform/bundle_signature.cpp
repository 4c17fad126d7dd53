#include "libs/platform/bundle_signature.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "libs/platform/unique_fd.hpp"

namespace platform {

namespace {

using Failure = std::unexpected<std::string>;

std::string system_error(std::string_view what, const std::string& path, int err) {
    return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("/._-+@,~", c) != nullptr;
}

std::string percent_encoded(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (c != 0 && unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Hands every piece of the file to `take`, to its end or until `take` answers false.
template <class Take>
std::expected<void, std::string> read_pieces(int fd, const std::string& path, Take&& take) {
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure(system_error("cannot read", path, errno));
        if (n == 0 || !take(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) return {};
    }
}

// SHA-256 of a regular file that must still be the entry the walk saw.
std::expected<std::string, std::string> file_digest(const std::string& path, const struct stat& seen) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Failure(system_error("cannot open", path, errno));
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0 || now.st_ino != seen.st_ino || now.st_dev != seen.st_dev)
        return Failure(fmt::format("{} changed while it was read", path));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    auto read = read_pieces(fd.get(), path, [&](std::span<const std::uint8_t> piece) {
        crypto_hash_sha256_update(&state, piece.data(), piece.size());
        return true;
    });
    if (!read) return Failure(read.error());
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return hex(digest);
}

std::expected<std::string, std::string> manifest_line(const std::string& root, const std::string& relative) {
    const std::string path = root + "/" + relative;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Failure(system_error("cannot read the status of", path, errno));
    const auto mode = fmt::format("{:04o}", st.st_mode & 07777);
    const auto name = percent_encoded(relative);
    if (S_ISDIR(st.st_mode)) return fmt::format("d {} 0 - {}", mode, name);
    if (S_ISREG(st.st_mode)) {
        auto digest = file_digest(path, st);
        if (!digest) return Failure(digest.error());
        return fmt::format("f {} {} {} {}", mode, st.st_size, *digest, name);
    }
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<std::size_t>(st.st_size) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return Failure(system_error("cannot read the link", path, errno));
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(target.data()),
                                                  static_cast<std::size_t>(n));
        return fmt::format("l {} {} {} {}", mode, n, hex(bytes), name);
    }
    return Failure(fmt::format("unsupported file in bundle: {}", path));
}

std::expected<std::vector<std::string>, std::string> list_directory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Failure(system_error("cannot list", path, errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return Failure(system_error("cannot list", path, err));
    return names;
}

}  // namespace

std::expected<std::string, std::string> bundle_manifest(const std::string& bundle) {
    std::vector<std::string> lines;
    struct stat st {};
    if (::lstat(bundle.c_str(), &st) != 0) return Failure(system_error("cannot read the status of", bundle, errno));
    if (!S_ISDIR(st.st_mode)) return Failure(fmt::format("{} is not a directory", bundle));
    // The bundle's own directory is the line of "."; its mode matters as much as any other:
    // a bundle root others may write to lets them swap what lies inside.
    lines.push_back(fmt::format("d {:04o} 0 - .", st.st_mode & 07777));
    // Relative paths still to visit; a stack on the heap, however deep the bundle is.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        if (relative == kBundleSignaturePath) continue;
        bool directory = relative.empty();
        if (!relative.empty()) {
            auto line = manifest_line(bundle, relative);
            if (!line) return Failure(line.error());
            directory = line->starts_with("d ");
            lines.push_back(std::move(*line));
        }
        if (directory) {
            auto names = list_directory(relative.empty() ? bundle : bundle + "/" + relative);
            if (!names) return Failure(names.error());
            for (const auto& name : *names) pending.push_back(relative.empty() ? name : relative + "/" + name);
        }
    }
    // Sorted by the encoded path, the line's last field.
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return std::string_view(a).substr(a.rfind(' ') + 1) < std::string_view(b).substr(b.rfind(' ') + 1);
    });
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

std::expected<void, std::string> sign_bundle(const std::string& bundle, std::span<const std::uint8_t> secret_key) {
    if (secret_key.size() != crypto_sign_SECRETKEYBYTES) return Failure("the signing key must be 64 bytes");
    if (sodium_init() < 0) return Failure("the crypto library cannot start");
    // The signature's directory first, so the manifest lists it as it will be.
    const std::string path = bundle + "/" + std::string(kBundleSignaturePath);
    const auto directory = path.substr(0, path.rfind('/'));
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        return Failure(system_error("cannot create", directory, errno));
    auto manifest = bundle_manifest(bundle);
    if (!manifest) return Failure(manifest.error());
    std::vector<std::uint8_t> signed_message(manifest->size() + crypto_sign_BYTES);
    unsigned long long length = 0;
    crypto_sign(signed_message.data(), &length, reinterpret_cast<const std::uint8_t*>(manifest->data()),
                manifest->size(), secret_key.data());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return Failure(system_error("cannot create", path, errno));
    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd.get(), signed_message.data() + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Failure(system_error("cannot write", path, errno));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> verify_bundle_signature(const std::string& staged_bundle, const BundleTrust& trust) {
    if (sodium_init() < 0) return Failure("the crypto library cannot start");
    const std::string path = staged_bundle + "/" + std::string(kBundleSignaturePath);
    // Non-blocking, so a named pipe in its place cannot hold the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Failure(system_error("no signature at", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Failure(fmt::format("{} is not a file", path));
    const Failure too_large("signature file too large");
    if (st.st_size > static_cast<off_t>(kMaxSignatureFileSize)) return too_large;
    // Bounded as it is read too: the file may grow after its status was taken.
    std::vector<std::uint8_t> signed_message;
    bool over = false;
    auto read = read_pieces(fd.get(), path, [&](std::span<const std::uint8_t> piece) {
        if (signed_message.size() + piece.size() > kMaxSignatureFileSize) over = true;
        if (!over) signed_message.insert(signed_message.end(), piece.begin(), piece.end());
        return !over;
    });
    if (!read) return Failure(read.error());
    if (over) return too_large;
    if (signed_message.size() < crypto_sign_BYTES) return Failure("the signature is truncated");
    std::vector<std::uint8_t> signed_manifest(signed_message.size() - crypto_sign_BYTES);
    unsigned long long length = 0;
    if (crypto_sign_open(signed_manifest.data(), &length, signed_message.data(), signed_message.size(),
                         trust.public_key.data()) != 0)
        return Failure("the signature does not verify with the trusted key");
    auto actual = bundle_manifest(staged_bundle);
    if (!actual) return Failure(actual.error());
    const std::string_view expected(reinterpret_cast<const char*>(signed_manifest.data()), length);
    if (*actual != expected) return Failure("the bundle's contents differ from what was signed");
    return {};
}

}  // namespace platform
