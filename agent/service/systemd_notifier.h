// The StatusNotifier for systemd: readiness, stopping and the status line go
// as datagrams to the service manager's notification socket, as a unit of
// Type=notify expects.
//
// Nothing here ever waits for the manager. A notification the socket does
// not take at once (a manager that is not reading, a full queue) is kept and
// tried again on a timer: READY=1 and STOPPING=1 until they are sent, and
// of the status lines only the latest. Whatever is still unsent when the
// process exits is lost; the exit never waits for it.
//
// Ownership: shared by the ServiceStatus that reports to it and by its own
// retry timer, which holds it weakly. Thread-safety: every member may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "agent/service/service_status.h"

namespace agent {

// How long a notification the socket did not take waits before it is tried
// again.
inline constexpr std::chrono::milliseconds kNotifyRetryPeriod{1000};
// The longest status line sent; a longer one is cut where a character ends.
inline constexpr size_t kMaxNotifyStatusBytes = 1024;

// Reads NOTIFY_SOCKET and removes it from the environment, so that no child
// (a CLI, the version probe, a check's probe) takes the agent's place on the
// manager's socket. Call once at start-up, before any thread starts: the
// environment is not safe to change beside other threads.
std::string TakeNotifySocket();

struct SystemdNotifierOptions {
  std::chrono::milliseconds retry_period = kNotifyRetryPeriod;
};

// A notifier sending to the socket at address (a path, or "@name" in the
// abstract namespace), or null when address is empty, of another kind, or no
// socket can be made (the agent then tells nobody).
std::shared_ptr<StatusNotifier> NewSystemdNotifier(const std::string& address,
                                                   SystemdNotifierOptions options = {});

}  // namespace agent
