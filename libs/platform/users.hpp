#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

// One entry of the user database.
struct UserEntry {
    std::string name;
    std::string home;
};

// The user database entry of a user id; none when there is none or it cannot be read.
// A test override answers instead while set.
std::optional<UserEntry> user_by_uid(uid_t uid);

// The name of a group; none when the group database has no entry for it.
std::optional<std::string> group_name(gid_t gid);

uid_t real_uid();
uid_t effective_uid();

// Replaces the lookup for tests; an empty function restores the system's.
void set_user_database(std::function<std::optional<UserEntry>(uid_t)> lookup);

}  // namespace platform
