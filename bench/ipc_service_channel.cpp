// A SyncConfig request and its reply over the real "_service" channel (framing, decoding,
// the connection task and a dispatcher that answers with the records), against a bare
// Unix-socket echo of the same bytes in the same run; and connections accepted, checked
// and served per second.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "bench/ratio_report.hpp"
#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/server.hpp"
#include "tests/ipc_test_support.hpp"

namespace {

using ipc::Data;
using zelq_common::runtime::Task;

// Records as a device that has been running a while holds them.
ipc::ConfigPair realistic_records() {
    ipc::ConfigPair pair = ipc::testing::sample_config_pair();
    pair.first.enc_id = "00" + std::string(60, 'E');
    pair.first.password = "01" + std::string(80, 'P');
    pair.first.salt = std::string(32, 's');
    pair.first.key_pair.secret_key = zelq_common::SecretBytes(std::string(64, '\x5a'));
    pair.first.key_pair.public_key.assign(32, 0xa5);
    pair.first.key_confirmed = true;
    pair.first.keys_confirmed = {{"rs.example.test", true}, {"rs2.example.test", true}};
    pair.second.serial = 3;
    pair.second.unlock_pin = "1234";
    pair.second.trusted_devices = "00" + std::string(120, 'T');
    for (const char* key : {"allow-websocket", "enable-lan-discovery", "direct-server", "stop-service", "audio-input",
                            "api-server", "custom-rendezvous-server", "key", "relay-server", "verification-method"})
        pair.second.options[key] = "some-value-of-a-setting";
    return pair;
}

std::string frame_of(const Data& value) { return ipc::testing::frame_bytes(ipc::encode_data(value)); }

// One server for the whole run, on a temporary root.
struct Channel {
    Channel() : records(realistic_records()) {}
    ipc::ConfigPair records;
    ipc::testing::IpcTestRoot root;
    ipc::testing::TestDispatcher dispatcher;
    std::optional<ipc::testing::ServerThread> server;
    std::string path;

    static Channel& get() {
        static Channel* channel = [] {
            auto* c = new Channel();
            c->server.emplace("_service", ipc::connection_tasks(c->dispatcher));
            if (!c->server->started()) throw std::runtime_error(c->server->started().error().text());
            c->path = zelq_common::config::ipc_path("_service");
            // The dispatcher answers an empty SyncConfig with what was pushed.
            if (!zelq_common::runtime::block_on(push(c->path, c->records))) throw std::runtime_error("no server");
            return c;
        }();
        return *channel;
    }

    static Task<bool> push(std::string path, ipc::ConfigPair records) {
        auto connection = co_await ipc::connect_path_with_timeout(1000, path);
        if (!connection) co_return false;
        (void)co_await connection->send(Data{ipc::data::SyncConfig{std::make_unique<ipc::ConfigPair>(records)}});
        co_return (co_await connection->next()).has_value();
    }
};

Task<void> round_trips(benchmark::State& state, std::string path) {
    auto connection = co_await ipc::connect_path_with_timeout(1000, path);
    if (!connection) {
        state.SkipWithError(connection.error().text().c_str());
        co_return;
    }
    const Data request{ipc::data::SyncConfig{}};
    for (auto _ : state) {
        (void)co_await connection->send(request);
        auto reply = co_await connection->next();
        if (!reply || !*reply) {
            state.SkipWithError("no reply");
            co_return;
        }
        benchmark::DoNotOptimize(&**reply);
    }
}

void BM_ServiceChannelRoundTrip(benchmark::State& state) {
    Channel& channel = Channel::get();
    zelq_common::runtime::block_on(round_trips(state, channel.path));
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}

bool write_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool read_exact(int fd, std::string& buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The same bytes each way over a socket pair, with nothing between them and the socket.
void BM_BareEchoRoundTrip(benchmark::State& state) {
    const std::string request = frame_of(Data{ipc::data::SyncConfig{}});
    const std::string reply =
        frame_of(Data{ipc::data::SyncConfig{std::make_unique<ipc::ConfigPair>(realistic_records())}});
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    platform::UniqueFd client(ends[0]);
    std::thread echo([fd = platform::UniqueFd(ends[1]), &request, &reply] {
        std::string in(request.size(), '\0');
        while (read_exact(fd.get(), in) && write_all(fd.get(), reply)) {
        }
    });
    std::string in(reply.size(), '\0');
    for (auto _ : state) {
        if (!write_all(client.get(), request) || !read_exact(client.get(), in)) throw std::runtime_error("echo");
        benchmark::DoNotOptimize(in.data());
    }
    client.reset();
    echo.join();
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}

Task<void> connections(benchmark::State& state, std::string path) {
    const Data request{ipc::data::SyncConfig{}};
    for (auto _ : state) {
        auto connection = co_await ipc::connect_path_with_timeout(1000, path);
        if (!connection) {
            state.SkipWithError(connection.error().text().c_str());
            co_return;
        }
        (void)co_await connection->send(request);
        auto reply = co_await connection->next();
        if (!reply || !*reply) {
            state.SkipWithError("rejected");
            co_return;
        }
    }
}

// Connect, pass the peer checks, one request and its reply, close.
void BM_ConnectionsAcceptedAndChecked(benchmark::State& state) {
    Channel& channel = Channel::get();
    zelq_common::runtime::block_on(connections(state, channel.path));
    state.counters["connections_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ServiceChannelRoundTrip)->UseRealTime();
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime();
BENCHMARK(BM_ConnectionsAcceptedAndChecked)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(argc, argv, {{"BM_ServiceChannelRoundTrip", "BM_BareEchoRoundTrip"}});
}
