/*
 * Forwards readiness, stopping and status lines to the service manager with libsystemd's
 * sd_notify; a notifier exists only when NOTIFY_SOCKET is set and non-empty.
 */
#include "agent/systemd_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace agent {

namespace {

class SystemdNotifier : public StatusNotifier {
 public:
  void Ready() override { sd_notify(0, "READY=1"); }
  void Stopping() override { sd_notify(0, "STOPPING=1"); }
  void Status(std::string_view text) override {
    // A line break would start another assignment in the message.
    std::string message = "STATUS=";
    // Each CR or LF becomes one space: "a\r\nb" is sent as "STATUS=a  b".
    for (char c : text) message += c == '\n' || c == '\r' ? ' ' : c;
    sd_notify(0, message.c_str());
  }
};

}  // namespace

std::shared_ptr<StatusNotifier> SystemdNotifierFromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return nullptr;
  return std::make_shared<SystemdNotifier>();
}

}  // namespace agent
