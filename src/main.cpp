#include "src/service_main.hpp"

#ifdef QV_TEST_ROOT_FROM_ENV
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libs/platform/paths.hpp"

namespace {

// Test builds only: every absolute root lies under the directory that QV_TEST_ROOT names, and
// without one the program refuses to run rather than touch the real locations.
void redirect_roots_for_tests() {
    const char* root = std::getenv("QV_TEST_ROOT");
    if (root == nullptr || *root == '\0') {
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
    platform::set_paths(paths);
}

}  // namespace
#endif

int main(int argc, char** argv) {
    prepare_process();
#ifdef QV_TEST_ROOT_FROM_ENV
    redirect_roots_for_tests();
    return service_main(argc, argv, QV_TEST_CUSTOM_CLIENT_PUBLIC_KEY);
#else
    return service_main(argc, argv);
#endif
}
