/*
 * Requests a restart through release stores, so a thread that reads a flag with acquire also sees
 * what was written before it.
 */
#include "src/rendezvous_mediator.hpp"

#include "libs/zelq_common/src/log.hpp"

namespace rendezvous_mediator {

void restart_rendezvous_mediator() {
    for (auto& flag : MEDIATOR_RESTART_FLAGS) flag.store(true, std::memory_order_release);
    ZLOG_INFO(kLogTarget, "server restart");
}

}  // namespace rendezvous_mediator
