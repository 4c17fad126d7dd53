#pragma once

#include <optional>
#include <string>

namespace platform {

// Every absolute path the system touches. The defaults are the product's real locations;
// tests point a copy at a temporary directory with set_paths(). The production binary
// never takes a redirection of these from the environment.
struct Paths {
    // The home directory; none means the usual lookup (HOME, then the user database).
    std::optional<std::string> home;
    std::string tmp = "/tmp";
    std::string library = "/Library";
    std::string applications = "/Applications";
    std::string var_run = "/var/run";
    std::string var_root = "/var/root";
    std::string dev_console = "/dev/console";
    // The machine identifier on Linux: the first of these files that can be read.
    std::string machine_id = "/etc/machine-id";
    std::string dbus_machine_id = "/var/lib/dbus/machine-id";
    // CPU and memory facts on Linux.
    std::string proc_cpuinfo = "/proc/cpuinfo";
    std::string sys_cpu = "/sys/devices/system/cpu";
    // The operating system's release description on Linux.
    std::string os_release = "/etc/os-release";

    // Trusted roots: the system's trust store (the platform TLS, and the platform roots of
    // the portable TLS) and the directory of the web root store (the portable TLS).
    std::string system_trust_store = "/etc/ssl/certs/ca-certificates.crt";
    std::string web_root_store = "/usr/share/ca-certificates/mozilla";

    // Tools, always run by absolute path.
    std::string mktemp = "/usr/bin/mktemp";
    std::string hdiutil = "/usr/bin/hdiutil";
    std::string ditto = "/usr/bin/ditto";
    std::string plist_buddy = "/usr/libexec/PlistBuddy";
    std::string chmod = "/bin/chmod";
    std::string bash = "/bin/bash";
    std::string who = "/usr/bin/who";
    std::string id = "/usr/bin/id";
    std::string launchctl = "/bin/launchctl";
    // The search path of the update script, which runs the system's ordinary tools by name.
    std::string update_script_search_path = "/usr/bin:/bin:/usr/sbin:/sbin";
    std::string ioreg = "/usr/sbin/ioreg";
    std::string route = "/sbin/route";
    std::string networksetup = "/usr/sbin/networksetup";
    // Starts the application again after a close request.
    std::string open = "/usr/bin/open";
};

// The process-wide record; a copy, so a concurrent set_paths() never tears a read.
Paths paths();

// One path of the record, without copying the rest: `path(&Paths::dev_console)`.
std::string path(std::string Paths::*which);

// Replaces the record. Only tests and test builds call this, before the paths are used.
void set_paths(Paths paths);

}  // namespace platform
