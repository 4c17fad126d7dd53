/*
 * Builds the surroundings of an IPC test and plays both sides of a connection. An IpcTestRoot
 * swaps the process-wide paths and application name, so it has to exist before a server or client
 * works out a socket path, and two of them must not overlap out of order. Servers run on a
 * ServerThread with a handler such as echo_frames or agent_connections, while peers are either the
 * raw end of a SocketPair or separate processes. Those processes report through a pipe that is
 * read to its end before the child is reaped.
 */
#include "tests/ipc_test_support.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/zelq_common/src/config.hpp"

extern char** environ;

namespace ipc::testing {

namespace {

// The process id keeps test binaries running side by side apart, and the counter keeps the roots
// within one process apart: process 812 gives QvIpcTest812x0, then QvIpcTest812x1.
std::string next_app_name() {
    static std::atomic<int> counter{0};
    return fmt::format("QvIpcTest{}x{}", ::getpid(), counter++);
}

}  // namespace

// The old paths and name are saved in the initialiser list, before the body replaces them.
// value_or evaluates its argument even when a name was given, so the counter advances in that case
// too.
IpcTestRoot::IpcTestRoot(std::optional<std::string> app_name)
    : saved_paths_(platform::paths()),
      saved_app_name_(zelq_common::config::APP_NAME->get()),
      app_name_(app_name.value_or(next_app_name())) {
    // Peers running as another user must be able to reach the sockets inside.
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directory(tmp());
    ::chmod(tmp().c_str(), 0755);
    set_console_owner(0);
    // Starts from a copy, so paths other than tmp and the console keep their real values. The
    // steps above that may throw run before the globals change, because the destructor does not
    // run for a constructor that failed.
    platform::Paths paths = saved_paths_;
    paths.tmp = tmp();
    paths.dev_console = console();
    platform::set_paths(paths);
    zelq_common::config::APP_NAME->set(app_name_);
}

// The body runs before the members are destroyed, so the globals stop pointing into the directory
// before dir_ goes.
IpcTestRoot::~IpcTestRoot() {
    platform::set_paths(saved_paths_);
    zelq_common::config::APP_NAME->set(saved_app_name_);
}

// Opening the stream creates the file or empties it, so this also brings back a console that
// remove_console() took away. The temporary stream closes at the end of the statement, before the
// owner changes.
void IpcTestRoot::set_console_owner(uid_t uid) const {
    std::ofstream(console()).put('\n');
    // A group of -1 leaves the group as it is. Giving the file to another user needs root.
    if (::chown(console().c_str(), uid, static_cast<gid_t>(-1)) != 0) throw std::runtime_error("chown console");
}

void IpcTestRoot::remove_console() const { ::unlink(console().c_str()); }

std::pair<UnixSocket, UnixSocket> unix_socket_pair(const boost::asio::any_io_executor& executor) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        throw std::runtime_error("socketpair");
    UnixSocket first(executor), second(executor);
    // From assign on, the socket object owns the descriptor and closes it.
    first.assign(boost::asio::local::stream_protocol(), ends[0]);
    second.assign(boost::asio::local::stream_protocol(), ends[1]);
    return {std::move(first), std::move(second)};
}

// Just one end is made non-blocking, since the flag belongs to each end separately: the connection
// needs it for its runtime, while the test's own end may simply block. The runtime is declared
// before the connection, so the connection is destroyed first.
SocketPair::SocketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // As the listener and the client make theirs: from the descriptor, registered at the first wait.
    connection.emplace(platform::UniqueFd(ends[0]), runtime.executor());
    peer.reset(ends[1]);
}

