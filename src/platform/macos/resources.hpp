#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::macos::detail {

// One file built into the executable (the table is generated from resources/ at build time).
struct EmbeddedFile {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace platform::macos::detail
