// What the agent tells the service manager that started it: that it is ready,
// that it is stopping, and a one-line status of what it is doing ("registered
// as 42; running turn 7 (CODEX) since 2026-01-02 15:04:05 UTC"), which
// `systemctl status` shows. The runner reports its phases, and each turn its
// start and end, to ServiceStatus, which composes the line and hands each
// change to a StatusNotifier; neither knows anything of the manager.
//
// Ownership: ServiceStatus shares the notifier. Thread-safety: every member of
// ServiceStatus may be called from any thread (the poll loop and the turn
// thread both report); a StatusNotifier is called under ServiceStatus's lock,
// one call at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/error.h"
#include "toolkit/mutex.h"
#include "toolkit/snowflake/id.h"
#include "toolkit/thread_annotations.h"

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

  void Ready() EXCLUDES(mu_);
  // Registration starts (again); an earlier agent ID no longer holds.
  void Registering() EXCLUDES(mu_);
  void Registered(snowflake::ID agent_id) EXCLUDES(mu_);
  // A registration or poll failed at `at`: a refusal by the controller (an
  // error flagged kRefused) or an exchange that did not reach it.
  void ControllerFailed(const toolkit::Error& err, TimePoint at) EXCLUDES(mu_);
  // An exchange with the controller succeeded.
  void ControllerReached() EXCLUDES(mu_);
  void TurnStarted(snowflake::ID turn, std::string_view cli_type, TimePoint at) EXCLUDES(mu_);
  void TurnFinished() EXCLUDES(mu_);
  void Stopping() EXCLUDES(mu_);

 private:
  // Sends the line for the current state if it changed.
  void Publish() REQUIRES(mu_);

  const std::shared_ptr<StatusNotifier> notifier_;
  // Also held while the notifier is called, so that its calls come one at a
  // time and in the order of the changes.
  toolkit::Mutex mu_;
  bool registered_ GUARDED_BY(mu_) = false;
  snowflake::ID agent_id_ GUARDED_BY(mu_);
  std::string failure_ GUARDED_BY(mu_);  // "" while the controller answers
  snowflake::ID turn_ GUARDED_BY(mu_);   // 0: idle
  std::string turn_cli_ GUARDED_BY(mu_);
  TimePoint turn_since_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::string published_ GUARDED_BY(mu_);  // the last line sent
};

// "2026-01-02 15:04:05 UTC".
std::string StatusTime(ServiceStatus::TimePoint at);

}  // namespace agent
