#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/zelq_common/src/error.hpp"

namespace platform::macos {

using zelq_common::Result;

// The eleven values the installer hands the update script, in the script's order.
struct UpdateScriptValues {
    std::string agent_plist;
    std::vector<std::uint32_t> gui_uids;
    std::string agent_label;
    std::string app;
    std::string daemon_label;
    std::string daemon_plist;
    std::string tmp;
    std::string installed_bundle;
    std::string daemon_plist_backup;
    std::string agent_plist_backup;
    std::string staged_bundle;
};

// The script's text: the built-in template with every value checked and filled in, next to
// the fixed places of the paths record (the shared temporary directory, the failure marker,
// the tools' search path) and the script's two waits. A value that could change what the
// shell does fails with "[root-update] unsafe update script value: {}" naming it.
Result<std::string> fill_update_script(const UpdateScriptValues& values);

}  // namespace platform::macos
