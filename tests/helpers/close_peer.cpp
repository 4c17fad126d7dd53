// A process that receives Close, for the tests of the close sequence. Its roots lie under the
// directory QV_CLOSE_ROOT names; the keyboard, displays, event taps, the application object
// and the timers are fakes that report to standard output, one line each, as it happens:
//   "post <key code> <user data>", the display and tap calls, "pause <ms>", "terminate".
// It holds Control and Shift down; started with "--server" it also has privacy mode on for
// connection 5. The main queue is the system's.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>

#include "libs/keysim/src/macos/macos_impl.hpp"
#include "libs/platform/application.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/testing/call_log.hpp"
#include "libs/platform/testing/fake_clock.hpp"
#include "libs/platform/testing/fake_displays.hpp"
#include "libs/platform/testing/fake_event_taps.hpp"
#include "libs/platform/testing/fake_keyboard.hpp"
#include "libs/platform/users.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/timer.hpp"
#include "src/common/probe_environment.hpp"
#include "src/common/process_info.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/ipc/local_services.hpp"
#include "src/privacy_mode.hpp"
#include "src/server/input_service.hpp"

namespace {

void say(std::string line) {
    line += '\n';
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

int fail(const char* what) {
    std::fprintf(stderr, "close_peer: %s\n", what);
    return 70;
}

// The user's socket, as the per-user process would have it.
bool make_user_socket() {
    const std::string path = zelq_common::config::ipc_path("");
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    path.copy(address.sun_path, path.size());
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Timers that say each wait and end it at once: the clock moves to its deadline.
class PausesSaid final : public zelq_common::timer::Timers {
public:
    const platform::Clock& clock() const override { return clock_; }
    zelq_common::runtime::Task<void> wait_until(platform::MonotonicTime deadline) override {
        const auto wait = deadline - clock_.monotonic_now();
        say("pause " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        clock_.advance(wait);
        co_return;
    }

private:
    platform::testing::FakeClock clock_;
};

}  // namespace

int main() {
    const char* root_env = std::getenv("QV_CLOSE_ROOT");
    if (root_env == nullptr) return fail("QV_CLOSE_ROOT is not set");
    const std::string root(root_env);
    auto paths = platform::paths();
    paths.home = root + "/home";
    paths.tmp = root + "/tmp";
    paths.applications = root + "/Applications";
    paths.open = root + "/open";
    platform::set_paths(paths);
    if (!make_user_socket()) return fail("cannot make the user socket");

    platform::testing::CallLog calls;
    calls.on_add([](const std::string& call) { say(call); });
    platform::testing::FakeKeyboard keyboard;
    keyboard.on_post([](const platform::KeyEvent& event) {
        say("post " + std::to_string(event.key_code) + " " + std::to_string(event.source_user_data));
    });
    platform::testing::FakeDisplays displays(calls);
    displays.add({1, "UUID-A", 4, platform::testing::ramp_tables(4)});
    platform::testing::FakeEventTaps taps(calls);
    platform::set_terminate_application_call([]() -> std::expected<void, std::string> {
        say("terminate");
        return {};
    });
    PausesSaid timers;
    auto environment = common::probe_environment();
    environment.timers = &timers;
    common::set_probe_environment(environment);

    {
        auto& simulator = server::input_service::input_simulator();
        std::lock_guard guard(simulator.lock);
        simulator.value = keysim::macos::macos_impl::keysim_new();
    }
    server::input_service::record_key_state(server::input_service::Code{4}, true);   // Control
    server::input_service::record_key_state(server::input_service::Code{29}, true);  // Shift
    if (common::is_server()) {
        bool on = false;
        privacy_mode::process_registry().with_current([&](privacy_mode::PrivacyModeImpl* impl) {
            on = impl != nullptr && impl->turn_on_privacy(5).value_or(false);
        });
        if (!on) return fail("privacy mode did not turn on");
        say("privacy on");
    }

    zelq_common::runtime::Runtime runtime;
    ipc::UnixSocket a(runtime.context());
    ipc::UnixSocket b(runtime.context());
    boost::asio::local::connect_pair(a, b);
    ipc::IpcConnection connection(std::move(a));
    runtime.block_on(ipc::dispatch_ipc_message(connection, ipc::Data{ipc::data::Close{}}));
    return fail("the close sequence returned");
}
