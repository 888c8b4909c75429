// Runner: the agent's lifecycle. Run registers with the controller until it is
// accepted, keeps a heartbeat going, long-polls for commands and runs each
// conversation turn on a thread of its own (one turn at a time), registers
// again when the controller stops recognising the agent, and reports the
// disconnect when the root context ends.
//
// Ownership: NewRunner gives a shared Runner; every thread it starts (the
// heartbeat, a turn, the turn's control watcher) holds a reference, so the
// Runner lives as long as the longest of them. The logger is borrowed and must
// outlive those threads: the process ends without destroying it, and tests
// call WaitForTasks before they drop it.
// Threads: Run is called once, on the thread that owns the poll loop; the
// other members are internal to the threads the Runner starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/client.h"
#include "agent/config.h"
#include "agent/executor.h"
#include "agent/message_uploader.h"
#include "agent/service_status.h"
#include "agent/task_group.h"
#include "model/request.h"
#include "model/response.h"
#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/logger.h"
#include "toolkit/mutex.h"
#include "toolkit/snowflake/id.h"
#include "toolkit/thread_annotations.h"

namespace agent {

// Sent at registration and logged at start-up and with every turn.
inline constexpr std::string_view kAgentVersion = "1.0.0";

// The product's fixed pauses and periods; tests shorten them.
struct RunnerTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration registration_retry = std::chrono::seconds(5);
  Duration version_probe_timeout = std::chrono::seconds(5);
  Duration poll_retry = std::chrono::seconds(3);
  // Used when the controller asks for no heartbeat interval (0 or below).
  Duration default_heartbeat = std::chrono::seconds(30);
  // One unit of the controller's HeartbeatIntervalSeconds.
  Duration heartbeat_unit = std::chrono::seconds(1);
  Duration disconnect_timeout = std::chrono::seconds(5);
  Duration result_retry = std::chrono::seconds(5);
  Duration control_poll = std::chrono::milliseconds(750);
  UploaderTimings uploader;
};

struct RunnerOptions {
  RunnerTimings timings;
  ClientOptions client;
  // Told of readiness and of what the agent is doing; null: nobody is told.
  std::shared_ptr<StatusNotifier> notifier;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // Blocks until root ends; then returns root's error (the cancellation error
  // when a signal ended it), after reporting the disconnect if the agent had
  // registered.
  toolkit::Status Run(const toolkit::ContextPtr& root) { return Run(root, root); }

  // As above, with a drain: polling is root itself or derived from it, and
  // ending it alone is a weaker stop. The agent takes no more commands (a
  // long poll in progress is cut short and not logged as a failure) but
  // keeps its heartbeats, lets the running turn run to its end and report,
  // then reports the disconnect and returns polling's error. Before the
  // first registration succeeds it returns at once, without a disconnect.
  // An end of root during the drain stops the agent as it always does.
  toolkit::Status Run(const toolkit::ContextPtr& root, const toolkit::ContextPtr& polling);

  // Test support: blocks until every thread the Runner started has ended
  // (they all end once the root context has ended).
  void WaitForTasks() { tasks_->Wait(); }

  Runner(const Config& config, toolkit::Logger& logger, RunnerOptions options);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

 private:
  // Registration, version probe, re-registration (registration.cpp).
  std::pair<int64_t, std::optional<toolkit::Error>> RegisterUntilReady(
      const toolkit::ContextPtr& ctx) EXCLUDES(mu_, version_mu_);
  // Heartbeat thread (heartbeat.cpp).
  void HeartbeatLoop(const toolkit::ContextPtr& ctx, std::chrono::steady_clock::duration interval)
      EXCLUDES(version_mu_);
  void Disconnect();
  void LogCodexExecutionPolicy();

  // Turn handling (turn.cpp).
  void HandleCommand(const toolkit::ContextPtr& ctx, model::response::CommandDispatch command)
      EXCLUDES(mu_);
  void Execute(const toolkit::ContextPtr& turn_ctx, const toolkit::ContextPtr& ctx,
               model::response::CommandDispatch command) EXCLUDES(mu_);
  void WatchCommandControl(const toolkit::ContextPtr& ctx, snowflake::ID command_id,
                           std::shared_ptr<std::atomic<bool>> paused,
                           std::shared_ptr<std::atomic<bool>> cancelled,
                           toolkit::ContextPtr turn_ctx);
  // Run's result once root has ended: root's error, after root's end has
  // reached every context derived from it (the running turn's among them).
  toolkit::Status Stopped(const toolkit::ContextPtr& root);
  // The rest of Run once polling has ended but root has not.
  toolkit::Status Drain(const toolkit::ContextPtr& root, const toolkit::ContextPtr& polling)
      EXCLUDES(mu_);

  // The controller URL with any password in it hidden, for the log.
  std::string RedactedControllerURL() const;

  // Starts fn on a detached thread that keeps this Runner alive.
  void StartTask(std::function<void(Runner&)> fn);

  const Config config_;
  const RunnerTimings timings_;
  const std::shared_ptr<Client> client_;
  const std::shared_ptr<const Executor> executor_;
  toolkit::Logger& logger_;
  ServiceStatus status_;

  // True while a turn owns the turn slot; taken only by compare-and-swap.
  std::atomic<bool> busy_{false};
  // Codex version text of the last successful registration, replaced whole.
  toolkit::Mutex version_mu_;
  std::string codex_version_ GUARDED_BY(version_mu_);

  toolkit::Mutex mu_;
  snowflake::ID current_message_ GUARDED_BY(mu_);
  // Ends when the running turn's slot is freed (or root ends), so that a
  // drain can wait for the turn without polling for it.
  toolkit::ContextPtr current_finished_ GUARDED_BY(mu_);

  const std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
};

std::shared_ptr<Runner> NewRunner(const Config& config, toolkit::Logger& logger,
                                  RunnerOptions options = {});

// A pause cut short by the end of ctx: true when the whole duration passed.
bool SleepContext(const toolkit::ContextPtr& ctx, std::chrono::steady_clock::duration duration);

// A report's error text for the "failed: " log line: control characters
// escaped, then cut to at most 1000 bytes (never inside a UTF-8 character or
// an escape), so that a CLI's long or hostile standard error can neither
// flood the log nor forge lines in it.
std::string FailureLogText(std::string_view error_message);

// The start-up line's text for how the Codex CLI would run in a permission
// mode: "codex execution policy agent-version=... executable=... args=[...]
// sandbox=... network-access=...".
toolkit::Result<std::string> CodexExecutionPolicy(const Executor& executor,
                                                  std::string_view permission_mode);

// 12 lower-case hex digits of the SHA-256 of the trimmed token: tells tokens
// apart in the log without showing them.
std::string TokenFingerprint(std::string_view token);

}  // namespace agent
