#pragma once

#include <mutex>
#include <optional>

#include "libs/platform/peer_credentials.hpp"

namespace platform::testing {

// Answers the peer-credential queries of every socket with what a test set, and forwards
// what it did not set to the system. Installed while it lives; one at a time.
class FakePeerCredentials final : public PeerCredentialsSource {
public:
    FakePeerCredentials();
    ~FakePeerCredentials() override;
    FakePeerCredentials(const FakePeerCredentials&) = delete;
    FakePeerCredentials& operator=(const FakePeerCredentials&) = delete;

    // None makes the query fail. A pid set here has no pidfd: the pidfd query then answers as
    // a kernel without the option does.
    void set_uid(std::optional<uid_t> uid);
    void set_pid(std::optional<pid_t> pid);

    std::optional<uid_t> peer_uid(int socket_fd) override;
    std::optional<pid_t> peer_pid(int socket_fd) override;
    std::expected<UniqueFd, int> peer_pidfd(int socket_fd) override;

private:
    std::mutex lock_;
    std::optional<std::optional<uid_t>> uid_;
    std::optional<std::optional<pid_t>> pid_;
};

}  // namespace platform::testing
