/*
 * Answers option lookups from a mutex-guarded map and returns a copy, so the result stays valid
 * after the lock is let go. An absent key gives an empty string, the same answer as an option
 * stored empty.
 */
#include "src/ui_interface.hpp"

#include <map>
#include <mutex>

namespace ui_interface {

namespace {

struct OptionCache {
    std::mutex lock;
    std::map<std::string, std::string, std::less<>> options;
};

OptionCache& cache() {
    static auto* cell = new OptionCache();
    return *cell;
}

}  // namespace

std::string cached_option(std::string_view key) {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    auto it = c.options.find(key);
    return it == c.options.end() ? std::string() : it->second;
}

}  // namespace ui_interface
