// Turn: one conversation turn, from its start line to the result the
// controller accepted. It reads the dispatch once into a plan (the command
// line among it) and logs it, runs the command in the checked working
// directory while a control watcher polls for a pause or a cancel and an
// uploader streams the output, then reports the result until the controller
// accepts it. It tells the service status when it starts and when it ends.
//
// Ownership: the Runner makes a Turn for each conversation command it takes
// and shares it with the thread that runs it. The Turn owns its context (a
// child of the agent's root context that a pause, a cancel or the agent's
// end ends, killing the CLI), its control watcher (a thread that Run starts
// once the CLI runs and joins before it returns) and its uploader (made and
// destroyed by Run). What TurnServices names is borrowed and must outlive
// the Turn.
// Threads: Prepare and Run are called once each, on the turn's own thread;
// message_id from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/cli/containment.h"
#include "agent/cli/executor.h"
#include "agent/cli/turn_output.h"
#include "agent/cli/turn_processes.h"
#include "agent/client/client.h"
#include "agent/client/message_uploader.h"
#include "agent/service/config.h"
#include "agent/service/service_status.h"
#include "agent/turn_plan.h"
#include "model/request.h"
#include "model/response.h"
#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/logger.h"
#include "toolkit/mutex.h"
#include "toolkit/snowflake/id.h"

namespace agent {

// The product's fixed pauses and periods of a turn; tests shorten them.
struct TurnTimings {
  using Duration = std::chrono::steady_clock::duration;
  // Pause before a report the controller did not accept is sent again.
  Duration result_retry = std::chrono::seconds(5);
  // Period of the control watcher's polls.
  Duration control_poll = std::chrono::milliseconds(750);
  UploaderTimings uploader;
};

// What a turn uses but does not own.
struct TurnServices {
  const Config& config;
  const TurnTimings& timings;
  std::shared_ptr<Client> client;
  const Executor& executor;
  toolkit::Logger& logger;
  ServiceStatus& status;
  // Holds what each turn starts; null: nothing is contained.
  Containment* containment = nullptr;
};

// Why a turn's CLI was stopped from outside, as the controller asked.
enum class StopReason { kNone, kPaused, kCancelled };

class Turn {
 public:
  // The turn of a conversation command the controller dispatched; Run only
  // once the agent's acknowledgement was accepted. parent is the agent's
  // root context: its end stops the CLI, the uploads and the report.
  Turn(TurnServices services, const toolkit::ContextPtr& parent,
       model::response::CommandDispatch command);
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Reads the dispatch into the plan and words the start line, showing and
  // starting nothing: the Runner calls it while the acknowledgement is on
  // the wire. Run calls it when nobody did.
  void Prepare();

  // Runs the turn to its end: returns once the controller has accepted the
  // report, or once the parent context has ended.
  void Run();

  // The assistant message the turn answers.
  snowflake::ID message_id() const { return command_.assistant_message_id; }

  // Blocks until Run has ended what the turn's CLI left running (or has
  // returned without starting it); from any thread.
  void WaitProcessesEnded() const { processes_ended_->Wait(); }

 private:
  std::string StartLine() const;
  void BeginProcesses();
  // Runs the plan while the control watcher runs, within the time limit.
  TurnResult RunCommand(MessageUploader& uploader, bool* timed_out);
  // Polls the command's control status until a pause or cancel stops the
  // turn, or ctx ends. On the watcher's thread.
  void WatchControl(const toolkit::ContextPtr& ctx);
  void Stop(StopReason reason);
  model::request::MessageResultRequest Report(const TurnResult& result, bool timed_out) const;
  // Sends the report until the controller accepts it; false when the parent
  // context ended first.
  bool Deliver(const model::request::MessageResultRequest& report) const;
  void LogFinish(bool cli_success, const model::request::MessageResultRequest& report) const;

  const TurnServices services_;
  const model::response::CommandDispatch command_;
  // Read from command_ by Prepare, on the turn's thread: building the
  // command line searches PATH, which must not hold up the poll loop.
  TurnPlan plan_;
  std::string start_line_;
  bool prepared_ = false;
  // What the turn starts: begun before its CLI starts, finished by Run.
  std::unique_ptr<TurnProcesses> processes_;
  const toolkit::ContextPtr parent_;
  const toolkit::ContextPtr ctx_;
  // Set by the control watcher before it ends the turn's context, until
  // RunCommand closes the watch once the CLI has ended; read by Run after
  // that. The watcher's thread is joined only after the report: a status
  // poll it still has in flight then changes nothing.
  toolkit::Mutex stop_mu_;
  bool watch_closed_ GUARDED_BY(stop_mu_) = false;
  std::atomic<StopReason> stop_reason_{StopReason::kNone};
  std::thread watcher_;
  // The cgroup the CLI starts in, set by Run before RunCommand; -1: none.
  int cgroup_fd_ = -1;
  // Ends when Run is past ending the turn's leftovers.
  const toolkit::ContextPtr processes_ended_ =
      toolkit::Context::WithCancel(toolkit::Context::Background());
};

// The part of a turn between its start line and its report, on its own so
// that tests and benchmarks can drive it without a controller: opens the
// plan's working directory below its workspace root (creating an
// agent-managed one), then runs the command there with the prompt on its
// standard input until it ends or ctx ends. A working directory that fails
// its checks fails the turn before an unsupported CLI type does. cgroup_fd
// and started: see Executor::Run.
TurnResult ExecuteTurn(const Executor& executor, const toolkit::ContextPtr& ctx,
                       const TurnPlan& plan, const ChunkEmitter& emit, int cgroup_fd = -1,
                       const std::function<void()>& started = {});

// A report's error text for the "failed: " log line: control characters
// escaped, then cut to at most 1000 bytes (never inside a UTF-8 character or
// an escape), so that a CLI's long or hostile standard error can neither
// flood the log nor forge lines in it.
std::string FailureLogText(std::string_view error_message);

}  // namespace agent
