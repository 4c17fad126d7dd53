#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "libs/platform/unique_fd.hpp"
#include "src/ipc/connection.hpp"

namespace ipc {

inline constexpr std::string_view kLogTarget = "libquorvane::ipc";
inline constexpr int kListenBacklog = 1024;

// Exactly "_service" or beginning with "_uinput_": the channels in the shared service
// directory, with its modes and the peer checks.
bool is_service_scoped_postfix(std::string_view postfix);

// The listening socket of one channel, registered with the runtime that created it.
// Dropping it closes the socket; its socket file and pid file stay on disk.
class IpcListener {
public:
    explicit IpcListener(boost::asio::local::stream_protocol::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

    // The next connection, close-on-exec and non-blocking; the errno of a failed accept.
    Task<std::expected<platform::UniqueFd, int>> accept();

private:
    boost::asio::local::stream_protocol::acceptor acceptor_;
    // The last call took a connection.
    bool accepted_ = false;
};

// Secures the channel's directory, makes sure no live server already serves the channel,
// clears what a dead one left, binds and listens at config::ipc_path(postfix), sets the
// socket's mode and records this process in the pid file beside it.
Task<Result<IpcListener>> create_ipc_listener(std::string postfix);

}  // namespace ipc
