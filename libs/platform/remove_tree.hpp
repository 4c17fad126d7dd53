#pragma once

#include <string>

namespace platform {

// Removes `path` and, when it is a directory, everything under it, never following a
// symbolic link: a link anywhere, `path` included, is removed as a link, so nothing outside
// the tree can be reached through one. Depth first with a stack on the heap, at most three
// descriptors open at a time, so a tree of any depth exhausts neither the call stack nor the
// descriptors. A directory that is moved away while the walk is inside it stops the walk.
// 0 on success, else the errno of the first failure (ENOENT when `path` does not exist);
// what was removed before a failure stays removed.
int remove_tree(const std::string& path);

}  // namespace platform
