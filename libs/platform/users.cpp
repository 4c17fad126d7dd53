/*
 * Looks up users and groups by id through the reentrant getpwuid_r and getgrgid_r. Both lookups
 * share one helper that retries with a larger buffer, and each copies its strings out inside the
 * callback, because the returned entry points into that buffer. The hook holds the test override,
 * which replaces the user lookup only.
 */
#include "libs/platform/users.hpp"

#include <cerrno>
#include <grp.h>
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
// Runs `lookup(buffer, size)`, a getpwuid_r or getgrgid_r call that copies out what it needs,
// with a buffer that grows while the call finds it too small.
template <class Lookup>
void with_entry_buffer(int size_hint, Lookup&& lookup) {
    const long hint = ::sysconf(size_hint);
    // sysconf gives -1 when it has no limit to report, so the first try then uses 1024 bytes.
    // ERANGE doubles the size until it reaches 1 MiB: from 1024 the last try has 1048576 bytes.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    while (lookup(buffer.data(), buffer.size()) == ERANGE && buffer.size() < (1u << 20)) buffer.resize(buffer.size() * 2);
}

}  // namespace

std::optional<UserEntry> user_by_uid(uid_t uid) {
    if (auto fake = hook().get()) return fake(uid);
    std::optional<UserEntry> user;
    with_entry_buffer(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, std::size_t size) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer, size, &found);
        // A missing user gives rc 0 with a null `found`, so both must be checked.
        if (rc == 0 && found != nullptr)
            user = UserEntry{entry.pw_name != nullptr ? entry.pw_name : "", entry.pw_dir != nullptr ? entry.pw_dir : ""};
        return rc;
    });
    return user;
}

std::optional<std::string> group_name(gid_t gid) {
    std::optional<std::string> name;
    with_entry_buffer(_SC_GETGR_R_SIZE_MAX, [&](char* buffer, std::size_t size) {
        group entry{};
        group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &entry, buffer, size, &found);
        if (rc == 0 && found != nullptr && entry.gr_name != nullptr) name = std::string(entry.gr_name);
        return rc;
    });
    return name;
}

uid_t real_uid() { return ::getuid(); }
uid_t effective_uid() { return ::geteuid(); }

void set_user_database(std::function<std::optional<UserEntry>(uid_t)> lookup) { hook().set(std::move(lookup)); }

}  // namespace platform
