#include "src/ipc/local_services.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/platform/paths.hpp"
#include "libs/platform/tool.hpp"
#include "libs/vcodec/src/common/hwcodec.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "src/common/process_info.hpp"
#include "src/ipc/ipc_fs.hpp"
#include "src/ipc/listener.hpp"
#include "src/platform/macos.hpp"
#include "src/privacy_mode.hpp"
#include "src/server/input_service.hpp"

namespace ipc {

namespace {

namespace config = zelq_common::config;
using namespace std::chrono_literals;

constexpr auto kBeforeRestart = 1500ms;
constexpr auto kBeforeTerminate = 300ms;

std::mutex pause_lock;
ClosePause& pause_hook() {
    static auto* hook = new ClosePause();
    return *hook;
}

Task<void> pause(std::chrono::milliseconds duration) {
    ClosePause hook;
    {
        std::lock_guard guard(pause_lock);
        hook = pause_hook();
    }
    if (hook) {
        co_await hook(duration);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Ends the process at once, after the log records are out: static destructors must not run
// under the threads that still use what they destroy.
[[noreturn]] void end_process() {
    if (auto logger = zelq_common::log::logger()) logger->flush();
    std::fflush(nullptr);
    std::_Exit(kCloseExitStatus);
}

// The application again, as a process of its own ("-n": even while one runs). "open" ends
// as soon as it has handed that over: it keeps our streams, and nothing waits for it.
void restart_application() {
    const std::string bundle = platform::paths().applications + "/" + config::APP_NAME->get() + ".app";
    (void)platform::spawn_unwaited(platform::paths().open, {"-n", bundle});
}

}  // namespace

Task<void> close_sequence() {
    ZLOG_INFO(kLogTarget, "Receive close message");
    server::input_service::fix_key_down_timeout_at_exit();
    if (common::is_server())
        (void)privacy_mode::turn_off_current_privacy_mode(0, PrivacyModeState(privacy_mode_state::OffByPeer{}));
    if (!common::is_main_instance()) end_process();
    // Only from a directory of this user's own, never through a link.
    (void)ipc_fs::remove_own_socket(config::ipc_path(""));
    co_await pause(kBeforeRestart);
    restart_application();
    co_await pause(kBeforeTerminate);
    platform::macos::terminate_application();
    end_process();
}

void set_close_pause(ClosePause pause) {
    std::lock_guard guard(pause_lock);
    pause_hook() = std::move(pause);
}

std::optional<std::string> hwcodec_config_reply() {
    auto current = vcodec::common::hwcodec::current_hwcodec_config();
    if (!current) return std::nullopt;
    return current->to_json();
}

}  // namespace ipc