// A stream socket may take part of the bytes, so the loop goes on with the rest. The call blocks
// once the socket is full, so a payload larger than its buffer needs the other end to be read at
// the same time.
void SocketPair::write(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(peer.get(), bytes.data(), bytes.size());
        if (n <= 0) throw std::runtime_error("write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Blocks until the full size has arrived. An end of stream before that throws just like an error,
// and a size of 0 returns at once without touching the socket.
std::string SocketPair::read_exact(std::size_t size) const {
    std::string out(size, '\0');
    std::size_t at = 0;
    while (at < size) {
        const ssize_t n = ::read(peer.get(), out.data() + at, size - at);
        if (n <= 0) throw std::runtime_error("read");
        at += static_cast<std::size_t>(n);
    }
    return out;
}

// The low two bits of the first byte hold the header size less one, and the remaining bits,
// little-endian, hold the payload length. For the bytes 0x91 0x01, 0x91 & 3 is 1, so the header
// has two bytes; the value is 0x0191 = 401, and 401 >> 2 gives a payload of 100 bytes.
std::string SocketPair::read_frame() const {
    std::string header = read_exact(1);
    const std::size_t header_size = (static_cast<unsigned char>(header[0]) & 3u) + 1;
    header += read_exact(header_size - 1);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header_size; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    return read_exact(value >> 2);
}

// The coroutine takes the connection by value, so returning after a failed receive or send also
// ends the connection. The unnamed string gives it the same parameters as the other connection
// handlers.
Task<void> echo_frames(IpcConnection connection, std::string) {
    for (;;) {
        auto frame = co_await connection.next_frame();
        if (!frame) co_return;
        if (!co_await connection.send_frame(frame->span())) co_return;
    }
}

Task<void> TestDispatcher::dispatch_ipc_message(IpcConnection& connection, Data data) {
    // The reply is built under the lock but sent after it is released: a coroutine that suspended
    // while holding the mutex would block received() and stored() for as long as the peer is slow.
    std::optional<Data> reply;
    {
        std::lock_guard guard(lock_);
        received_.push_back(data.index());
        if (auto* sync = std::get_if<data::SyncConfig>(&data)) {
            if (sync->value) {
                // Copies the pair, so a later request without a value gets the last pair pushed,
                // or a default one if none was.
                stored_ = *sync->value;
                reply.emplace(data::SyncConfig{});
            } else {
                reply.emplace(data::SyncConfig{std::make_unique<ConfigPair>(stored_)});
            }
        }
    }
    // A failed send is ignored here; the dispatcher leaves noticing a dead connection to its
    // caller.
    if (reply) (void)co_await connection.send(*reply);
}

// Returns a copy made under the lock, so a test can look while another thread is still
// dispatching.
std::vector<std::size_t> TestDispatcher::received() const {
    std::lock_guard guard(lock_);
    return received_;
}

ConfigPair TestDispatcher::stored() const {
    std::lock_guard guard(lock_);
    return stored_;
}

ConfigPair sample_config_pair() {
    ConfigPair pair;
    pair.first.id = "123456789";
    pair.first.salt = "pepper";
    pair.second.rendezvous_server = "rs.example.test:21116";
    pair.second.options["allow-websocket"] = "Y";
    return pair;
}

// The match is exact, including case: "True" or an empty text gives no value rather than a
// default.
std::optional<AgentAnswer> parse_agent_answer(std::string_view text) {
    static constexpr std::pair<std::string_view, AgentAnswer> kAnswers[] = {
        {"true", AgentAnswer::True},          {"false", AgentAnswer::False},   {"none", AgentAnswer::NoContent},
        {"other", AgentAnswer::OtherVariant}, {"silent", AgentAnswer::Silent},
    };
    for (const auto& [name, answer] : kAnswers)
        if (name == text) return answer;
    return std::nullopt;
}

// The captures live in the returned function object, not in the coroutine frame, so that object
// must outlive the coroutines it starts. The counter is shared between all connections and with
// the caller.
ConnectionHandler agent_connections(std::function<AgentAnswer()> answer, std::shared_ptr<std::atomic<int>> questions) {
    return [answer = std::move(answer), questions](IpcConnection connection, std::string) -> Task<void> {
        for (;;) {
            auto received = co_await connection.next();
            // There are two levels to tell apart: a failed receive ends the handler, while a
            // receive without a value, or with another kind of message, is skipped unanswered.
            if (!received) co_return;
            if (!*received || !std::holds_alternative<data::HasNoActiveConns>(**received)) continue;
            // Counted before answer() is called, so a callback that looks at the counter sees the
            // current question included.
            ++*questions;
            std::optional<Data> reply;
            switch (answer()) {
                case AgentAnswer::True: reply.emplace(data::HasNoActiveConns{true}); break;
                case AgentAnswer::False: reply.emplace(data::HasNoActiveConns{false}); break;
                case AgentAnswer::NoContent: reply.emplace(data::HasNoActiveConns{}); break;
                case AgentAnswer::OtherVariant: reply.emplace(data::SyncConfig{}); break;
                case AgentAnswer::Silent: break;
            }
            // For Silent the reply stays empty and the loop goes back to receiving, which keeps
            // the connection open.
            if (reply && !co_await connection.send(*reply)) co_return;
        }
    };
}

// The constructor blocks until the listener exists or has failed, so a test may connect as soon as
// it returns. The runtime is created on the new thread and lives and dies there.
ServerThread::ServerThread(std::string postfix, ConnectionHandler handler, AcceptLoopOptions options) {
    std::promise<Result<void>> created;
    auto outcome = created.get_future();
    thread_ = std::thread([this, postfix = std::move(postfix), handler = std::move(handler),
                           options = std::move(options), created = std::move(created)]() mutable {
        zelq_common::runtime::Runtime runtime;
        std::optional<Result<IpcListener>> listener;
        // The values go in as parameters because a coroutine copies those into its frame, while
        // captures would stay behind in the lambda object. The postfix is copied, as it is needed
        // again for the accept loop.
        runtime.block_on([](std::string postfix, std::optional<Result<IpcListener>>& out) -> Task<void> {
            out.emplace(co_await create_ipc_listener(std::move(postfix)));
        }(postfix, listener));
        if (!*listener) {
            // On this path context_ stays null, which tells the destructor that there is nothing
            // to stop and the thread just has to be joined.
            created.set_value(zelq_common::fail(listener->error()));
            return;
        }
        runtime.spawn(accept_ipc_connections(std::move(**listener), postfix, handler, options));
        // Stored before the promise is fulfilled, so the pointer is already set when the
        // constructor returns and the destructor may run.
        context_.store(&runtime.context());
        created.set_value({});
        // An io_context that has stopped or run out of work returns from run() at once until it is
        // restarted.
        runtime.context().restart();
        runtime.context().run();
    });
    started_ = outcome.get();
}

ServerThread::~ServerThread() {
    // The stop is posted rather than called directly: the constructor may return before the thread
    // reaches restart(), which would cancel a direct stop and leave join() waiting. A posted
    // handler stays queued until run() reaches it.
    if (auto* context = context_.load()) boost::asio::post(*context, [context] { context->stop(); });
    thread_.join();
}

std::map<std::string, std::string> tree_snapshot(const std::string& dir) {
    std::map<std::string, std::string> seen;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string path = entry.path().string();
        struct stat s {};
        // lstat describes a symbolic link itself, not its target, so replacing a file by a link to
        // an equal one shows up.
        if (::lstat(path.c_str(), &s) != 0) throw std::runtime_error("lstat " + path);
        std::string content;
        if (S_ISREG(s.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), {});
        }
        // The octal mode includes the file type: a regular file of root holding "abc" gives
        // "100644 0 1 abc". Content stays empty for entries that are not regular files.
        seen[path] = fmt::format("{:o} {} {} {}", s.st_mode, s.st_uid, s.st_nlink, content);
    }
    return seen;
}

