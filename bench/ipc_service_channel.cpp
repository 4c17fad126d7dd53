// One SyncConfig exchange on "_service" through the service itself (listener, the peer checks
// of every accepted connection, the connection task and the service's own dispatcher answering
// with the stored records), against a bare Unix-socket peer that answers with the same bytes:
// per connection (connect, check, one exchange, close) and on an open connection.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/ratio_report.hpp"
#include "bench/service_harness.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/bytes_codec.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/data.hpp"

namespace {

using ipc::Data;
using zelq_common::runtime::Task;
namespace config = zelq_common::config;

// Builds the bytes as they travel on the socket, header followed by payload. Only the first
// header->size bytes of the header's array are used, and a payload length for which no header can
// be made throws.
std::string frame_of(const Data& value) {
    const auto payload = ipc::encode_data(value);
    const auto header = zelq_common::bytes_codec::frame_header(payload.size());
    if (!header) throw std::runtime_error("frame too long");
    return std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + payload;
}

// Records as a device that has been running a while holds them.
ipc::ConfigPair realistic_records() {
    // Starts from the stored records, so the fields not set below keep the values this process
    // already has.
    ipc::ConfigPair pair(config::get_config(), config::get_config2());
    pair.first.salt = "8mxq3kd7pa2wz5nr";
    pair.first.key_confirmed = true;
    pair.first.keys_confirmed = {{"rs-1.example.test", true}, {"rs-2.example.test", true}};
    pair.second.rendezvous_server = "rs-1.example.test:21116";
    pair.second.nat_type = 1;
    pair.second.serial = 4;
    pair.second.unlock_pin = "1234";
    pair.second.socks = config::Socks5Server{"socks5://127.0.0.1:1080", "user", "secret"};
    // Indexing overwrites an option that is already stored, where emplace would leave the old
    // value in place.
    for (const char* key : {"allow-websocket", "direct-server", "stop-service", "audio-input", "api-server",
                            "custom-rendezvous-server", "key", "relay-server", "verification-method"})
        pair.second.options[key] = "some-value-of-a-setting";
    return pair;
}

const Data& request() {
    static const Data value{ipc::data::SyncConfig{}};
    return value;
}

// Both parameters are references held across suspension points, so the caller has to keep the
// connection and the message alive until the task has finished. The reply is wrapped twice, and
// both layers must hold a value before it is moved out.
Task<Data> round_trip(ipc::IpcConnection& connection, const Data& message) {
    if (!co_await connection.send(message)) throw std::runtime_error("send failed");
    auto reply = co_await connection.next();
    if (!reply || !*reply) throw std::runtime_error("no reply");
    co_return std::move(**reply);
}

// The service with the records stored, and the reply it gives to an empty SyncConfig.
struct Service {
    bench::BenchService& service = bench::BenchService::get();
    std::string reply_frame;

