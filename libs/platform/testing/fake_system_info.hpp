#pragma once

#include <optional>

#include "libs/platform/system_info.hpp"

namespace platform::testing {

// Answers the CPU, memory and physical-core queries with fixed facts while it lives.
class FakeSystemInfo {
public:
    FakeSystemInfo(SystemInfo info, std::optional<std::int32_t> physical_cores) {
        set_system_info_query([info] { return info; });
        set_physical_cpu_query([physical_cores] { return physical_cores; });
    }
    ~FakeSystemInfo() {
        set_system_info_query({});
        set_physical_cpu_query({});
    }
    FakeSystemInfo(const FakeSystemInfo&) = delete;
    FakeSystemInfo& operator=(const FakeSystemInfo&) = delete;
};

}  // namespace platform::testing
