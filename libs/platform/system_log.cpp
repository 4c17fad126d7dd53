/*
 * Sends a line to the writer held in a process-wide hook, or to syslog at notice level when the
 * hook has none.
 */
#include "libs/platform/system_log.hpp"

#include <string>

#include <syslog.h>

#include "libs/platform/hook.hpp"

namespace platform {

namespace {

Hook<void(std::string_view)>& hook() {
    static Hook<void(std::string_view)> instance;
    return instance;
}

}  // namespace

void system_log(std::string_view text) {
    if (auto writer = hook().get()) {
        writer(text);
        return;
    }
    // syslog's %s needs a terminating NUL, which a string_view may lack, hence the copy.
    const std::string line(text);
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

void set_system_log_writer(std::function<void(std::string_view)> writer) { hook().set(std::move(writer)); }

}  // namespace platform
