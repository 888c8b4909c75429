// What the agent tells the service manager that started it: that it is ready,
// that it is stopping, and a one-line status of what it is doing ("registered
// as 42; running turn 7 (CODEX) since 2026-01-02 15:04:05 UTC"), which
// `systemctl status` shows. The runner reports its phases to ServiceStatus,
// which composes the line and hands each change to a StatusNotifier; the
// runner knows nothing of the manager.
//
// Ownership: ServiceStatus shares the notifier. Thread-safety: every member of
// ServiceStatus may be called from any thread (the poll loop and the turn
// thread both report); a StatusNotifier is called under ServiceStatus's lock,
// one call at a time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "toolkit/error.h"
#include "toolkit/snowflake/id.h"

namespace agent {

class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  // The agent has started its work: its start-up has succeeded.
  virtual void Ready() = 0;
  // The agent has begun an orderly stop.
  virtual void Stopping() = 0;
  // Replaces the status line; text is one line.
  virtual void Status(std::string_view text) = 0;
};

class ServiceStatus {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A null notifier: every report is dropped.
  explicit ServiceStatus(std::shared_ptr<StatusNotifier> notifier);
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  void Ready();
  // Registration starts (again); an earlier agent ID no longer holds.
  void Registering();
  void Registered(snowflake::ID agent_id);
  // A registration or poll failed at `at`: a refusal by the controller (an
  // APIError) or an exchange that did not reach it.
  void ControllerFailed(const toolkit::Error& err, TimePoint at);
  // An exchange with the controller succeeded.
  void ControllerReached();
  void TurnStarted(snowflake::ID turn, std::string_view cli_type, TimePoint at);
  void TurnFinished();
  void Stopping();

 private:
  // Sends the line for the current state if it changed. Requires mu_.
  void Publish();

  const std::shared_ptr<StatusNotifier> notifier_;
  std::mutex mu_;
  bool registered_ = false;  // guarded by mu_
  snowflake::ID agent_id_;   // guarded by mu_
  std::string failure_;      // guarded by mu_; "" while the controller answers
  snowflake::ID turn_;       // guarded by mu_; 0: idle
  std::string turn_cli_;     // guarded by mu_
  TimePoint turn_since_;     // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
  std::string published_;    // guarded by mu_; the last line sent
};

// "2026-01-02 15:04:05 UTC".
std::string StatusTime(ServiceStatus::TimePoint at);

}  // namespace agent
