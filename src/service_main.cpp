#include "src/service_main.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "libs/platform/thread_name.hpp"
#include "libs/zelq_common/src/logger.hpp"
#include "src/platform/macos.hpp"

namespace {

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

    common::apply_custom_client_file(custom_client_key);
    // Released at once: that flushes; the installed logger keeps writing.
    zelq_common::logger::init_log(false, "service");
    platform::macos::run_service();
    return 0;
}
