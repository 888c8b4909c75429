// Facts about this machine and process that registration and heartbeats
// report, and the registration record built from them.
// Pure or read-only functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/config.h"
#include "model/request.h"

namespace agent {

// The RegisterRequest every registration attempt starts from; CodexVersion
// and CurrentMessageID are left for the attempt to fill.
model::request::RegisterRequest Registration(const Config& config);

// The processor architecture this binary was built for, in the controller's
// vocabulary: "amd64", "arm64", "arm", "386", ...
std::string_view BuildArchitecture();

// The number of processors this process may run on, determined on first use.
int LogicalCPUCount();

// The agent's own resident memory in bytes, read now; 0 if unreadable.
int64_t ResidentMemoryBytes();

}  // namespace agent
