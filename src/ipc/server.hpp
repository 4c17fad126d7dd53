#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/lib.hpp"
#include "src/ipc/auth/ipc_auth.hpp"
#include "src/ipc/connection.hpp"
#include "src/ipc/listener.hpp"

namespace ipc {

// Serves one accepted connection that passed the peer checks, until it ends.
using ConnectionHandler = std::function<Task<void>(IpcConnection connection, std::string postfix)>;

// What the connection task hands each received value to. It replies, when the value asks
// for one, on the same connection, and reports nothing back.
class MessageDispatcher {
public:
    virtual ~MessageDispatcher() = default;
    virtual Task<void> dispatch_ipc_message(IpcConnection& connection, Data data) = 0;
};

// The task of one accepted connection: receives one value after another and hands each to
// the dispatcher, strictly one at a time. On "_service" only SyncConfig passes: any other
// value is logged and ends the connection, and so does a frame that does not decode. On
// other channels undecodable frames are skipped. Ends when the receive fails.
Task<void> handle_ipc_connection(IpcConnection connection, std::string postfix, MessageDispatcher& dispatcher);

// handle_ipc_connection as the accept loop's handler; `dispatcher` outlives the server.
ConnectionHandler connection_tasks(MessageDispatcher& dispatcher);

// Knobs of the accept loop; the defaults are the service's.
struct AcceptLoopOptions {
    // Counts rejected peers of a wrong user (the warning goes out at most once per 5 s).
    zelq_common::EventRateCounter* unauthorized_log_rate = &ipc_auth::UNAUTHORIZED_LOG_RATE;
    // The clock of the accept-error counter; null means the system's.
    const platform::Clock* clock = nullptr;
    // Waits after a failed accept, so a lasting failure (no descriptors left) does not spin;
    // empty means a timer wait of `accept_backoff` on the runtime.
    std::function<Task<void>(std::chrono::milliseconds)> backoff;
    std::chrono::milliseconds accept_backoff{100};
};

// Accepts for ever: each connection of a service-scoped channel must pass the peer checks
// (a rejected one is closed without a reply); every accepted one gets a task of its own on the
// runtime, running `handler`.
Task<void> accept_ipc_connections(IpcListener listener, std::string postfix, ConnectionHandler handler,
                                  AcceptLoopOptions options = {});

// Creates the channel's listener and accepts for ever; completes only with the error of
// creating the listener.
Task<Error> run_ipc_server(std::string postfix, ConnectionHandler handler, AcceptLoopOptions options = {});

// Runs the server of channel `postfix` on a new single-threaded runtime on the calling thread,
// the connection tasks interleaved with the accept loop. Returns only when the server could
// not start, with that error. A runtime that cannot be built stops the process.
Error serve_ipc(std::string postfix, ConnectionHandler handler, AcceptLoopOptions options = {});

}  // namespace ipc
