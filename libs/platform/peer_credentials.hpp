#pragma once

#include <expected>
#include <optional>

#include <sys/types.h>

#include "libs/platform/unique_fd.hpp"

namespace platform {

// The peer of a connected Unix-domain socket, as the kernel recorded it at connect time.
// The effective user id of the peer; none when the socket cannot tell.
std::optional<uid_t> peer_uid(int socket_fd);
// The peer's process id; none when the socket cannot tell or reports no process (0).
std::optional<pid_t> peer_pid(int socket_fd);
// A pidfd of the peer process, which keeps naming that process even once its pid is free
// again. ENOPROTOOPT where the kernel has no such option (before Linux 6.5), another errno
// when it has one but cannot give it.
std::expected<UniqueFd, int> peer_pidfd(int socket_fd);
// The uid and pid together, from one query.
struct PeerIds {
    std::optional<uid_t> uid;
    std::optional<pid_t> pid;
};
PeerIds peer_ids(int socket_fd);

// The answers behind the queries; tests install a fake
// (libs/platform/testing/fake_peer_credentials.hpp).
class PeerCredentialsSource {
public:
    virtual ~PeerCredentialsSource() = default;
    virtual std::optional<uid_t> peer_uid(int socket_fd) = 0;
    virtual std::optional<pid_t> peer_pid(int socket_fd) = 0;
    virtual std::expected<UniqueFd, int> peer_pidfd(int socket_fd) = 0;
    virtual PeerIds peer_ids(int socket_fd) { return {peer_uid(socket_fd), peer_pid(socket_fd)}; }
};

PeerCredentialsSource& system_peer_credentials();

// Routes the queries to `source`; nullptr restores the system's.
void set_peer_credentials_source(PeerCredentialsSource* source);

}  // namespace platform
