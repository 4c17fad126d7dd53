/*
 * Asks the kernel, through options of the socket, which user and process are at its other end. The
 * free functions forward to source(), which picks the installed source or else the stateless
 * system one, so a replacement affects all four queries at once.
 */
#include "libs/platform/peer_credentials.hpp"

#include <atomic>
#include <cerrno>

#include <sys/socket.h>

// Older kernel headers lack it; the kernel answers ENOPROTOOPT where it has no such option.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {

namespace {

std::optional<ucred> read_credentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A short answer would leave zeros in the structure, and uid 0 would read as root, so the size
    // must match exactly.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials;
}

class SystemPeerCredentials final : public PeerCredentialsSource {
public:
    std::optional<uid_t> peer_uid(int fd) override {
        auto credentials = read_credentials(fd);
        if (!credentials) return std::nullopt;
        return credentials->uid;
    }

    std::optional<pid_t> peer_pid(int fd) override {
        auto credentials = read_credentials(fd);
        // The kernel reports pid 0 for a peer that is not visible in the caller's pid namespace;
        // the uid is still usable then, so peer_uid() does not check the pid.
        if (!credentials || credentials->pid <= 0) return std::nullopt;
        return credentials->pid;
    }

    PeerIds peer_ids(int fd) override {
        auto credentials = read_credentials(fd);
        if (!credentials) return {};
        return {credentials->uid, credentials->pid > 0 ? std::optional(credentials->pid) : std::nullopt};
    }

    std::expected<UniqueFd, int> peer_pidfd(int fd) override {
        int pidfd = -1;
        socklen_t size = sizeof pidfd;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) return std::unexpected(errno);
        // The call succeeded here, so errno says nothing; EINVAL stands for an unusable answer.
        if (size != sizeof pidfd || pidfd < 0) return std::unexpected(EINVAL);
        return UniqueFd(pidfd);
    }
};

// Not owned: an installed source must outlive the queries that use it. The release store and
// acquire load let a thread that sees the pointer also see the finished object.
std::atomic<PeerCredentialsSource*> installed{nullptr};

PeerCredentialsSource& source() {
    PeerCredentialsSource* s = installed.load(std::memory_order_acquire);
    return s != nullptr ? *s : system_peer_credentials();
}

}  // namespace

PeerCredentialsSource& system_peer_credentials() {
    static SystemPeerCredentials instance;
    return instance;
}

void set_peer_credentials_source(PeerCredentialsSource* s) { installed.store(s, std::memory_order_release); }

std::optional<uid_t> peer_uid(int socket_fd) { return source().peer_uid(socket_fd); }

std::optional<pid_t> peer_pid(int socket_fd) { return source().peer_pid(socket_fd); }

std::expected<UniqueFd, int> peer_pidfd(int socket_fd) { return source().peer_pidfd(socket_fd); }

PeerIds peer_ids(int socket_fd) { return source().peer_ids(socket_fd); }

}  // namespace platform
