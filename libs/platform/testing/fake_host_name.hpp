#pragma once

#include <expected>
#include <string>

#include "libs/platform/host_name.hpp"

namespace platform::testing {

// Answers the host-name query with a fixed result while it lives.
class FakeHostName {
public:
    explicit FakeHostName(std::expected<std::string, std::string> answer) {
        set_host_name_query([answer] { return answer; });
    }
    ~FakeHostName() { set_host_name_query({}); }
    FakeHostName(const FakeHostName&) = delete;
    FakeHostName& operator=(const FakeHostName&) = delete;
};

}  // namespace platform::testing
