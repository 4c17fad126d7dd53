#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct NetworkInterface {
    std::string name;
    std::vector<std::uint8_t> link_address;  // empty when the interface has none
};

using InterfaceList = std::expected<std::vector<NetworkInterface>, std::string>;

// The system's network interfaces with their link-layer addresses, in the system's order.
InterfaceList network_interfaces();

// Replaces the query for tests; an empty function restores the system's.
void set_network_interfaces_query(std::function<InterfaceList()> query);

}  // namespace platform
