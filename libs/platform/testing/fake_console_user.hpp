#pragma once

#include <atomic>
#include <optional>

#include "libs/platform/console_user.hpp"

namespace platform::testing {

// A console user of the test's choosing (none: the console's status cannot be read).
// Installed while it lives; one at a time.
class FakeConsoleUser final : public ConsoleUserSource {
public:
    explicit FakeConsoleUser(std::optional<uid_t> uid);
    ~FakeConsoleUser() override;
    FakeConsoleUser(const FakeConsoleUser&) = delete;
    FakeConsoleUser& operator=(const FakeConsoleUser&) = delete;

    void set(std::optional<uid_t> uid);
    std::optional<uid_t> console_uid() override;

private:
    // -1 stands for none.
    std::atomic<long long> uid_;
};

}  // namespace platform::testing
