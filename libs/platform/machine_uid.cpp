/*
 * Finds an identifier for the machine: on Apple systems by running ioreg and picking one property
 * out of its text, elsewhere from the first of two files that holds more than white space. An
 * installed reader is asked instead of either. Failures come back as text.
 */
#include "libs/platform/machine_uid.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "libs/platform/hook.hpp"
#include "libs/platform/paths.hpp"
#include "libs/platform/tool.hpp"

namespace platform {

namespace {

Hook<MachineUidResult()>& reader_hook() {
    static Hook<MachineUidResult()> hook;
    return hook;
}

constexpr std::string_view kSpaces = " \t\r\n";

// The result is a view into the given text, so callers copy it into a string before that text goes
// away.
std::string_view trim(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

}  // namespace

MachineUidResult parse_ioreg_platform_uuid(std::string_view output) {
    constexpr std::string_view kProperty = "IOPlatformUUID";
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        // A last line without a newline ends at the end of the output; start then moves past the
        // size and the loop stops.
        if (end == std::string_view::npos) end = output.size();
        const auto line = output.substr(start, end - start);
        if (line.find(kProperty) != std::string_view::npos) {
            const auto eq = line.find('=');
            if (eq != std::string_view::npos) {
                // The line "IOPlatformUUID" = "AB-12" leaves a space and the quoted value after
                // the equals sign, which trims to AB-12.
                const auto value = trim(line.substr(eq + 1), " \t\r\"");
                return std::string(value);
            }
        }
        start = end + 1;
    }
    return std::unexpected(std::string("IOPlatformUUID not found in ioreg output"));
}

// Compiled on every platform; only the choice in read_machine_uid is conditional.
MachineUidResult read_ioreg_machine_uid() {
    const auto tool = paths().ioreg;
    auto out = run_tool(tool, {"-rd1", "-c", "IOPlatformExpertDevice"});
    if (!out) return std::unexpected(out.error().text);
    return parse_ioreg_platform_uuid(out->standard_output);
}

MachineUidResult read_machine_id_files() {
    const auto p = paths();
    std::string errors;
    // Order matters: the first file with content wins, and the second is then not opened.
    for (const auto& file : {p.machine_id, p.dbus_machine_id}) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            // The separator goes in only once there is an earlier reason, so two failures read
            // like "A cannot be read; B is empty".
            errors += fmt::format("{}{} cannot be read", errors.empty() ? "" : "; ", file);
            continue;
        }
        std::ostringstream text;
        // An empty file makes this insertion set the stream's fail bit, but str() still gives an
        // empty string, which is reported below as empty.
        text << in.rdbuf();
        const std::string content = text.str();
        const auto value = trim(content, kSpaces);
        if (!value.empty()) return std::string(value);
        errors += fmt::format("{}{} is empty", errors.empty() ? "" : "; ", file);
    }
    return std::unexpected(errors);
}

MachineUidResult read_machine_uid() {
    if (auto fake = reader_hook().get()) return fake();
#if defined(__APPLE__)
    return read_ioreg_machine_uid();
#else
    return read_machine_id_files();
#endif
}

void set_machine_uid_reader(std::function<MachineUidResult()> reader) { reader_hook().set(std::move(reader)); }

}  // namespace platform
