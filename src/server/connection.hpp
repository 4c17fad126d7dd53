#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "libs/platform/clock.hpp"

namespace server::connection {

using Uuid = boost::uuids::uuid;

// Input timestamps of the user-side connection handling; nothing in the service moves them.
inline std::atomic<std::int64_t> LAST_CLICK_TIME{0};
inline std::atomic<std::int64_t> LAST_MOUSE_MOVE_TIME{0};

// Remote sessions the user-side processes control, as they last reported.
inline std::atomic<std::size_t> CONTROLLING_SESSION_COUNT{0};

// A process-wide value with its own lock; users hold `lock` while they touch `value`.
template <class T>
struct Locked {
    std::mutex lock;
    T value;
};

// One video connection; the dispatcher counts those whose flag is false.
struct VideoConnRecord {
    std::int32_t id = 0;
    bool flag = false;
};

// One connection's control permissions: its remote-modify state is 0, 1 or 2.
struct ControlPermissionRecord {
    std::int32_t id = 0;
    std::uint8_t remote_modify = 0;
};

struct IssuedSwitchSidesUuid {
    platform::MonotonicTime created;
    Uuid uuid;
};

struct SwitchSidesUuidToCheck {
    platform::MonotonicTime created;
    Uuid uuid;
    bool used = false;
};

// The connection lists and switch-sides maps. The user-side connection handling fills them;
// in the service they stay empty, except the issued UUIDs.
Locked<std::vector<VideoConnRecord>>& video_conn_list();
Locked<std::vector<std::int32_t>>& active_connection_list();
Locked<std::vector<ControlPermissionRecord>>& control_permission_list();
Locked<std::map<std::string, IssuedSwitchSidesUuid>>& issued_switch_sides_uuids();
Locked<std::map<std::string, SwitchSidesUuidToCheck>>& switch_sides_uuids_to_check();

// A copy of the active connection ids.
std::vector<std::int32_t> active_connections();

// True while no connection is active and no controlling session was reported.
bool has_no_active_conns();

// False when any connection has state 1; else true when any has state 2; else none.
std::optional<bool> control_permissions_remote_modify();

enum class SwitchSidesCheck { Check, Consume };

// Remembers the UUID issued for a peer, replacing an earlier one.
void insert_switch_sides_uuid(const std::string& peer_id, const Uuid& uuid,
                              const platform::Clock& clock = platform::real_clock());

// Whether `uuid` is the unused UUID of `peer_id` among those to check; entries 10 s or older
// are dropped first, and Consume marks a matching one used.
bool check_switch_sides_uuid(const Uuid& uuid, SwitchSidesCheck kind, const std::string& peer_id,
                             const platform::Clock& clock = platform::real_clock());

}  // namespace server::connection
