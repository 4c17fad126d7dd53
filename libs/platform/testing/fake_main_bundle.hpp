#pragma once

#include <optional>
#include <string>

#include "libs/platform/main_bundle.hpp"

namespace platform::testing {

// Answers the main-bundle query with a fixed identifier (or none) while it lives.
class FakeMainBundle {
public:
    explicit FakeMainBundle(std::optional<std::string> identifier) {
        set_main_bundle_query([identifier] { return identifier; });
    }
    ~FakeMainBundle() { set_main_bundle_query({}); }
    FakeMainBundle(const FakeMainBundle&) = delete;
    FakeMainBundle& operator=(const FakeMainBundle&) = delete;
};

}  // namespace platform::testing
