#include "libs/platform/application.hpp"

#include "libs/platform/hook.hpp"

namespace platform {

namespace {

Hook<std::expected<void, std::string>()>& hook() {
    static Hook<std::expected<void, std::string>()> instance;
    return instance;
}

}  // namespace

std::expected<void, std::string> terminate_application() {
    if (auto call = hook().get()) return call();
    return {};
}

void set_terminate_application_call(std::function<std::expected<void, std::string>()> call) {
    hook().set(std::move(call));
}

}  // namespace platform