    // The first call pushes the realistic records and only then asks for them, so the captured
    // reply contains what the service stored. The instance is never deleted, so no destructor runs
    // for it at exit.
    static Service& get() {
        static auto* instance = [] {
            auto* s = new Service();
            auto connection = s->service.connect();
            auto pushed = Data{ipc::data::SyncConfig{std::make_unique<ipc::ConfigPair>(realistic_records())}};
            s->service.runtime.block_on(round_trip(connection, pushed));
            // The decoded reply is encoded again into a full frame, which the echo peer later
            // sends as it is.
            s->reply_frame = frame_of(s->service.runtime.block_on(round_trip(connection, request())));
            return s;
        }();
        return *instance;
    }
};

// As a peer of the product does it: connect and exchange in one task.
Task<Data> connect_and_exchange() {
    // The connection belongs to this coroutine and ends with it, so each timed iteration opens and
    // closes one.
    auto connection = co_await ipc::connect(1000, "_service");
    if (!connection) throw std::runtime_error("connect failed");
    co_return co_await round_trip(*connection, request());
}

void BM_ServiceConnectCheckExchange(benchmark::State& state) {
    auto& s = Service::get();
    for (auto _ : state) benchmark::DoNotOptimize(s.service.runtime.block_on(connect_and_exchange()));
}

void BM_ServiceExchange(benchmark::State& state) {
    auto& s = Service::get();
    // Opened before the loop, so connecting and the peer checks are left out of the timing.
    auto connection = s.service.connect();
    for (auto _ : state) benchmark::DoNotOptimize(s.service.runtime.block_on(round_trip(connection, request())));
}

bool write_all(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that would
    // end the process. A partly sent buffer counts as failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Fills the buffer to its current size, so the caller chooses the length beforehand. A stream may
// deliver in pieces: for 1,000 bytes arriving as 600 and 400, the second read starts at offset 600
// and asks for 400. End of stream and errors both return false.
bool read_exact(int fd, std::string& buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A bare peer on a Unix socket beside the service's: reads each request and answers with the
// service's reply bytes, on every connection it accepts.
class EchoPeer {
public:
    // The request frame is encoded once here. Its length is also how the peer tells requests
    // apart, since it counts bytes and does not parse the header.
    explicit EchoPeer(std::string reply) : reply_(std::move(reply)), request_(frame_of(request())) {
        path_ = config::ipc_path("_service") + "_echo";
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, path_.c_str(), path_.size() + 1);
        ::unlink(path_.c_str());
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Binding and listening finish before the constructor returns, so a client can connect
        // even if the thread has not reached accept yet.
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
            ::listen(listener_.get(), 1024) != 0)
            throw std::runtime_error("echo peer");
        // One thread serves one client at a time, so a second client gets no answer until the
        // first has closed its socket. The detached thread uses this object without end, which
        // holds because get() never deletes the instance.
        std::thread([this] {
            for (;;) {
                platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!client) continue;
                std::string in(request_.size(), '\0');
                // Ends when the client closes or a transfer fails. The descriptor is then closed
                // and the next client accepted.
                while (read_exact(client.get(), in) && write_all(client.get(), reply_)) {
                }
            }
        }).detach();
    }

    platform::UniqueFd connect() const {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
            throw std::runtime_error("connect");
        return fd;
    }
    void round_trip(int fd) const {
        // Sized to the known reply, which tells read_exact when the answer is complete.
        std::string in(reply_.size(), '\0');
        if (!write_all(fd, request_) || !read_exact(fd, in)) throw std::runtime_error("echo");
        benchmark::DoNotOptimize(in.data());
    }

    static EchoPeer& get() {
        // Asking for the service's reply first also sets up the service, so the peer can be
        // requested on its own.
        static auto* instance = new EchoPeer(Service::get().reply_frame);
        return *instance;
    }

private:
    std::string reply_;
    std::string request_;
    std::string path_;
    // Filled in the constructor and used twice: to bind the listener and to connect each client.
    sockaddr_un address_{};
    platform::UniqueFd listener_;
};

void BM_BareConnectEcho(benchmark::State& state) {
    const auto& peer = EchoPeer::get();
    // The temporary descriptor lives until the end of the statement, so it is closed after the
    // exchange and within the timed iteration.
    for (auto _ : state) peer.round_trip(peer.connect().get());
}

void BM_BareEcho(benchmark::State& state) {
    const auto& peer = EchoPeer::get();
    // Closed when the function returns, which frees the peer's only thread for the next benchmark.
    const auto fd = peer.connect();
    for (auto _ : state) peer.round_trip(fd.get());
}

// Wall time is used for all four because the answers are produced on other threads while the
// measuring thread waits.
BENCHMARK(BM_ServiceConnectCheckExchange)->UseRealTime();
BENCHMARK(BM_BareConnectEcho)->UseRealTime();
BENCHMARK(BM_ServiceExchange)->UseRealTime();
BENCHMARK(BM_BareEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Sets up the service and stores its records before any benchmark starts.
    Service::get();
    const int status = bench::run_with_ratios(
        argc, argv,
        {{"BM_ServiceConnectCheckExchange", "BM_BareConnectEcho", bench::Figure::time("connection")},
         {"BM_ServiceExchange", "BM_BareEcho", bench::Figure::time("exchange")}});
    bench::exit_leaving_the_server(status);
}
