#include "libs/platform/users.hpp"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "libs/platform/hook.hpp"

namespace platform {

namespace {
Hook<std::optional<UserEntry>(uid_t)>& hook() {
    static Hook<std::optional<UserEntry>(uid_t)> instance;
    return instance;
}
}  // namespace

std::optional<UserEntry> user_by_uid(uid_t uid) {
    if (auto fake = hook().get()) return fake(uid);
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return UserEntry{entry.pw_name != nullptr ? entry.pw_name : "", entry.pw_dir != nullptr ? entry.pw_dir : ""};
    }
}

uid_t real_uid() { return ::getuid(); }
uid_t effective_uid() { return ::geteuid(); }

void set_user_database(std::function<std::optional<UserEntry>(uid_t)> lookup) { hook().set(std::move(lookup)); }

}  // namespace platform
