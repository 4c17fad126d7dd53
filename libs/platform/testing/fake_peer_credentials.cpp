/*
 * Installs itself as the peer-credentials source and answers each query from the value a test
 * stored, or hands it to the system source. Stored values are nested optionals: the outer one
 * tells whether the test set anything, the inner one is the answer, so a uid set to none returns
 * none and is not forwarded.
 */
#include "libs/platform/testing/fake_peer_credentials.hpp"

#include <cerrno>

namespace platform::testing {

FakePeerCredentials::FakePeerCredentials() { set_peer_credentials_source(this); }

FakePeerCredentials::~FakePeerCredentials() { set_peer_credentials_source(nullptr); }

void FakePeerCredentials::set_uid(std::optional<uid_t> uid) {
    std::lock_guard guard(lock_);
    uid_ = uid;
}

void FakePeerCredentials::set_pid(std::optional<pid_t> pid) {
    std::lock_guard guard(lock_);
    pid_ = pid;
}

std::optional<uid_t> FakePeerCredentials::peer_uid(int socket_fd) {
    {
        std::lock_guard guard(lock_);
        if (uid_) return *uid_;
    }
    return system_peer_credentials().peer_uid(socket_fd);
}

std::optional<pid_t> FakePeerCredentials::peer_pid(int socket_fd) {
    {
        std::lock_guard guard(lock_);
        if (pid_) return *pid_;
    }
    return system_peer_credentials().peer_pid(socket_fd);
}

std::expected<UniqueFd, int> FakePeerCredentials::peer_pidfd(int socket_fd) {
    {
        std::lock_guard guard(lock_);
        // Tests only the outer optional, so a pid set to none fails here too.
        if (pid_) return std::unexpected(ENOPROTOOPT);
    }
    return system_peer_credentials().peer_pidfd(socket_fd);
}

}  // namespace platform::testing
