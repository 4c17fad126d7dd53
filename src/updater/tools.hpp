#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/tool.hpp"
#include "libs/zelq_common/src/error.hpp"

// How the updater runs its tools and makes its private directories.
namespace updater {

using zelq_common::Result;

// A tool that could not be started or waited for, as the service's error: the system's error
// when the failure has an errno, else the tool layer's own text.
zelq_common::Error tool_error(const platform::ToolError& error);

// The text of the error a tool that ran but did not succeed becomes, from what it gave.
using ToolFailureText = std::function<std::string(const platform::ToolOutput& output)>;

// Runs `tool` to its end: its output when it exits with success; one that cannot start is its
// tool_error, one that exits unsuccessfully the error of the text `failed` makes.
Result<platform::ToolOutput> run_tool(const std::string& tool, const std::vector<std::string>& args,
                                      const ToolFailureText& failed);

// The errors of a mktemp that gives no directory: one that fails, one whose output is no UTF-8
// (`not_utf8` followed by the decoding error), one whose output is blank.
struct PrivateDirectoryTexts {
    ToolFailureText failed;
    std::string not_utf8;
    std::string empty;
};

// A fresh directory under the shared temporary directory, made by mktemp from `prefix` and
// "XXXXXX", mode 0700 whatever the umask.
Result<std::string> make_private_directory(std::string_view prefix, const PrivateDirectoryTexts& texts);

}  // namespace updater