// stol skips the blanks after the six characters of "VmRSS:" and stops at the unit, so "VmRSS:
// 1234 kB" gives 1234. A process that is gone has no file to read and ends at -1.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

std::string frame_bytes(std::string_view payload) {
    auto header = zelq_common::bytes_codec::frame_header(payload.size());
    if (!header) throw std::runtime_error("frame too long");
    std::string out(reinterpret_cast<const char*>(header->bytes.data()), header->size);
    out += payload;
    return out;
}

namespace {

// Everything below runs in a forked child of a process with other threads: system calls and
// stack buffers only.
bool write_all(int fd, const char* data, std::size_t size, bool socket = false) {
    while (size > 0) {
        const ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// 1: got `size` bytes, 0: end of stream first, -1: error or no data for 10 s.
int read_exact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        pollfd waiting{fd, POLLIN, 0};
        // The 10 seconds apply to each wait and not to the whole read, so data that trickles in
        // may take longer in total.
        if (::poll(&waiting, 1, 10'000) <= 0) return -1;
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 1;
}

// The status byte goes first and the reply follows it without a length, since the closing pipe
// marks its end. _exit skips the exit handlers and stream buffers inherited from the test process,
// which would otherwise run or be flushed twice.
[[noreturn]] void report_and_exit(int report, char status, const char* reply, std::size_t size) {
    write_all(report, &status, 1);
    write_all(report, reply, size);
    ::_exit(0);
}

[[noreturn]] void run_peer_child(const sockaddr_un& address, const std::string& frame, std::optional<uid_t> as_uid,
                                 int report) {
    auto finish = [report](char status, const char* reply, std::size_t size) {
        report_and_exit(report, status, reply, size);
    };
    // The order matters: once setuid has given up root, the groups can no longer be changed. The
    // user number also serves as the group number.
    if (as_uid && (::setgroups(0, nullptr) != 0 || ::setgid(*as_uid) != 0 || ::setuid(*as_uid) != 0))
        finish(4, nullptr, 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) finish(2, nullptr, 0);
    // A server that rejects the peer may close before the frame is written.
    if (!write_all(fd, frame.data(), frame.size(), true)) finish(errno == EPIPE || errno == ECONNRESET ? 3 : 4, nullptr, 0);

    unsigned char header[4] = {};
    int got = read_exact(fd, reinterpret_cast<char*>(header), 1);
    // Closing a Unix socket that still holds unread data gives its peer ECONNRESET instead of a
    // plain end, so both count as closed without a reply.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) finish(3, nullptr, 0);
    const std::size_t header_size = (header[0] & 3u) + 1;
    if (got < 0 || read_exact(fd, reinterpret_cast<char*>(header) + 1, header_size - 1) != 1) finish(4, nullptr, 0);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header_size; ++i) value |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    // Static, because memory must not be allocated after the fork and 64 KiB would weigh on the
    // stack. A longer reply counts as a failure; an empty one is still a reply, with status 0.
    static char reply[1 << 16];
    const std::size_t length = value >> 2;
    if (length > sizeof reply || read_exact(fd, reply, length) != 1) finish(4, nullptr, 0);
    report_and_exit(report, 0, reply, length);
}

// An error ends the loop like an end of stream, so the caller gets whatever had arrived. The end
// comes when the last copy of the write end is closed.
std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

PeerOutcome forked_peer(const std::string& path, std::string_view payload, std::optional<uid_t> as_uid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and at least one byte of sun_path stays unused, so the path always
    // ends in a NUL.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.data(), path.size());
    // Built before the fork because it allocates, and another thread may hold the allocator's lock
    // at the moment of the fork.
    const std::string frame = frame_bytes(payload);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        ::close(report[0]);
        run_peer_child(address, frame, as_uid, report[1]);
    }
    ::close(report[1]);
    // Read before waiting: a status byte plus a 65536-byte reply can exceed what the pipe holds,
    // and a child blocked on writing would never exit. The parent's write end has to be closed by
    // now, or the end would not come.
    const std::string seen = read_to_end(report[0]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Nothing at all means the child died before reporting, which shows as the default status of
    // -1.
    if (seen.empty()) return {};
    return {static_cast<unsigned char>(seen[0]), seen.substr(1)};
}

namespace {

// fork and exec with standard output into a pipe; the child switches user first when asked.
// Between fork and exec only system calls run, on arrays built before the fork.
pid_t start_program(const std::vector<std::string>& argv, std::optional<uid_t> as_uid, int& out_read) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The pointers refer to the caller's strings, which have to stay unchanged until the fork.
    // execve searches no PATH, so the first argument must be the program's path.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        // dup2 makes a copy without the close-on-exec flag, so standard output survives the exec
        // while both original pipe ends close. Exit status 126 means the preparation failed, 127
        // that the exec did.
        if (::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(126);
        if (as_uid && (::setgroups(0, nullptr) != 0 || ::setgid(*as_uid) != 0 || ::setuid(*as_uid) != 0)) ::_exit(126);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    ::close(out[1]);
    out_read = out[0];
    return child;
}

// A child killed by a signal has no exit status and gives -1.
int wait_for(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramOutcome run_program(const std::vector<std::string>& argv, std::optional<uid_t> as_uid) {
    int out = -1;
    const pid_t child = start_program(argv, as_uid, out);
    ProgramOutcome outcome;
    // The output is drained before the wait, or a program that fills the pipe would block and
    // never exit.
    outcome.out = read_to_end(out);
    ::close(out);
    outcome.exit_status = wait_for(child);
    return outcome;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, std::optional<uid_t> as_uid) {
    pid_ = start_program(argv, as_uid, out_);
}

BackgroundProgram::~BackgroundProgram() {
    ::kill(pid_, SIGKILL);
    // Reaping after the kill leaves no zombie. Until this point the process id cannot be given to
    // another process, so the kill reaches the right one.
    wait_for(pid_);
    ::close(out_);
}

// Bytes past the first line feed wait in pending_ for the next call: reading "ab\ncd" returns "ab"
// and keeps "cd". No value also comes back after 10 seconds without data, and a last line lacking
// its line feed is not returned.
std::optional<std::string> BackgroundProgram::read_line() {
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        pollfd waiting{out_, POLLIN, 0};
        if (::poll(&waiting, 1, 10'000) <= 0) return std::nullopt;
        char buffer[256];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string helper_path(std::string_view name) { return fmt::format("{}/{}", QV_IPC_HELPER_DIR, name); }

std::string reachable_helpers(const std::string& dir) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    // Two of the names differ just in case, so the directory must lie on a case-sensitive file
    // system.
    for (const char* name : {"service", "Quorvane", "QUORVANE", "Quorvanex"}) {
        const std::string target = dir + "/" + name;
        // A hard link costs nothing; another file system needs a copy.
        std::error_code linked;
        // The fallback runs on any link error, and copy_file throws if the target exists, so the
        // directory must not hold these names yet. A hard link shares its inode with the built
        // file, so the mode set below applies to both.
        std::filesystem::create_hard_link(helper_path(name), target, linked);
        if (linked) std::filesystem::copy_file(helper_path(name), target);
        ::chmod(target.c_str(), 0755);
    }
    return dir;
}

PeerOutcome helper_peer(const std::string& program, const std::string& socket_path, std::string_view payload,
                        std::optional<uid_t> as_uid) {
    // The helper's exit status is taken over as the peer status and its standard output as the
    // reply, so the helper has to use the same codes. The payload travels as a program argument,
    // where a NUL byte would cut it short.
    auto outcome = run_program({program, "send", socket_path, std::string(payload)}, as_uid);
    return {outcome.exit_status, outcome.out};
}

}  // namespace ipc::testing
