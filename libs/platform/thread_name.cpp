#include "libs/platform/thread_name.hpp"

#include <pthread.h>

namespace platform {

namespace {
// Linux allows 15 bytes plus the terminating NUL.
constexpr std::size_t kNameLimit = 15;
}  // namespace

bool set_current_thread_name(const std::string& name) {
    return ::pthread_setname_np(::pthread_self(), name.substr(0, kNameLimit).c_str()) == 0;
}

std::string current_thread_name() {
    char buffer[kNameLimit + 1] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace platform
