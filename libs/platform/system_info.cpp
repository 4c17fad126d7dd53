/*
 * Gathers processor, memory and release facts from the files named in paths() and from system
 * calls, afresh on every call. system_info() and physical_cpu_count() each ask their own override
 * first, while os_product_version() can be redirected only through the paths record. Facts that
 * cannot be read come back as none, zero or default entries.
 */
#include "libs/platform/system_info.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <unistd.h>
#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

#include "libs/platform/hook.hpp"
#include "libs/platform/paths.hpp"

namespace platform {

namespace {

Hook<SystemInfo()>& info_hook() {
    static Hook<SystemInfo()> instance;
    return instance;
}

Hook<std::optional<std::int32_t>()>& physical_hook() {
    static Hook<std::optional<std::int32_t>()> instance;
    return instance;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // Streams to the end without asking for the size, since files under /proc report a size of 0.
    // An empty file gives an empty string, not none.
    out << in.rdbuf();
    return out.str();
}

// The result points into the caller's text, which must outlive it. Line ends are dropped only at
// the back.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The whole megahertz of a "cpu MHz" value such as "2445.414".
std::uint64_t whole_number(std::string_view text) {
    std::uint64_t value = 0;
    // Parsing stops at the first character that is not a digit, so "2445.414" gives 2445. Text
    // without a leading digit, or a number too large, leaves 0.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The processor entries of /proc/cpuinfo: each begins with a "processor" line.
std::vector<CpuInfo> parse_cpuinfo(std::string_view text) {
    std::vector<CpuInfo> cpus;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        // A last line without a newline is still parsed; the text then becomes empty and ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The kernel pads keys with tabs before the colon, so they match only after trimming.
        const auto key = trim(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        if (key == "processor") {
            cpus.emplace_back();
        } else if (!cpus.empty() && key == "model name") {
            cpus.back().brand = std::string(value);
        } else if (!cpus.empty() && key == "cpu MHz") {
            cpus.back().frequency_mhz = whole_number(value);
        }
    }
    return cpus;
}

std::uint64_t total_memory() {
#if defined(__linux__)
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return 0;
    // totalram counts units of mem_unit bytes. Widening it first keeps the product in 64 bits:
    // 2,000,000 units of 4096 bytes are 8,192,000,000 bytes, too many for 32.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
#else
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
#endif
}

bool is_cpu_directory(const std::string& name) {
    // Accepts "cpu0" and "cpu12"; refuses a bare "cpu" and neighbours such as "cpufreq", which
    // have letters after the prefix.
    if (name.size() <= 3 || !name.starts_with("cpu")) return false;
    for (std::size_t i = 3; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

}  // namespace

SystemInfo system_info() {
    if (auto fake = info_hook().get()) return fake();
    SystemInfo info;
    if (auto text = read_file(paths().proc_cpuinfo)) info.cpus = parse_cpuinfo(*text);
    // Without processor entries the list still gets one default entry per online processor, so its
    // length stays meaningful.
    if (info.cpus.empty()) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) info.cpus.resize(static_cast<std::size_t>(online));
    }
    info.total_memory = total_memory();
    return info;
}

std::optional<std::int32_t> physical_cpu_count() {
    if (auto fake = physical_hook().get()) return fake();
    std::error_code ec;
    std::filesystem::directory_iterator it(paths().sys_cpu, ec);
    if (ec) return std::nullopt;
    // Hardware threads of one core share a pair, and core ids can repeat between packages, so
    // distinct pairs count the cores. Four logical processors with (0,0), (0,1), (0,0) and (0,1)
    // give 2.
    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& entry : it) {
        const auto name = entry.path().filename().string();
        if (!is_cpu_directory(name)) continue;
        const auto topology = entry.path() / "topology";
        auto package = read_file((topology / "physical_package_id").string());
        auto core = read_file((topology / "core_id").string());
        if (!package || !core) continue;
        cores.emplace(std::string(trim(*package)), std::string(trim(*core)));
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<std::int32_t>(cores.size());
}

std::optional<std::string> os_product_version() {
    auto text = read_file(paths().os_release);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        auto value = trim(std::string_view(line).substr(11));
        // Quotes go only as a matching pair, so "22.04" in quotes becomes 22.04. The length check
        // stops a single quote from serving as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

void set_system_info_query(std::function<SystemInfo()> query) { info_hook().set(std::move(query)); }

// Separate from the other override: replacing the core count leaves system_info() reading the
// system.
void set_physical_cpu_query(std::function<std::optional<std::int32_t>()> query) {
    physical_hook().set(std::move(query));
}

}  // namespace platform
