#pragma once

#include <optional>
#include <string>
#include <utility>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/data_types.hpp"

namespace ipc {

using SocksAndWebsocket = std::pair<std::optional<zelq_common::config::Socks5Server>, std::string>;

// Asks the user-side process on this user's main channel for its proxy settings and its
// "allow-websocket" value and stores a good answer; without one, the settings in force here.
// Never fails and logs nothing.
zelq_common::runtime::Task<SocksAndWebsocket> fetch_socks_ws_over_ipc();

// The same for the whole option map; without a good answer, the merged options in force here.
zelq_common::runtime::Task<zelq_common::config::StringMap> fetch_options_over_ipc();

// The message model and the configuration each have their own proxy-settings record.
std::optional<zelq_common::config::Socks5Server> to_config_socks(const std::optional<Socks5Server>& socks);
std::optional<Socks5Server> to_message_socks(const std::optional<zelq_common::config::Socks5Server>& socks);

// No proxy settings in force and "allow-websocket" not exactly "Y".
bool direct_network_enabled();

}  // namespace ipc
