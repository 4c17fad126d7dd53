// A peer process of the IPC tests, built under several names.
//
//   <exe> send <socket path> <payload>
//     connects, sends the payload as one frame and prints the payload of the reply frame.
//     Exit status: 0 reply printed, 2 no connection, 3 closed without a reply, 4 other error.
//
//   <exe> exchange <socket path> <file>...
//     the same on one connection for the content of each file in turn, each waiting for its
//     reply; prints the payload of the last reply. Exit status as for send.
//
//   <exe> flood <socket path> <bytes>
//     connects, announces a frame of 2^30 - 1 bytes and writes up to <bytes> bytes of its body.
//     Exit status: 3 the server closed first, 0 all bytes written, 2 no connection, 4 other error.
//
//   <exe> serve <tmp directory> <console device> <application name>
//     serves "_service" with the roots pointed at the given places, answering SyncConfig as the
//     service does. Log records go to standard output, one per line, as "LEVEL target message".
//
//   <exe> agent <tmp directory> <answer>
//     the product's per-user process as the updater asks it: serves this user's main channel
//     under the given temporary directory and answers HasNoActiveConns with <answer> (true,
//     false, none, other, silent). Prints "ready" once it listens.
//
//   <exe> --server
//     the same under the root that QV_TEST_ROOT names, as the launch agent of the update
//     tests: answers true, or false while the file "agent-busy" exists in that root.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include <sys/socket.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/bytes_codec.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/server.hpp"
#include "tests/ipc_test_support.hpp"

namespace {

constexpr std::uint64_t kWaitMs = 10'000;

zelq_common::runtime::Task<int> send_each(std::string path, std::vector<std::string> payloads) {
    auto connection = co_await ipc::connect_path_with_timeout(kWaitMs, path);
    if (!connection) {
        std::fprintf(stderr, "connect: %s\n", connection.error().text().c_str());
        co_return 2;
    }
    std::optional<zelq_common::bytes_codec::BytesMut> reply;
    for (const auto& payload : payloads) {
        // A server that rejects the peer may close before the frame is written.
        if (auto sent = co_await connection->send_frame(payload); !sent) {
            std::fprintf(stderr, "send: %s\n", sent.error().text().c_str());
            co_return sent.error().kind() == zelq_common::ErrorKind::BrokenPipe ? 3 : 4;
        }
        auto received = co_await connection->next_frame_timeout(kWaitMs);
        if (!received) {
            std::fprintf(stderr, "receive: %s\n", received.error().text().c_str());
            co_return received.error().kind() == zelq_common::ErrorKind::BrokenPipe ? 3 : 4;
        }
        reply = std::move(*received);
    }
    if (reply) std::fwrite(reply->data(), 1, reply->size(), stdout);
    co_return 0;
}

std::vector<std::string> file_contents(char** first, char** last) {
    std::vector<std::string> out;
    for (; first != last; ++first) {
        std::ifstream in(*first, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// 3 when the server is gone, 4 for another failure.
int send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EPIPE || errno == ECONNRESET ? 3 : 4;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int flood(const std::string& path, std::size_t bytes) {
    auto address = ipc::unix_address(path);
    if (!address) return 2;
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), address->get(), address->length) != 0) return 2;
    auto header = zelq_common::bytes_codec::frame_header(zelq_common::bytes_codec::kMaxPayloadLength);
    if (int failed = send_all(fd.get(), std::string_view(reinterpret_cast<const char*>(header->bytes.data()), header->size)))
        return failed;
    const std::string chunk(65536, 'x');
    for (std::size_t written = 0; written < bytes; written += chunk.size()) {
        if (int failed = send_all(fd.get(), std::string_view(chunk).substr(0, bytes - written))) return failed;
    }
    return 0;
}

class StdoutLogger final : public zelq_common::log::Logger {
public:
    bool enabled(zelq_common::log::Level level, std::string_view) const override {
        return level <= zelq_common::log::Level::Info;
    }
    void log(const zelq_common::log::Record& record) override {
        const auto level = zelq_common::log::level_name(record.level);
        std::printf("%.*s %.*s %.*s\n", static_cast<int>(level.size()), level.data(),
                    static_cast<int>(record.target.size()), record.target.data(),
                    static_cast<int>(record.message.size()), record.message.data());
        std::fflush(stdout);
    }
};

void point_tmp_at(const std::string& tmp) {
    platform::Paths paths = platform::paths();
    paths.tmp = tmp;
    platform::set_paths(paths);
}

// Serves the main channel until the process is stopped.
int serve_agent(std::function<ipc::testing::AgentAnswer()> answer) {
    ipc::testing::ServerThread server("", ipc::testing::agent_connections(std::move(answer)));
    if (!server.started()) {
        std::fprintf(stderr, "agent: %s\n", server.started().error().text().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode == "send") return zelq_common::runtime::block_on(send_each(argv[2], {argv[3]}));
    if (argc >= 4 && mode == "exchange")
        return zelq_common::runtime::block_on(send_each(argv[2], file_contents(argv + 3, argv + argc)));
    if (argc == 4 && mode == "flood") return flood(argv[2], std::stoull(argv[3]));
    if (argc == 5 && mode == "serve") {
        platform::Paths paths = platform::paths();
        paths.tmp = argv[2];
        paths.dev_console = argv[3];
        platform::set_paths(paths);
        zelq_common::config::APP_NAME->set(argv[4]);
        zelq_common::log::set_logger(std::make_shared<StdoutLogger>());
        ipc::testing::TestDispatcher dispatcher;
        const auto error = ipc::serve_ipc("_service", ipc::connection_tasks(dispatcher));
        std::fprintf(stderr, "Failed to start ipc_service: %s\n", error.text().c_str());
        return 1;
    }
    if (argc == 4 && mode == "agent") {
        const auto answer = ipc::testing::parse_agent_answer(argv[3]);
        if (!answer) return 64;
        point_tmp_at(argv[2]);
        return serve_agent([answer = *answer] { return answer; });
    }
    if (argc == 2 && mode == "--server" && std::getenv("QV_TEST_ROOT") != nullptr) {
        const std::string root = std::getenv("QV_TEST_ROOT");
        point_tmp_at(root + "/tmp");
        return serve_agent([busy = root + "/agent-busy"] {
            return std::filesystem::exists(busy) ? ipc::testing::AgentAnswer::False : ipc::testing::AgentAnswer::True;
        });
    }
    std::fprintf(stderr,
                 "usage: %s send <socket path> <payload> | exchange <socket path> <file>... | flood <socket path> <bytes> | "
                 "serve <tmp> <console> <app name> | agent <tmp> <answer> | --server\n",
                 argv[0]);
    return 64;
}
