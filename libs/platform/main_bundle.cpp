#include "libs/platform/main_bundle.hpp"

#include "libs/platform/hook.hpp"

namespace platform {

namespace {
Hook<std::optional<std::string>()>& hook() {
    static Hook<std::optional<std::string>()> instance;
    return instance;
}
}  // namespace

std::optional<std::string> main_bundle_identifier() {
    if (auto fake = hook().get()) return fake();
    // A Linux process is never started from an application bundle.
    return std::nullopt;
}

void set_main_bundle_query(std::function<std::optional<std::string>()> query) { hook().set(std::move(query)); }

}  // namespace platform
