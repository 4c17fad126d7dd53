#include "libs/platform/paths.hpp"

#include <mutex>
#include <shared_mutex>

namespace platform {

namespace {

struct PathsCell {
    std::shared_mutex lock;
    Paths value;
};

// Never freed: threads that outlive main (the updater's, a request's) may still read it
// while the process exits.
PathsCell& cell() {
    static auto* instance = new PathsCell();
    return *instance;
}

}  // namespace

Paths paths() {
    auto& c = cell();
    std::shared_lock guard(c.lock);
    return c.value;
}

std::string path(std::string Paths::*which) {
    auto& c = cell();
    std::shared_lock guard(c.lock);
    return c.value.*which;
}

void set_paths(Paths paths) {
    auto& c = cell();
    std::unique_lock guard(c.lock);
    c.value = std::move(paths);
}

}  // namespace platform
