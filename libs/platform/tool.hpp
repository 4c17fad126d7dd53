#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform {

struct ToolOutput {
    std::string standard_output;
    int exit_status;  // the exit code, or 128 + the signal number
};

// Runs a tool by its absolute path (never a PATH search: the service runs as root), with
// standard input and standard error on /dev/null, and collects its standard output.
// The error text says why the tool could not be started or waited for.
std::expected<ToolOutput, std::string> run_tool(const std::string& path, const std::vector<std::string>& args);

}  // namespace platform
