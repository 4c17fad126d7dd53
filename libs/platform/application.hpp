#pragma once

#include <expected>
#include <functional>
#include <string>

namespace platform {

// Sends the shared application object its terminate message. Linux has no application
// runtime, so there is nothing to ask and it succeeds at once. The error says why the
// message could not be sent (the runtime's exception text, or its class missing).
std::expected<void, std::string> terminate_application();

// Replaces the call for tests; an empty function restores the system's.
void set_terminate_application_call(std::function<std::expected<void, std::string>()> call);

}  // namespace platform
