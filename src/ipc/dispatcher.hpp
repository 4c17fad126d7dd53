#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "libs/zelq_common/src/error.hpp"
#include "src/ipc/connection.hpp"
#include "src/ipc/data.hpp"
#include "src/ipc/server.hpp"

namespace ipc {

// Handles one received value: answers queries about the configuration and the local state,
// applies configuration a peer pushes, and performs a few local actions. At most one reply,
// of the request's own variant, on the same connection; nothing is reported back.
Task<void> dispatch_ipc_message(IpcConnection& connection, Data data);

// The dispatcher of the service's connection tasks.
MessageDispatcher& service_dispatcher();

// Two lower-case hex digits per byte, in groups of four digits separated by one space.
std::string format_hex(std::span<const std::uint8_t> bytes);

// The local option behind a restore-token key: set ("" removes it) and read with defaults.
void set_local_restore_token(const std::string& key, const std::string& value);
std::string get_local_restore_token(const std::string& key);

// A UUID in the simple, hyphenated, braced or URN form; none for anything else.
std::optional<boost::uuids::uuid> parse_uuid(std::string_view text);

}  // namespace ipc
