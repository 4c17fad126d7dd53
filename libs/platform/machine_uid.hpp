#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

using MachineUidResult = std::expected<std::string, std::string>;

// The machine identifier text that the operating system reports. On macOS the IOPlatformUUID
// property printed by `ioreg -rd1 -c IOPlatformExpertDevice`; on Linux the first readable of
// paths().machine_id and paths().dbus_machine_id. A test override installed with
// set_machine_uid_reader() answers instead while it is set.
MachineUidResult read_machine_uid();

// The value of the IOPlatformUUID property in ioreg's output: the text after "=" with
// surrounding spaces and double quotes removed. A missing property is an error.
MachineUidResult parse_ioreg_platform_uuid(std::string_view output);

// Runs paths().ioreg with "-rd1", "-c", "IOPlatformExpertDevice" and parses its output.
MachineUidResult read_ioreg_machine_uid();

// Reads the machine-id files of the paths record, in order; surrounding white space is dropped.
MachineUidResult read_machine_id_files();

// Replaces the reader for tests; an empty function restores the platform's.
void set_machine_uid_reader(std::function<MachineUidResult()> reader);

}  // namespace platform
