#pragma once

// A real property-list parser for the tests: python's plistlib, its result as JSON.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace service_testing {

// The property list at `path`, as JSON; null when it does not parse.
inline nlohmann::json parse_plist(const std::string& path) {
    const std::string command =
        "/usr/bin/python3 -c 'import json,plistlib,sys; print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\"))))' '" +
        path + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string out;
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return nullptr;
    return nlohmann::json::parse(out, nullptr, false);
}

// The daemon property list of the stock names and no bundle.
inline nlohmann::json stock_daemon_plist() {
    return {
        {"Label", "com.tovelin.Quorvane_service"},
        {"AssociatedBundleIdentifiers", "com.tovelin.quorvane"},
        {"KeepAlive", true},
        {"ThrottleInterval", 1},
        {"ProgramArguments", {"/bin/sh", "-c", "/Applications/Quorvane.app/Contents/MacOS/service"}},
        {"RunAtLoad", true},
        {"WorkingDirectory", "/Applications/Quorvane.app/Contents/MacOS/"},
        {"StandardErrorPath", "/var/log/quorvane_service.err"},
        {"StandardOutPath", "/var/log/quorvane_service.out"},
    };
}

// The agent property list of the stock names.
inline nlohmann::json stock_agent_plist() {
    return {
        {"Label", "com.tovelin.Quorvane_server"},
        {"AssociatedBundleIdentifiers", "com.tovelin.quorvane"},
        {"LimitLoadToSessionType", {"LoginWindow", "Aqua"}},
        {"KeepAlive", {{"SuccessfulExit", false}, {"AfterInitialDemand", false}}},
        {"ThrottleInterval", 1},
        {"RunAtLoad", true},
        {"ProgramArguments", {"/Applications/Quorvane.app/Contents/MacOS/Quorvane", "--server"}},
        {"WorkingDirectory", "/Applications/Quorvane.app/Contents/MacOS/"},
        {"ProcessType", "Interactive"},
    };
}

}  // namespace service_testing
