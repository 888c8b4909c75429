// Runner: the agent's schedule. Run registers with the controller until it
// is accepted, keeps a heartbeat going, long-polls for commands and hands
// each conversation turn to a Turn that runs on a thread of its own (one turn
// at a time), registers again when the controller stops recognising the
// agent, and reports the disconnect when the root context ends.
//
// Ownership: NewRunner gives a shared Runner; every thread it starts (the
// heartbeat, a turn) holds a reference, so the Runner lives as long as the
// longest of them. The Runner holds the running Turn, which borrows the
// Runner's configuration, client, executor, logger and status. The logger is
// borrowed and must outlive those threads: the process ends without
// destroying it, and tests call WaitForTasks before they drop it.
// Threads: Run is called once, on the thread that owns the poll loop; the
// heartbeat and the turns run on the Runner's own threads, and share only
// what is marked below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/cli/containment.h"
#include "agent/cli/executor.h"
#include "agent/client/client.h"
#include "agent/service/config.h"
#include "agent/service/service_status.h"
#include "agent/task_group.h"
#include "agent/turn.h"
#include "model/response.h"
#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/logger.h"
#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

namespace agent {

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
  TurnTimings turn;
};

struct RunnerOptions {
  RunnerTimings timings;
  ClientOptions client;
  // Told of readiness and of what the agent is doing; null: nobody is told.
  std::shared_ptr<StatusNotifier> notifier;
  // Holds what the turns start (see containment.h); null: nothing is
  // contained and no start-up line says so.
  std::shared_ptr<Containment> containment;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // Blocks until root ends; then returns root's error (the cancellation error
  // when a signal ended it), after reporting the disconnect if the agent had
  // registered.
  toolkit::Error Run(const toolkit::ContextPtr& root) { return Run(root, root); }

  // As above, with a drain: polling is root itself or derived from it, and
  // ending it alone is a weaker stop. The agent takes no more commands (a
  // long poll in progress is cut short and not logged as a failure) but
  // keeps its heartbeats, lets the running turn run to its end and report,
  // then reports the disconnect and returns polling's error. Before the
  // first registration succeeds it returns at once, without a disconnect.
  // An end of root during the drain stops the agent as it always does.
  toolkit::Error Run(const toolkit::ContextPtr& root, const toolkit::ContextPtr& polling);

  // Test support: blocks until every thread the Runner started has ended
  // (they all end once the root context has ended).
  void WaitForTasks() { tasks_->Wait(); }

  Runner(const Config& config, toolkit::Logger& logger, RunnerOptions options);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

 private:
  // Registers (probing the Codex CLI's version for each attempt) every
  // registration_retry until the controller accepts the agent; gives the
  // heartbeat interval it asked for, or ctx's error.
  toolkit::Result<int64_t> RegisterUntilReady(const toolkit::ContextPtr& ctx)
      EXCLUDES(mu_, version_mu_);
  // The heartbeat thread's loop, until ctx ends.
  void HeartbeatLoop(const toolkit::ContextPtr& ctx, std::chrono::steady_clock::duration interval)
      EXCLUDES(version_mu_);
  // The poll loop, once registered: until root ends, or polling does (a drain).
  toolkit::Error PollCommands(const toolkit::ContextPtr& root, const toolkit::ContextPtr& polling);
  // Starts a conversation turn when the slot is free; on the poll thread.
  void HandleCommand(const toolkit::ContextPtr& ctx, model::response::CommandDispatch command)
      EXCLUDES(mu_);
  // Frees the slot once the turn's thread is done with it.
  void FinishTurn() EXCLUDES(mu_);
  // Run's result once root has ended: root's error, after root's end has
  // reached every context derived from it (the running turn's among them).
  toolkit::Error Stopped(const toolkit::ContextPtr& root);
  // The rest of Run once polling has ended but root has not.
  toolkit::Error Drain(const toolkit::ContextPtr& root, const toolkit::ContextPtr& polling)
      EXCLUDES(mu_);
  void Disconnect();

  // Starts fn on a detached thread that keeps this Runner alive.
  void StartTask(std::function<void(Runner&)> fn);

  const Config config_;
  const RunnerTimings timings_;
  const std::shared_ptr<Client> client_;
  const Executor executor_;
  const std::shared_ptr<Containment> containment_;
  toolkit::Logger& logger_;
  ServiceStatus status_;

  // True while a turn owns the turn slot; taken only by compare-and-swap.
  std::atomic<bool> busy_{false};
  // Codex version text of the last successful registration, replaced whole.
  toolkit::Mutex version_mu_;
  std::string codex_version_ GUARDED_BY(version_mu_);

  toolkit::Mutex mu_;
  // The running turn, from its acknowledgement until its slot is freed.
  std::shared_ptr<Turn> current_turn_ GUARDED_BY(mu_);
  // Ends when the running turn's slot is freed (or root ends), so that a
  // drain can wait for the turn without polling for it.
  toolkit::ContextPtr current_finished_ GUARDED_BY(mu_);

  const std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
};

std::shared_ptr<Runner> NewRunner(const Config& config, toolkit::Logger& logger,
                                  RunnerOptions options = {});

}  // namespace agent
