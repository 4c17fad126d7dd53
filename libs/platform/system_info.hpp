#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CpuInfo {
    std::string brand;
    std::uint64_t frequency_mhz = 0;
};

struct SystemInfo {
    // One entry per logical CPU, in the system's order; empty when none could be read.
    std::vector<CpuInfo> cpus;
    // Total physical memory in bytes.
    std::uint64_t total_memory = 0;
};

// CPU and memory facts. On Linux: the processor entries of paths().proc_cpuinfo ("model
// name", "cpu MHz"), else as many unnamed entries as sysconf reports online CPUs, and the
// total memory of sysinfo().
SystemInfo system_info();

// The number of physical CPU cores (the system setting "hw.physicalcpu"); none when the
// query fails. On Linux: the distinct (package, core) pairs in the topology of paths().sys_cpu.
std::optional<std::int32_t> physical_cpu_count();

// The operating system's product version (the system setting "kern.osproductversion"); on
// Linux VERSION_ID of paths().os_release, quotes removed. None when it cannot be read or is
// empty.
std::optional<std::string> os_product_version();

// Replace the queries for tests; an empty function restores the system's.
void set_system_info_query(std::function<SystemInfo()> query);
void set_physical_cpu_query(std::function<std::optional<std::int32_t>()> query);

}  // namespace platform
