#include "agent/turn.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "agent/cli/arg_redaction.h"
#include "agent/cli/cli_command.h"
#include "agent/cli/turn_processes.h"
#include "agent/cli/workspace.h"
#include "agent/service/build_info.h"
#include "agent/ticker.h"
#include "model/control_status.h"
#include "model/permission_mode.h"
#include "toolkit/duration.h"
#include "toolkit/format.h"
#include "toolkit/quote.h"
#include "toolkit/text.h"
#include "toolkit/utf8.h"

namespace agent {

using model::request::MessageResultRequest;
using toolkit::Context;
using toolkit::ContextPtr;
using toolkit::Status;

namespace {

TurnResult Failed(const toolkit::Error& err) { return TurnResult{false, "", err.message()}; }

// Ends a turn's leftovers on a thread of its own when there are any, and
// finishes the turn's processes (the CPU line) when it goes out of scope.
class LeftoverEnding {
 public:
  explicit LeftoverEnding(TurnProcesses* processes) : processes_(processes) {
    if (processes_ != nullptr && processes_->AnythingLeft()) {
      thread_ = std::thread([this] { processes_->EndLeftovers(); });
    }
  }
  ~LeftoverEnding() {
    if (thread_.joinable()) thread_.join();
    if (processes_ != nullptr) processes_->Finish();
  }
  LeftoverEnding(const LeftoverEnding&) = delete;
  LeftoverEnding& operator=(const LeftoverEnding&) = delete;

