#pragma once

#include <optional>

#include <sys/types.h>

namespace platform {

// The user at the machine's console: the owner of the console device (paths().dev_console),
// read afresh at each call; none when its status cannot be read.
std::optional<uid_t> console_uid();

// The answer behind console_uid(); tests install a fake
// (libs/platform/testing/fake_console_user.hpp).
class ConsoleUserSource {
public:
    virtual ~ConsoleUserSource() = default;
    virtual std::optional<uid_t> console_uid() = 0;
};

ConsoleUserSource& system_console_user();

// Routes the query to `source`; nullptr restores the system's.
void set_console_user_source(ConsoleUserSource* source);

}  // namespace platform
