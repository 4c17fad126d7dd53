#pragma once

// Shared set-up of the IPC tests: a temporary root per test, a server on its own thread,
// forked peers and the helper programs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/post.hpp>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/connection.hpp"
#include "src/ipc/listener.hpp"
#include "src/ipc/server.hpp"

namespace ipc::testing {

inline constexpr uid_t kNobody = 65534;

// A fresh root for one test: paths().tmp and the console device lie inside it and the
// application name is one no other test uses. Everything is restored and removed after.
class IpcTestRoot {
public:
    explicit IpcTestRoot(std::optional<std::string> app_name = std::nullopt);
    ~IpcTestRoot();
    IpcTestRoot(const IpcTestRoot&) = delete;
    IpcTestRoot& operator=(const IpcTestRoot&) = delete;

    const std::string& root() const { return dir_.path(); }
    std::string tmp() const { return dir_.join("tmp"); }
    std::string console() const { return dir_.join("console"); }
    const std::string& app_name() const { return app_name_; }

    // The console device is a file owned by `uid`; remove_console() makes it unreadable.
    void set_console_owner(uid_t uid) const;
    void remove_console() const;

private:
    platform::testing::TempDir dir_;
    platform::Paths saved_paths_;
    std::string saved_app_name_;
    std::string app_name_;
};

// A connection on a runtime of the calling thread, and the raw, blocking far end of its
// socket.
class SocketPair {
public:
    SocketPair();

    template <class T>
    T run(Task<T> task) {
        return runtime.block_on(std::move(task));
    }

    void write(std::string_view bytes) const;
    std::string read_exact(std::size_t size) const;
    // One frame's payload as the far end reads it.
    std::string read_frame() const;
    void close_peer() { peer.reset(); }

    zelq_common::runtime::Runtime runtime;
    std::optional<IpcConnection> connection;
    platform::UniqueFd peer;
};

// Reads frames and sends each back, until the connection ends.
Task<void> echo_frames(IpcConnection connection, std::string postfix);

// Stands in for the dispatcher: records the index of every value it gets and answers
// SyncConfig as the service does (the stored pair for an empty one; an empty one after
// storing a pushed pair). Everything else gets no reply.
class TestDispatcher final : public MessageDispatcher {
public:
    Task<void> dispatch_ipc_message(IpcConnection& connection, Data data) override;
    std::vector<std::size_t> received() const;
    ConfigPair stored() const;

private:
    mutable std::mutex lock_;
    std::vector<std::size_t> received_;
    ConfigPair stored_;
};

// A configuration pair with recognisable content.
ConfigPair sample_config_pair();

// The two connected ends of a non-blocking Unix stream socket pair.
std::pair<UnixSocket, UnixSocket> unix_socket_pair(const boost::asio::any_io_executor& executor);

// A server for one channel on a thread of its own: creates the listener, then accepts.
class ServerThread {
public:
    ServerThread(std::string postfix, ConnectionHandler handler, AcceptLoopOptions options = {});
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // The outcome of creating the listener.
    const Result<void>& started() const { return started_; }

private:
    std::thread thread_;
    std::atomic<boost::asio::io_context*> context_{nullptr};
    Result<void> started_;
};

// How a stand-in per-user process answers HasNoActiveConns.
enum class AgentAnswer { True, False, NoContent, OtherVariant, Silent };

// "true", "false", "none", "other", "silent".
std::optional<AgentAnswer> parse_agent_answer(std::string_view text);

// The user's main channel as the product's per-user process serves it to the updater: each
// HasNoActiveConns is counted in `questions` and answered as `answer` says at that moment
// (Silent: never, the connection stays open until the asker goes).
ConnectionHandler agent_connections(std::function<AgentAnswer()> answer,
                                    std::shared_ptr<std::atomic<int>> questions = std::make_shared<std::atomic<int>>());

// What a peer process saw: 0 a reply came, 2 no connection, 3 closed without a reply,
// 4 another failure.
struct PeerOutcome {
    int status = -1;
    std::string reply;
};

// A peer forked from the test, optionally running as user `as_uid`: connects to `path`,
// sends `payload` as one frame and waits for one frame back.
PeerOutcome forked_peer(const std::string& path, std::string_view payload, std::optional<uid_t> as_uid = std::nullopt);

// Runs a program to its end; its exit status and standard output.
struct ProgramOutcome {
    int exit_status = -1;
    std::string out;
};
ProgramOutcome run_program(const std::vector<std::string>& argv, std::optional<uid_t> as_uid = std::nullopt);

// A program running beside the test until the object goes (then it is killed and reaped).
class BackgroundProgram {
public:
    explicit BackgroundProgram(const std::vector<std::string>& argv, std::optional<uid_t> as_uid = std::nullopt);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // The next line of its standard output without the line feed; none at its end.
    std::optional<std::string> read_line();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A helper program of the IPC tests ("service", "Quorvane", "QUORVANE", "Quorvanex").
std::string helper_path(std::string_view name);

// All helper programs placed side by side in `dir` (created, mode 0755), where a peer running
// as another user can start them even when the build lies in a private directory. Gives `dir`.
std::string reachable_helpers(const std::string& dir);

// Runs a helper program (or a copy or link of one) as a peer: see tests/helpers/ipc_peer.cpp.
PeerOutcome helper_peer(const std::string& program, const std::string& socket_path, std::string_view payload,
                        std::optional<uid_t> as_uid = std::nullopt);

// Every entry under `dir` with its kind, mode, owner, link count and content: equal snapshots
// show that nothing there changed.
std::map<std::string, std::string> tree_snapshot(const std::string& dir);

// One frame's bytes: the codec's header and the payload.
std::string frame_bytes(std::string_view payload);

// The resident memory of a process, in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid);

}  // namespace ipc::testing
