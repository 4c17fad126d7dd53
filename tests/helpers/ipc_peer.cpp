// A peer process of the IPC tests, built under several names.
//
//   <exe> send <socket path> <payload>
//     connects, sends the payload as one frame and prints the payload of the reply frame.
//     Exit status: 0 reply printed, 2 no connection, 3 closed without a reply, 4 other error.
//
//   <exe> serve <tmp directory> <console device> <application name>
//     serves "_service" with the roots pointed at the given places, and prints "ready" once
//     it listens. Every accepted connection gets its frames echoed.

#include <cstdio>
#include <string>
#include <string_view>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/listener.hpp"
#include "src/ipc/server.hpp"

namespace {

constexpr std::uint64_t kWaitMs = 10'000;

zelq_common::runtime::Task<int> send_one(std::string path, std::string payload) {
    auto connection = co_await ipc::connect_path_with_timeout(kWaitMs, path);
    if (!connection) {
        std::fprintf(stderr, "connect: %s\n", connection.error().text().c_str());
        co_return 2;
    }
    // A server that rejects the peer may close before the frame is written.
    if (auto sent = co_await connection->send_frame(payload); !sent) {
        std::fprintf(stderr, "send: %s\n", sent.error().text().c_str());
        co_return sent.error().kind() == zelq_common::ErrorKind::BrokenPipe ? 3 : 4;
    }
    auto reply = co_await connection->next_frame_timeout(kWaitMs);
    if (!reply) {
        std::fprintf(stderr, "receive: %s\n", reply.error().text().c_str());
        co_return reply.error().kind() == zelq_common::ErrorKind::BrokenPipe ? 3 : 4;
    }
    std::fwrite(reply->data(), 1, reply->size(), stdout);
    co_return 0;
}

zelq_common::runtime::Task<void> echo_frames(ipc::IpcConnection connection, std::string) {
    for (;;) {
        auto frame = co_await connection.next_frame();
        if (!frame || !co_await connection.send_frame(frame->span())) co_return;
    }
}

zelq_common::runtime::Task<int> serve() {
    auto listener = co_await ipc::create_ipc_listener("_service");
    if (!listener) {
        std::fprintf(stderr, "listen: %s\n", listener.error().text().c_str());
        co_return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    co_await ipc::accept_ipc_connections(std::move(*listener), "_service", echo_frames);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode == "send") return zelq_common::runtime::block_on(send_one(argv[2], argv[3]));
    if (argc == 5 && mode == "serve") {
        platform::Paths paths = platform::paths();
        paths.tmp = argv[2];
        paths.dev_console = argv[3];
        platform::set_paths(paths);
        zelq_common::config::APP_NAME->set(argv[4]);
        return zelq_common::runtime::block_on(serve());
    }
    std::fprintf(stderr, "usage: %s send <socket path> <payload> | serve <tmp> <console> <app name>\n", argv[0]);
    return 64;
}
