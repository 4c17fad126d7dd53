#pragma once

// The service's real "_service" server (listener, accept loop with the peer checks, connection
// tasks and the service's own dispatcher) on a thread of its own, with every root in a fresh
// temporary directory, for the benchmarks that go through it.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/ipc/server.hpp"

namespace bench {

class BenchService {
public:
    BenchService() {
        char pattern[] = "/tmp/bench_service_XXXXXX";
        root_ = ::mkdtemp(pattern);
        auto paths = platform::paths();
        paths.home = root_ + "/home";
        paths.tmp = root_ + "/tmp";
        paths.dev_console = root_ + "/console";
        platform::set_paths(paths);
        std::filesystem::create_directories(paths.tmp);
        std::thread([this] {
            auto error = ipc::serve_ipc("_service", ipc::connection_tasks(ipc::service_dispatcher()));
            std::fprintf(stderr, "the service did not start: %s\n", error.text().c_str());
            failed_ = true;
        }).detach();
        // Serving once the first connection passes.
        (void)connect();
    }

    // The one server of the run.
    static BenchService& get() {
        static auto* instance = new BenchService();
        return *instance;
    }

    void remove_root() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A connection as one of the product's own processes (this very executable).
    ipc::IpcConnection connect() {
        for (;;) {
            auto connection = runtime.block_on([]() -> zelq_common::runtime::Task<std::optional<ipc::IpcConnection>> {
                auto connected = co_await ipc::connect(1000, "_service");
                if (!connected) co_return std::nullopt;
                co_return std::move(*connected);
            }());
            if (connection) return std::move(*connection);
            if (failed_) std::exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    zelq_common::runtime::Runtime runtime;

private:
    std::string root_;
    std::atomic<bool> failed_{false};
};

// Leaves without tearing down what the server thread still uses.
[[noreturn]] inline void exit_leaving_the_server(int status) {
    BenchService::get().remove_root();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace bench
