#pragma once

#include <map>
#include <optional>

#include "libs/platform/users.hpp"

namespace platform::testing {

// A user database of the given entries while it lives; other ids have no entry.
class FakeUsers {
public:
    explicit FakeUsers(std::map<uid_t, UserEntry> entries) {
        set_user_database([entries](uid_t uid) -> std::optional<UserEntry> {
            auto it = entries.find(uid);
            if (it == entries.end()) return std::nullopt;
            return it->second;
        });
    }
    ~FakeUsers() { set_user_database({}); }
    FakeUsers(const FakeUsers&) = delete;
    FakeUsers& operator=(const FakeUsers&) = delete;
};

}  // namespace platform::testing
