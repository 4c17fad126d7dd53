#pragma once

// The service's real "_service" server (listener, accept loop with the peer checks, connection
// tasks and the service's own dispatcher) with every root in a fresh temporary directory, for
// the benchmarks that go through it: on a thread of its own, or in a child process where its
// memory is measured.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/ipc/server.hpp"

namespace bench {

// Points every root of this process at a fresh temporary directory; gives the directory.
inline std::string fresh_roots() {
    char pattern[] = "/tmp/bench_service_XXXXXX";
    std::string root = ::mkdtemp(pattern);
    auto paths = platform::paths();
    paths.home = root + "/home";
    paths.tmp = root + "/tmp";
    paths.dev_console = root + "/console";
    platform::set_paths(paths);
    std::filesystem::create_directories(paths.tmp);
    return root;
}

// A connection as one of the product's own processes (this very executable), once the server
// serves; none when `gone` says it never will.
template <class Gone>
ipc::IpcConnection connect_to_service(zelq_common::runtime::Runtime& runtime, Gone gone) {
    for (;;) {
        auto connection = runtime.block_on([]() -> zelq_common::runtime::Task<std::optional<ipc::IpcConnection>> {
            auto connected = co_await ipc::connect(1000, "_service");
            if (!connected) co_return std::nullopt;
            co_return std::move(*connected);
        }());
        if (connection) return std::move(*connection);
        if (gone()) std::exit(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class BenchService {
public:
    BenchService() : root_(fresh_roots()) {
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
        return connect_to_service(runtime, [this] { return failed_.load(); });
    }

    zelq_common::runtime::Runtime runtime;

private:
    std::string root_;
    std::atomic<bool> failed_{false};
};

// The server alone in a child process, forked before this process starts any thread; killed,
// and its roots removed, when the object goes.
class ServiceProcess {
public:
    ServiceProcess() : root_(fresh_roots()), pid_(::fork()) {
        if (pid_ < 0) throw std::runtime_error("cannot fork the service process");
        if (pid_ == 0) {
            // Goes with the benchmark, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            auto error = ipc::serve_ipc("_service", ipc::connection_tasks(ipc::service_dispatcher()));
            std::fprintf(stderr, "the service did not start: %s\n", error.text().c_str());
            std::_Exit(1);
        }
    }
    ~ServiceProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    ipc::IpcConnection connect(zelq_common::runtime::Runtime& runtime) {
        return connect_to_service(runtime, [this] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; });
    }

    // Its resident memory in MiB.
    double resident_mib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
        return -1;
    }

private:
    std::string root_;
    pid_t pid_;
};

// Leaves without tearing down what the server thread still uses.
[[noreturn]] inline void exit_leaving_the_server(int status) {
    BenchService::get().remove_root();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace bench
