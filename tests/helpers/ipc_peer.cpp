// A peer process of the IPC tests, built under several names.
//
//   <exe> send <socket path> <payload>
//     connects, sends the payload as one frame and prints the payload of the reply frame.
//     Exit status: 0 reply printed, 2 no connection, 3 closed without a reply, 4 other error.

#include <cstdio>
#include <string>
#include <string_view>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/client.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "send")
        return zelq_common::runtime::block_on(send_one(argv[2], argv[3]));
    std::fprintf(stderr, "usage: %s send <socket path> <payload>\n", argv[0]);
    return 64;
}
