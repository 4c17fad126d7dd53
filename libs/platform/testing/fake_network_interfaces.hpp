#pragma once

#include "libs/platform/network_interfaces.hpp"

namespace platform::testing {

// Answers the interface list with a fixed result while it lives.
class FakeNetworkInterfaces {
public:
    explicit FakeNetworkInterfaces(InterfaceList answer) {
        set_network_interfaces_query([answer] { return answer; });
    }
    ~FakeNetworkInterfaces() { set_network_interfaces_query({}); }
    FakeNetworkInterfaces(const FakeNetworkInterfaces&) = delete;
    FakeNetworkInterfaces& operator=(const FakeNetworkInterfaces&) = delete;
};

}  // namespace platform::testing
