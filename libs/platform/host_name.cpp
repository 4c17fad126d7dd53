/*
 * Reports the machine's name from gethostname, or from the override while one is set.
 */
#include "libs/platform/host_name.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "libs/platform/hook.hpp"

namespace platform {

namespace {
Hook<std::expected<std::string, std::string>()>& hook() {
    static Hook<std::expected<std::string, std::string>()> instance;
    return instance;
}
}  // namespace

std::expected<std::string, std::string> host_name() {
    // The hook returns a copy, so the override runs without the hook's lock held.
    if (auto fake = hook().get()) return fake();
    // The last byte is never offered to gethostname and stays zero.
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::string(buffer, ::strnlen(buffer, sizeof buffer - 1));
}

void set_host_name_query(std::function<std::expected<std::string, std::string>()> query) {
    hook().set(std::move(query));
}

}  // namespace platform
