#include "libs/platform/console_user.hpp"

#include <atomic>

#include <sys/stat.h>

#include "libs/platform/paths.hpp"

namespace platform {

namespace {

class SystemConsoleUser final : public ConsoleUserSource {
public:
    std::optional<uid_t> console_uid() override {
        struct stat status {};
        // Read for every peer of a protected channel: only this path, not the whole record.
        if (::stat(path(&Paths::dev_console).c_str(), &status) != 0) return std::nullopt;
        return status.st_uid;
    }
};

std::atomic<ConsoleUserSource*> installed{nullptr};

}  // namespace

ConsoleUserSource& system_console_user() {
    static SystemConsoleUser instance;
    return instance;
}

void set_console_user_source(ConsoleUserSource* s) { installed.store(s, std::memory_order_release); }

std::optional<uid_t> console_uid() {
    ConsoleUserSource* s = installed.load(std::memory_order_acquire);
    return (s != nullptr ? *s : system_console_user()).console_uid();
}

}  // namespace platform
