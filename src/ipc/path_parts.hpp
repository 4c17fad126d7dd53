#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipc {

// A path split into its components the way path comparison sees it: repeated and trailing
// separators and "." components after the first carry no meaning.
struct PathParts {
    bool absolute = false;
    // A relative path that begins with "." keeps it: "./a" and "a" are spelled differently.
    bool leading_cur_dir = false;
    std::vector<std::string_view> components;  // views into the parsed text

    bool operator==(const PathParts&) const = default;
};

PathParts split_path(std::string_view path);

// The path without its last component; none for "/" and "".
std::optional<std::string> parent_path(std::string_view path);

// The last component when it is an ordinary name (not ".."); none otherwise.
std::optional<std::string> file_name(std::string_view path);

}  // namespace ipc
