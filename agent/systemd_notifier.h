// The StatusNotifier for systemd: readiness, stopping and the status line go
// to the service manager's notification socket through libsystemd's
// sd_notify, as a unit of Type=notify expects.
#pragma once

#include <memory>

#include "agent/service_status.h"

namespace agent {

// A notifier when the process was started with NOTIFY_SOCKET set, else null
// (the agent then tells nobody).
std::shared_ptr<StatusNotifier> SystemdNotifierFromEnvironment();

}  // namespace agent
