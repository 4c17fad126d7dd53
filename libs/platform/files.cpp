/*
 * Lists directories, resolves paths and writes whole buffers with POSIX calls, handing back errno
 * values when a call fails. The path form of list_directory only opens the directory and the
 * descriptor form does the reading; likewise the text form of write_all recasts its bytes for the
 * byte form.
 */
#include "libs/platform/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "libs/platform/unique_fd.hpp"

namespace platform {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::expected<std::vector<std::string>, int> list_directory(const std::string& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno);
    return list_directory(dir.get());
}

std::expected<std::vector<std::string>, int> list_directory(int dir) {
    // A listing of our own, from the start, that leaves the caller's descriptor and its offset
    // alone: the directory is opened afresh through it (a duplicate would share the offset).
    UniqueFd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return std::unexpected(errno);
    // fdopendir takes over the descriptor only on success, so copy must keep it until the check
    // below has passed.
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(copy.get()));
    if (!listing) return std::unexpected(errno);
    copy.release();  // the listing owns it now
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // An error midway discards the names gathered so far rather than passing off a partial list as
    // whole.
    if (errno != 0) return std::unexpected(errno);
    return names;
}

std::expected<std::string, int> resolved_path(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(errno);
    return std::string(resolved.get());
}

std::expected<void, WriteFailure> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(WriteFailure{errno, false});
        if (n == 0) return std::unexpected(WriteFailure{EIO, true});
        // After a partial write only the rest is sent: 10 bytes with 4 taken leave 6 for the next
        // pass.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, WriteFailure> write_all(int fd, std::string_view text) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace platform
