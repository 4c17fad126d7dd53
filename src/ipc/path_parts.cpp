/*
 * Works on the text of a path alone and never asks the file system, so links are not followed and
 * ".." stays an ordinary component. Both lookups go through split_path, so "/a//b/" and "/a/b"
 * give the same parent and name.
 */
#include "src/ipc/path_parts.hpp"

namespace ipc {

PathParts split_path(std::string_view path) {
    PathParts parts;
    parts.absolute = path.starts_with('/');
    bool first = true;
    std::size_t at = 0;
    // The bound includes the size, so an empty path still makes one pass, which adds nothing. For
    // "a/b" the passes start at 0 and 2, and the next start, 4, ends the loop.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(at, end - at);
        if (component == ".") {
            if (first && !parts.absolute) parts.leading_cur_dir = true;
        } else if (!component.empty()) {
            parts.components.push_back(component);
        }
        if (!component.empty()) first = false;
        at = end + 1;
    }
    return parts;
}

namespace {

std::string join(const PathParts& parts, std::size_t count) {
    std::string out = parts.absolute ? "/" : (parts.leading_cur_dir ? "." : "");
    for (std::size_t i = 0; i < count; ++i) {
        // The root already ends with a slash and gets no second one.
        if (!out.empty() && !out.ends_with('/')) out += '/';
        out += parts.components[i];
    }
    return out;
}

}  // namespace

// A single relative name has an empty parent, not none: "a" gives "", "./a" gives "." and "/a"
// gives "/".
std::optional<std::string> parent_path(std::string_view path) {
    const PathParts parts = split_path(path);
    if (parts.components.empty()) return std::nullopt;
    return join(parts, parts.components.size() - 1);
}

std::optional<std::string> file_name(std::string_view path) {
    const PathParts parts = split_path(path);
    if (parts.components.empty() || parts.components.back() == "..") return std::nullopt;
    return std::string(parts.components.back());
}

}  // namespace ipc
