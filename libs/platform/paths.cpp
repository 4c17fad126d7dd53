#include "libs/platform/paths.hpp"

#include <mutex>
#include <shared_mutex>

namespace platform {

namespace {

struct PathsCell {
    std::shared_mutex lock;
    Paths value;
};

PathsCell& cell() {
    static PathsCell instance;
    return instance;
}

}  // namespace

Paths paths() {
    auto& c = cell();
    std::shared_lock guard(c.lock);
    return c.value;
}

void set_paths(Paths paths) {
    auto& c = cell();
    std::unique_lock guard(c.lock);
    c.value = std::move(paths);
}

}  // namespace platform
