/*
 * Deletes a directory tree in a loop instead of by recursion. The stack holds the directories from
 * the top down to the one being emptied, and `current` is the open descriptor of the last of them.
 * Each round removes the plain entries, then either descends into one subdirectory or climbs
 * through ".." and removes the directory just emptied. Device and inode numbers confirm that a
 * directory reached again is the same one.
 */
#include "libs/platform/remove_tree.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libs/platform/files.hpp"
#include "libs/platform/unique_fd.hpp"

namespace platform {

namespace {

// Inode numbers repeat across file systems, so only the pair names one directory.
struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

struct Frame {
    std::string name;   // in its parent
    Identity identity;  // of the directory itself
};

std::optional<Identity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// Opens the directory `name` under `parent` without following a link, checked to be the
// directory that was seen before.
int open_directory(int parent, const std::string& name, std::optional<Identity> expected, UniqueFd& out) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    const auto seen = identity_of(fd.get());
    // EBUSY tells the caller that another directory now stands in this place; `out` is left as it
    // was.
    if (!seen || (expected && *seen != *expected)) return EBUSY;
    out = std::move(fd);
    return 0;
}

// Removes every entry of `dir` that is not a directory; the first subdirectory found, if any,
// lands in `subdirectory`.
int remove_plain_entries(int dir, std::optional<std::string>& subdirectory) {
    auto names = list_directory(dir);
    if (!names) return names.error();
    for (const auto& name : *names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            // One is enough: the walk lists this directory again after removing it. A directory
            // with three subdirectories is therefore listed four times.
            if (!subdirectory) subdirectory = name;
            continue;
        }
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    }
    return 0;
}

}  // namespace

int remove_tree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;

    const auto slash = path.find_last_of('/');
    // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b".
    const std::string parent_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    UniqueFd top(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return errno;
    const auto top_identity = identity_of(top.get());
    if (!top_identity) return ENOTDIR;

    std::vector<Frame> stack;
    stack.push_back({base, {st.st_dev, st.st_ino}});
    UniqueFd current;
    if (int err = open_directory(top.get(), base, stack.back().identity, current)) return err;

    // For a/b/f the stack grows from a to a, b; f is unlinked, b is removed from a, a second pass
    // over a finds nothing, and a is removed from its parent.
    while (!stack.empty()) {
        std::optional<std::string> subdirectory;
        if (int err = remove_plain_entries(current.get(), subdirectory)) return err;
        if (subdirectory) {
            UniqueFd child;
            if (int err = open_directory(current.get(), *subdirectory, std::nullopt, child)) return err;
            stack.push_back({*subdirectory, *identity_of(child.get())});
            current = std::move(child);
            continue;
        }
        // Empty now: climb to the parent, which must still be the one we came from.
        const Frame done = stack.back();
        stack.pop_back();
        UniqueFd parent;
        if (stack.empty()) {
            // The top's parent has been open since the start, so no lookup of ".." is needed; the
            // copy leaves `top` itself open.
            parent.reset(::dup(top.get()));
            if (!parent) return errno;
        } else if (int err = open_directory(current.get(), "..", stack.back().identity, parent)) {
            return err;
        }
        // Works only on an empty directory, so an entry added since the last listing makes the
        // removal fail with an errno.
        if (::unlinkat(parent.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
        current = std::move(parent);
    }
    return 0;
}

}  // namespace platform
