#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The names in the directory at `path`, "." and ".." left out, in the order the system lists
// them; else the errno.
std::expected<std::vector<std::string>, int> list_directory(const std::string& path);

// The same for an open directory, read from its start; `dir` stays open and the caller's.
std::expected<std::vector<std::string>, int> list_directory(int dir);

// `path` absolute, with every link and every "." and ".." resolved; else the errno.
std::expected<std::string, int> resolved_path(const std::string& path);

// Why a whole write stopped: the errno, or EIO with `wrote_nothing` when a write took no byte
// and the system gave no reason (some callers name that case apart).
struct WriteFailure {
    int err;
    bool wrote_nothing;
};

// Writes all of `bytes` to `fd`, going on after an interruption or a partial write.
std::expected<void, WriteFailure> write_all(int fd, std::span<const std::uint8_t> bytes);
std::expected<void, WriteFailure> write_all(int fd, std::string_view text);

}  // namespace platform