 private:
  TurnProcesses* const processes_;
  std::thread thread_;
};

}  // namespace

Turn::Turn(TurnServices services, const ContextPtr& parent,
           model::response::CommandDispatch command)
    : services_(std::move(services)),
      command_(std::move(command)),
      parent_(parent),
      // Derived from root: root's end reaches it (and kills the CLI) before a
      // wait on root returns.
      ctx_(Context::WithCancel(parent)) {}

void Turn::Run() {
  // Declared first, so that it ends last: after the leftovers are ended.
  struct MarkEnded {
    const ContextPtr& ended;
    ~MarkEnded() { ended->Cancel(); }
  } mark_ended{processes_ended_};
  struct JoinWatcher {
    std::thread& watcher;
    ~JoinWatcher() {
      if (watcher.joinable()) watcher.join();
    }
  } join_watcher{watcher_};
  if (!prepared_) Prepare();
  services_.logger.Print(start_line_);
  services_.status.TurnStarted(command_.assistant_message_id, command_.cli_type,
                               std::chrono::system_clock::now());
  // Until the report is settled: delivered, or given up with the parent.
  struct FinishedOnReturn {
    ServiceStatus& status;
    ~FinishedOnReturn() { status.TurnFinished(); }
  } finished_on_return{services_.status};

  if (services_.containment != nullptr && processes_ == nullptr) BeginProcesses();
  if (processes_ != nullptr) cgroup_fd_ = processes_->cgroup_fd();
  auto uploader = MessageUploader::New(parent_, services_.client, command_.assistant_message_id,
                                       command_.next_chunk_sequence, services_.timings.uploader);
  bool timed_out = false;
  TurnResult result = RunCommand(*uploader, &timed_out);
  // What the CLI left is ended beside the report, which does not wait for
  // it; the turn is over when both are done (and the CPU line follows the
  // finish line).
  LeftoverEnding leftovers(processes_.get());
  Status closed = uploader->Close(parent_);
  if (!closed) {
    result.success = false;
    if (result.error_message.empty()) {
      result.error_message = "upload assistant response: " + closed.error().message();
    }
  }
  MessageResultRequest report = Report(result, timed_out);
  if (!Deliver(report)) return;
  LogFinish(result.success, report);
}

void Turn::Prepare() {
  plan_ = TurnPlan::FromDispatch(services_.config, command_);
  start_line_ = StartLine();
  // Without cgroups, beginning the turn's processes only notes what runs
  // now: it shows nothing and makes nothing. A cgroup is made (and a failure
  // to make one logged) only once the turn has started.
  if (services_.containment != nullptr && !services_.containment->cgroup_base()) {
    BeginProcesses();
  }
  prepared_ = true;
}

void Turn::BeginProcesses() {
  processes_ =
      services_.containment->BeginTurn(command_.assistant_message_id.String(), services_.logger);
}

std::string Turn::StartLine() const {
  // An unsupported CLI type shows no program and no arguments.
  std::string_view executable;
  std::vector<std::string> args;
  if (plan_.command) {
    executable = plan_.command->logged_executable();
    args = SanitizeCliArgs(plan_.command->args());
  }
  // The controller's texts are shown as bounded excerpts: one dispatch must
  // not make a line of megabytes.
  return toolkit::Format(
      "starting conversation turn %s cli=%s permission-mode=%s executable=%q args=%q "
      "workspace-root=%q working-directory=%q sandbox=%s network-access=%s agent-version=%s",
      command_.assistant_message_id.String(), toolkit::Excerpt(command_.cli_type),
      model::PermissionModeText(plan_.permission_mode), executable, args,
      services_.config.workspace_root, toolkit::Excerpt(command_.working_directory), plan_.sandbox,
      plan_.network_access, kAgentVersion);
}

TurnResult Turn::RunCommand(MessageUploader& uploader, bool* timed_out) {
  const Config& config = services_.config;
  ContextPtr watch_ctx = Context::WithCancel(parent_);
  // Started once the CLI runs, so that its start does not wait for a thread;
  // a CLI that never starts has nothing to pause or cancel.
  auto start_watcher = [this, &watch_ctx] {
    watcher_ = std::thread([this, watch_ctx] { WatchControl(watch_ctx); });
  };
  ChunkEmitter emit = [&uploader](std::string_view piece) { uploader.Append(piece); };

  // The time limit ends the run the way a cancel does (the CLI's whole group
  // is killed), but only the run: a pause, cancel or shutdown that came
  // first ends it with the turn context's error instead.
  ContextPtr run_ctx = ctx_;
  if (config.turn_timeout_seconds > 0) {
    run_ctx = Context::WithTimeout(ctx_, toolkit::CappedSeconds(config.turn_timeout_seconds));
  }
  TurnResult result =
      ExecuteTurn(services_.executor, run_ctx, plan_, emit, cgroup_fd_, start_watcher);
  // A CLI that succeeded just as the limit passed was not cut short by it.
  std::optional<toolkit::Error> run_err = run_ctx->Err();
  *timed_out =
      run_ctx != ctx_ && !result.success && run_err && run_err->Same(toolkit::DeadlineExceeded());
  run_ctx->Cancel();  // stops its timer when the CLI ended in time
  {
    toolkit::MutexLock lock(&stop_mu_);
    watch_closed_ = true;
  }
  watch_ctx->Cancel();
  if (*timed_out) {
    services_.logger.Printf("conversation turn %s timed out after %d seconds",
                            command_.assistant_message_id.String(), config.turn_timeout_seconds);
    result.success = false;
    result.error_message =
        toolkit::Format("turn timed out after %d seconds", config.turn_timeout_seconds);
  }
  return result;
}

void Turn::WatchControl(const ContextPtr& ctx) {
  Ticker ticker(services_.timings.control_poll);
  do {
    auto status = services_.client->CommandStatus(ctx, command_.command_id);
    if (status) {
      if (*status == model::kStatusPauseRequested || *status == model::kStatusPaused) {
        Stop(StopReason::kPaused);
        return;
      }
      if (*status == model::kStatusCancelled) {
        Stop(StopReason::kCancelled);
        return;
      }
    } else if (!ctx->Done()) {
      // Once the watch is closed the turn may already have logged its end.
      toolkit::MutexLock lock(&stop_mu_);
      if (!watch_closed_) {
        services_.logger.Printf("command control poll failed: %v", status.error());
      }
    }
  } while (ticker.Wait(ctx));
}

void Turn::Stop(StopReason reason) {
  toolkit::MutexLock lock(&stop_mu_);
  if (watch_closed_) return;
  stop_reason_.store(reason);
  ctx_->Cancel();
}

MessageResultRequest Turn::Report(const TurnResult& result, bool timed_out) const {
  MessageResultRequest report;
  report.message_id = command_.assistant_message_id;
  report.success = result.success;
  report.content = result.content;
  report.error_message = result.error_message;
  // The time limit, when it came first, decides alone: a pause or cancel
  // recorded after it found the CLI already dead.
  const StopReason stop = timed_out ? StopReason::kNone : stop_reason_.load();
  if (stop != StopReason::kNone) {
    report.success = false;
    report.paused = stop == StopReason::kPaused;
    report.cancelled = stop == StopReason::kCancelled;
    report.error_message.clear();
  }
  return report;
}

bool Turn::Deliver(const MessageResultRequest& report) const {
  const std::chrono::seconds attempt_timeout =
      toolkit::CappedSeconds(services_.config.request_timeout_seconds);
  for (;;) {
    ContextPtr attempt = Context::WithTimeout(parent_, attempt_timeout);
    Status sent = services_.client->Complete(attempt, report);
    attempt->Cancel();
    if (sent) return true;
    services_.logger.Printf("report conversation result failed: %v", sent.error());
    if (!toolkit::SleepFor(parent_, services_.timings.result_retry)) return false;
  }
}

void Turn::LogFinish(bool cli_success, const MessageResultRequest& report) const {
  const std::string id = command_.assistant_message_id.String();
  services_.logger.Printf("finished conversation turn %s success=%t", id, cli_success);
  // Why, in the line after: the finish line shows the CLI's own outcome,
  // which a pause or cancel does not change.
  if (report.paused) {
    services_.logger.Printf("conversation turn %s paused", id);
  } else if (report.cancelled) {
    services_.logger.Printf("conversation turn %s cancelled", id);
  } else if (!report.success) {
    services_.logger.Printf("conversation turn %s failed: %s", id,
                            FailureLogText(report.error_message));
  }
}

TurnResult ExecuteTurn(const Executor& executor, const ContextPtr& ctx, const TurnPlan& plan,
                       const ChunkEmitter& emit, int cgroup_fd,
                       const std::function<void()>& started) {
  auto workspace = Workspace::Open(plan.workspace_root, plan.working_directory);
  if (!workspace) return Failed(workspace.error());
  if (!plan.command) {
    // As received, untrimmed; a bounded excerpt of an absurdly long one.
    return TurnResult{false, "", "unsupported CLI type: " + toolkit::Excerpt(plan.cli_type)};
  }
  return executor.Run(ctx, *plan.command, *workspace, plan.prompt, emit, cgroup_fd, started);
}

std::string FailureLogText(std::string_view error_message) {
  constexpr size_t kLimit = 1000;
  std::string out;
  std::string_view rest = error_message;
  while (!rest.empty()) {
    char32_t rune;
    size_t n = toolkit::DecodeUtf8(rest, &rune);
    if (n == 0) n = 1;  // an invalid byte stands alone
    // One character at a time, so that the cut never splits an escape.
    std::string piece = toolkit::EscapeControls(rest.substr(0, n));
    if (out.size() + piece.size() > kLimit) break;
    out += piece;
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace agent
