#pragma once

#include <string_view>

#include "src/common/custom_client.hpp"

// Before anything else runs: standard descriptors that are not open are opened on /dev/null
// (so no later file lands on descriptor 1 or 2), SIGPIPE is ignored (a write to a peer that
// went away fails in its own connection), and the thread is named "main".
void prepare_process();

// The entry point of the executable: "--write-plists" writes the launchd property lists and
// exits 0 or 1; "--check-hwcodec-config" exits at once; anything else starts the service and
// returns (status 1) only when its IPC server could not start. What applying custom.txt logs
// is written to the log file once the logger has started.
int service_main(int argc, char** argv, std::string_view custom_client_key = common::custom_client_public_key());
