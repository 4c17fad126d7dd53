/*
 * Holds the process-wide connection lists and switch-sides maps, each behind its own mutex, and
 * answers questions about them. The queries take one list's lock, copy or scan, and let go before
 * returning, so no two of these locks are held together here. Issued UUIDs and UUIDs to check live
 * in separate maps: inserting into the first does not make a check on the second succeed.
 */
#include "src/server/connection.hpp"

#include <chrono>

namespace server::connection {

namespace {

constexpr std::chrono::seconds kSwitchSidesUuidLifetime{10};

template <class T>
Locked<T>& cell() {
    // One instance exists per type T, so two lists of the same type would share it. It is never
    // deleted and stays usable while other statics are destroyed at exit.
    static auto* instance = new Locked<T>();
    return *instance;
}

}  // namespace

Locked<std::vector<VideoConnRecord>>& video_conn_list() { return cell<std::vector<VideoConnRecord>>(); }
Locked<std::vector<std::int32_t>>& active_connection_list() { return cell<std::vector<std::int32_t>>(); }
Locked<std::vector<ControlPermissionRecord>>& control_permission_list() {
    return cell<std::vector<ControlPermissionRecord>>();
}
Locked<std::map<std::string, IssuedSwitchSidesUuid>>& issued_switch_sides_uuids() {
    return cell<std::map<std::string, IssuedSwitchSidesUuid>>();
}
Locked<std::map<std::string, SwitchSidesUuidToCheck>>& switch_sides_uuids_to_check() {
    return cell<std::map<std::string, SwitchSidesUuidToCheck>>();
}

std::vector<std::int32_t> active_connections() {
    auto& list = active_connection_list();
    std::lock_guard guard(list.lock);
    return list.value;
}

bool has_no_active_conns() {
    // The list's lock is released before the counter is read, so the two are not one snapshot.
    return active_connections().empty() && CONTROLLING_SESSION_COUNT.load(std::memory_order_acquire) == 0;
}

std::optional<bool> control_permissions_remote_modify() {
    auto& list = control_permission_list();
    std::lock_guard guard(list.lock);
    bool any_allowed = false;
    for (const auto& record : list.value) {
        // A 1 decides at once, even after a 2: states 2, 0, 1 give false, 2, 0 give true, and 0, 0
        // or an empty list give none.
        if (record.remote_modify == 1) return false;
        if (record.remote_modify == 2) any_allowed = true;
    }
    if (any_allowed) return true;
    return std::nullopt;
}

void insert_switch_sides_uuid(const std::string& peer_id, const Uuid& uuid, const platform::Clock& clock) {
    auto& issued = issued_switch_sides_uuids();
    std::lock_guard guard(issued.lock);
    issued.value.insert_or_assign(peer_id, IssuedSwitchSidesUuid{clock.monotonic_now(), uuid});
}

bool check_switch_sides_uuid(const Uuid& uuid, SwitchSidesCheck kind, const std::string& peer_id,
                             const platform::Clock& clock) {
    auto& to_check = switch_sides_uuids_to_check();
    std::lock_guard guard(to_check.lock);
    const auto now = clock.monotonic_now();
    std::erase_if(to_check.value, [&](const auto& entry) {
        // An entry 9.9 s old counts as 9 and stays; at 10.0 s it goes.
        const auto created = entry.second.created;
        // An entry from the future stays; age counts in whole seconds.
        return created <= now && std::chrono::floor<std::chrono::seconds>(now - created) >= kSwitchSidesUuidLifetime;
    });
    auto it = to_check.value.find(peer_id);
    // A wrong UUID leaves the entry untouched, so the right one can still be consumed afterwards.
    if (it == to_check.value.end() || it->second.uuid != uuid || it->second.used) return false;
    if (kind == SwitchSidesCheck::Consume) it->second.used = true;
    return true;
}

}  // namespace server::connection
