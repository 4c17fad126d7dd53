#include "libs/platform/arguments.hpp"

#include <fstream>
#include <iterator>

namespace platform {

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return {};
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // NUL-separated, each argument NUL-terminated.
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return arguments;
}

}  // namespace platform
