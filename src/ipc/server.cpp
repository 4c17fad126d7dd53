#include "src/ipc/server.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/platform/free_memory.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "src/ipc/os_error.hpp"

namespace ipc {

namespace asio = boost::asio;

namespace {

constexpr auto kAcceptErrorLogInterval = std::chrono::seconds(5);

// "_service" carries configuration records, a few KiB each: a peer announcing more than this
// is cut off before its body is read, so it cannot make the service hold what it sends.
constexpr std::size_t kServiceFrameLimit = 16 * 1024 * 1024;
// What the unfinished frames of all "_service" connections may hold together, so that many
// authorised peers, each within the frame limit, cannot make the service hold their sum.
constexpr std::size_t kServiceFrameBudget = 64 * 1024 * 1024;

FrameBudget& service_frame_budget() {
    static FrameBudget budget(kServiceFrameBudget);
    return budget;
}

// A connection that cannot be taken in, for a failed accept or for no descriptor left to check
// its peer with: logged rate-limited, then a pause, so a lasting shortage does not spin.
Task<void> not_taken(int error, zelq_common::EventRateCounter& errors, const AcceptLoopOptions& options) {
    if (const auto tick = errors.tick(); tick.report)
        ZLOG_ERROR(kLogTarget, "Couldn't get client: {}{}", os_error_detail(error), zelq_common::rate_suffix(tick.count));
    if (options.backoff) {
        co_await options.backoff(options.accept_backoff);
    } else {
        co_await zelq_common::sleep(std::chrono::duration<float>(options.accept_backoff).count());
    }
}

}  // namespace

Task<void> handle_ipc_connection(IpcConnection connection, std::string postfix, MessageDispatcher& dispatcher) {
    const bool protected_channel = postfix == "_service";
    if (protected_channel) {
        connection.set_max_frame_length(kServiceFrameLimit);
        connection.set_frame_budget(&service_frame_budget());
    }
    for (;;) {
        const auto large_frames = connection.large_frames();
        auto received = co_await connection.next();
        if (!received) {
            if (protected_channel && received.error().kind() == zelq_common::ErrorKind::InvalidData) {
                ZLOG_WARN(kLogTarget, "Rejected oversized frame on protected _service IPC channel: postfix={}, err={}",
                          postfix, received.error().text());
            } else {
                ZLOG_TRACE(kLogTarget, "ipc '{}' connection closed: {}", postfix, received.error().text());
            }
            co_return;
        }
        if (!*received) {
            if (protected_channel) co_return;
            continue;
        }
        Data data = std::move(**received);
        if (protected_channel && !std::holds_alternative<data::SyncConfig>(data)) {
            if (zelq_common::log::enabled(zelq_common::log::Level::Warn, kLogTarget)) {
                ZLOG_WARN(kLogTarget,
                          "Rejected non-sync data on protected _service IPC channel: postfix={}, "
                          "data_kind=Discriminant({}), peer_uid={}",
                          postfix, data.index(), ipc_auth::optional_text(ipc_auth::peer_uid(connection.native_handle())));
            }
            co_return;
        }
        const auto* sync = std::get_if<data::SyncConfig>(&data);
        const bool stores_records = sync != nullptr && sync->value != nullptr;
        co_await dispatcher.dispatch_ipc_message(connection, std::move(data));
        // Decoding, storing and encoding a large record set, and replacing one, leaves the
        // allocator holding what nothing uses any more: it goes back to the system.
        if (stores_records || connection.large_frames() != large_frames) platform::release_free_memory();
    }
}

ConnectionHandler connection_tasks(MessageDispatcher& dispatcher) {
    return [&dispatcher](IpcConnection connection, std::string postfix) {
        return handle_ipc_connection(std::move(connection), std::move(postfix), dispatcher);
    };
}

Task<void> accept_ipc_connections(IpcListener listener, std::string postfix, ConnectionHandler handler,
                                  AcceptLoopOptions options) {
    auto executor = co_await asio::this_coro::executor;
    zelq_common::EventRateCounter accept_errors(kAcceptErrorLogInterval, options.clock);
    const bool checked = is_service_scoped_postfix(postfix);
    // Resolved once: the peers of this server are all compared with the executable it started as.
    const auto own_executable = checked ? ipc_auth::own_executable_path() : Result<std::string>{};
    ipc_auth::PeerPins pins;
    for (;;) {
        auto accepted = co_await listener.accept();
        int failure = accepted ? 0 : accepted.error();
        if (accepted) {
            IpcConnection connection(std::move(*accepted), executor);
            // Pinned at accept, so the checks are about the process that connected.
            auto peer = checked ? pins.pin(connection.native_handle()) : ipc_auth::PeerProcess{};
            const auto verdict = checked ? ipc_auth::authorize_peer(peer, postfix, own_executable,
                                                                    *options.unauthorized_log_rate)
                                         : std::expected<bool, int>(true);
            if (verdict && *verdict) {
                asio::co_spawn(executor, handler(std::move(connection), postfix), asio::detached);
                pins.keep(peer);
            }
            // A rejected connection, or one that could not be checked, closes here, before the pause.
            if (!verdict) failure = verdict.error();
        }
        if (failure != 0) co_await not_taken(failure, accept_errors, options);
    }
}

Task<Error> run_ipc_server(std::string postfix, ConnectionHandler handler, AcceptLoopOptions options) {
    auto listener = co_await create_ipc_listener(postfix);
    if (!listener) co_return std::move(listener.error());
    co_await accept_ipc_connections(std::move(*listener), std::move(postfix), std::move(handler), std::move(options));
    co_return Error::other("ipc server stopped");
}

Error serve_ipc(std::string postfix, ConnectionHandler handler, AcceptLoopOptions options) {
    std::optional<zelq_common::runtime::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        ZLOG_ERROR(kLogTarget, "Failed building the Runtime: {}", e.what());
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }
    std::optional<Error> ended;
    runtime->block_on([](std::string postfix, ConnectionHandler handler, AcceptLoopOptions options,
                         std::optional<Error>& out) -> Task<void> {
        out.emplace(co_await run_ipc_server(std::move(postfix), std::move(handler), std::move(options)));
    }(std::move(postfix), std::move(handler), std::move(options), ended));
    return std::move(*ended);
}

}  // namespace ipc
