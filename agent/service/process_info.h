// What registration and heartbeats report about the agent's own process: the
// processors it may run on and the memory it holds.
// Read-only functions; safe from any thread.
#pragma once

#include <cstdint>

namespace agent {

// The number of processors this process may run on, determined on first use.
int LogicalCpuCount();

// The agent's own resident memory in bytes, read now; 0 if unreadable.
int64_t ResidentMemoryBytes();

}  // namespace agent
