#include "agent/service/service_status.h"

#include <ctime>

#include "toolkit/quote.h"
#include "toolkit/text.h"

namespace agent {

namespace {

// How much of the CLI type the status line shows.
constexpr size_t kMaxStatusCliBytes = 32;

}  // namespace

std::string StatusTime(ServiceStatus::TimePoint at) {
  time_t t = std::chrono::system_clock::to_time_t(at);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

ServiceStatus::ServiceStatus(std::shared_ptr<StatusNotifier> notifier)
    : notifier_(std::move(notifier)) {}

void ServiceStatus::Ready() {
  if (!notifier_) return;
  toolkit::MutexLock lock(&mu_);
  notifier_->Ready();
}

void ServiceStatus::Registering() {
  if (!notifier_) return;
  toolkit::MutexLock lock(&mu_);
  registered_ = false;
  Publish();
}

void ServiceStatus::Registered(snowflake::ID agent_id) {
  if (!notifier_) return;
  toolkit::MutexLock lock(&mu_);
  registered_ = true;
  agent_id_ = agent_id;
  failure_.clear();
  Publish();
}

void ServiceStatus::ControllerFailed(const toolkit::Error& err, TimePoint at) {
  if (!notifier_) return;
  toolkit::MutexLock lock(&mu_);
  // The first failure of a run is the time an operator needs; later ones of
  // the same kind keep it.
  std::string kind =
      err.Has(toolkit::Error::kRefused) ? "controller refusing" : "controller unreachable";
  if (failure_.rfind(kind, 0) != 0) failure_ = kind + " since " + StatusTime(at);
  Publish();
}

void ServiceStatus::ControllerReached() {
  if (!notifier_) return;
  toolkit::MutexLock lock(&mu_);
  failure_.clear();
  Publish();
}

void ServiceStatus::TurnStarted(snowflake::ID turn, std::string_view cli_type, TimePoint at) {
  if (!notifier_) return;
  toolkit::MutexLock lock(&mu_);
  turn_ = turn;
  // The type comes from the controller: a line break in it could add fields
  // of its own to the notification, so controls are escaped and length bounded.
  turn_cli_ =
      toolkit::EscapeControls(toolkit::Excerpt(toolkit::ToUpper(toolkit::TrimSpace(cli_type))));
  turn_since_ = at;
  Publish();
}

void ServiceStatus::TurnFinished() {
  if (!notifier_) return;
  toolkit::MutexLock lock(&mu_);
  turn_ = snowflake::ID();
  Publish();
}

void ServiceStatus::Stopping() {
  if (!notifier_) return;
  toolkit::MutexLock lock(&mu_);
  stopping_ = true;
  notifier_->Stopping();
  Publish();
}

void ServiceStatus::Publish() {
  std::string line;
  if (stopping_) {
    line = "stopping";
  } else {
    line = registered_ ? "registered as " + agent_id_.String() : "registering";
    if (turn_ != snowflake::ID()) {
      // The CLI type comes from the controller: keep the line one short line,
      // cut where a character ends (the manager ignores a status that is not
      // valid UTF-8).
      std::string cli;
      for (char c : toolkit::CutAtCharacter(turn_cli_, kMaxStatusCliBytes)) {
        cli += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
      }
      line +=
          "; running turn " + turn_.String() + " (" + cli + ") since " + StatusTime(turn_since_);
    } else if (registered_) {
      line += "; idle";
    }
    if (!failure_.empty()) line += "; " + failure_;
  }
  if (line == published_) return;
  published_ = line;
  notifier_->Status(line);
}

}  // namespace agent
