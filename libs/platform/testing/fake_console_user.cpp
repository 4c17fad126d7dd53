/*
 * Holds an optional uid in one atomic integer, so a test can change it while other threads read it
 * without a lock.
 */
#include "libs/platform/testing/fake_console_user.hpp"

namespace platform::testing {

namespace {
// The wider type keeps a 32-bit uid of 4294967295 apart from -1.
long long encode(std::optional<uid_t> uid) { return uid ? static_cast<long long>(*uid) : -1; }
}  // namespace

FakeConsoleUser::FakeConsoleUser(std::optional<uid_t> uid) : uid_(encode(uid)) { set_console_user_source(this); }

FakeConsoleUser::~FakeConsoleUser() { set_console_user_source(nullptr); }

void FakeConsoleUser::set(std::optional<uid_t> uid) { uid_.store(encode(uid)); }

std::optional<uid_t> FakeConsoleUser::console_uid() {
    const long long uid = uid_.load();
    if (uid < 0) return std::nullopt;
    return static_cast<uid_t>(uid);
}

}  // namespace platform::testing
