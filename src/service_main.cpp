#include "src/service_main.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "libs/platform/thread_name.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/logger.hpp"
#include "src/platform/macos.hpp"

namespace {

namespace log = zelq_common::log;

// What is logged before the file logger exists (custom.txt is applied first), kept to be
// written once it has started: a broken custom.txt must not fail without a word.
class EarlyRecords final : public log::Sink {
public:
    EarlyRecords() { log::attach_sink(this); }
    ~EarlyRecords() override { log::detach_sink(this); }
    EarlyRecords(const EarlyRecords&) = delete;
    EarlyRecords& operator=(const EarlyRecords&) = delete;

    void record(const log::Record& record) override {
        if (kept_.size() < kLimit)
            kept_.push_back({record.level, std::string(record.target), std::string(record.message), record.file,
                             record.line});
    }

    // Detaches and writes what was kept through the installed logger and its filter.
    void write_to_logger() {
        log::detach_sink(this);
        for (const auto& r : kept_) log::write(r.level, r.target, r.file, r.line, r.message);
        kept_.clear();
    }

private:
    static constexpr std::size_t kLimit = 256;
    struct Kept {
        log::Level level;
        std::string target;
        std::string message;
        const char* file;
        std::uint32_t line;
    };
    std::vector<Kept> kept_;
};

void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is taken, which is `fd` itself.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace

void prepare_process() {
    open_missing_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    platform::set_current_thread_name("main");
}

int service_main(int argc, char** argv, std::string_view custom_client_key) {
    const std::string first = argc >= 2 ? argv[1] : "";
    if (first == "--write-plists") {
        if (auto written = platform::macos::write_plists(); !written) {
            std::fprintf(stderr, "Failed to write plists: %s\n", written.error().text().c_str());
            std::fflush(stderr);
            std::exit(1);
        }
        std::exit(0);
    }
    // The hardware-codec probe runs this executable as its child with this argument; that child
    // must never start a second service or touch the service's socket.
    if (first == "--check-hwcodec-config") return 0;

    EarlyRecords early;
    common::apply_custom_client_file(custom_client_key);
    // Released at once: that flushes; the installed logger keeps writing.
    zelq_common::logger::init_log(false, "service");
    early.write_to_logger();
    platform::macos::run_service();
    // The service returns only when its channel could not start: a failure, so the keep-alive
    // of launchd starts it again.
    return 1;
}
