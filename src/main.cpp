#include "src/service_main.hpp"

#include "src/updater/settings.hpp"

#ifdef QV_TEST_ROOT_FROM_ENV
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libs/platform/paths.hpp"
#include "libs/platform/process.hpp"
#include "src/platform/macos.hpp"
#include "src/zelqs_http/http_client.hpp"

namespace {

const char* test_setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The update endpoint and the release host are the tests' own names, reached only on the
// loopback port that QV_TEST_UPDATE_PORT names (the discard port without one). A bundle of
// the tests says its version in Contents/Resources/test-version, and every wait is a
// hundredth of the product's (the script's a tenth).
void redirect_updater_for_tests() {
    auto s = updater::settings();
    s.update_endpoint = "https://api.quorvane.test/version/latest";
    s.release_host = "code.quorvane.test";
    if (auto executable = platform::current_executable_path()) {
        std::ifstream file(executable->parent_path().parent_path() / "Resources/test-version");
        std::string version;
        if (file && std::getline(file, version) && !version.empty()) s.running_version = version;
    }
    for (auto* wait : {&s.start_delay, &s.failure_backoff, &s.after_active_session, &s.after_nothing_to_do,
                       &s.after_install, &s.after_failure, &s.before_launch})
        *wait /= 100;
    s.script_short_sleep = "0.1";
    s.script_long_sleep = "0.2";
    updater::set_settings(s);

    const char* update_port = test_setting("QV_TEST_UPDATE_PORT");
    const std::string port = update_port != nullptr ? update_port : "9";
    zelqs_http::http_client::set_connect_to(
        {"api.quorvane.test:443:127.0.0.1:" + port, "code.quorvane.test:443:127.0.0.1:" + port});
    if (test_setting("QV_TEST_UPDATER_THREAD_FAILS"))
        platform::macos::set_updater_thread_creator([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
            return EAGAIN;
        });
}

// Test builds only: every absolute root lies under the directory that QV_TEST_ROOT names, and
// without one the program refuses to run rather than touch the real locations.
void redirect_roots_for_tests() {
    const char* root = test_setting("QV_TEST_ROOT");
    if (root == nullptr) {
        std::fprintf(stderr, "test build: QV_TEST_ROOT is not set\n");
        std::exit(70);
    }
    const std::string base(root);
    auto paths = platform::paths();
    paths.home = base + "/home";
    paths.tmp = base + "/tmp";
    paths.library = base + "/Library";
    paths.applications = base + "/Applications";
    paths.var_run = base + "/var/run";
    paths.var_root = base + "/var/root";
    paths.dev_console = base + "/dev/console";
    // Stand-in tools of the updater tests, also first on the update script's search path.
    if (const char* tools = test_setting("QV_TEST_TOOLS")) {
        const std::string dir(tools);
        paths.hdiutil = dir + "/hdiutil";
        paths.ditto = dir + "/ditto";
        paths.plist_buddy = dir + "/PlistBuddy";
        paths.who = dir + "/who";
        paths.id = dir + "/id";
        paths.launchctl = dir + "/launchctl";
        paths.update_script_search_path = dir + ":" + paths.update_script_search_path;
    }
    // The authority of the tests' update server is then the only trusted root.
    if (const char* ca = test_setting("QV_TEST_CA_FILE")) {
        paths.system_trust_store = ca;
        paths.web_root_store = base + "/no-web-roots";
    }
    platform::set_paths(paths);
    redirect_updater_for_tests();
}

}  // namespace
#endif

namespace {

// The key releases must be signed with is this executable's build setting; the test build is
// given the tests' key through the same one.
void build_in_release_key() {
    auto s = updater::settings();
    s.update_signing_public_key = QV_UPDATE_SIGNING_PUBLIC_KEY;
    updater::set_settings(s);
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    build_in_release_key();
#ifdef QV_TEST_ROOT_FROM_ENV
    redirect_roots_for_tests();
    return service_main(argc, argv, QV_TEST_CUSTOM_CLIENT_PUBLIC_KEY);
#else
    return service_main(argc, argv);
#endif
}
