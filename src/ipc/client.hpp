#pragma once

#include <cstdint>
#include <string_view>

#include "src/ipc/connection.hpp"

namespace ipc {

// A new connection to the socket of channel `postfix` for the effective user
// (config::ipc_path), or the error of the attempt; "deadline has elapsed" once `milliseconds`
// pass while connecting. Logs nothing.
Task<Result<IpcConnection>> connect(std::uint64_t milliseconds, std::string_view postfix);

// The same for an explicit socket path.
Task<Result<IpcConnection>> connect_path_with_timeout(std::uint64_t milliseconds, std::string_view path);

}  // namespace ipc
