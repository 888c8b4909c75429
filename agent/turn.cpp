#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/log_uploader.h"
#include "agent/runner.h"
#include "agent/ticker.h"
#include "model/conversation.h"
#include "toolkit/format.h"
#include "toolkit/text.h"

namespace agent {

using model::response::CommandDispatch;
using toolkit::Context;
using toolkit::ContextPtr;
using toolkit::Status;

namespace {

// Configured numbers of seconds have no upper bound; a century is as good as
// none and cannot overflow the clock's duration type.
constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;

std::chrono::seconds BoundedSeconds(int64_t seconds) {
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

}  // namespace

void Runner::handleCommand(const ContextPtr& ctx, CommandDispatch command) {
  if (command.Type != "CONVERSATION_TURN") {
    logger_.Printf("ignored unsupported command type %q", toolkit::Excerpt(command.Type));
    return;
  }
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) {
    logger_.Printf("ignored conversation command %s while another turn is running",
                   command.CommandID.String());
    return;
  }
  Status ack = client_->Acknowledge(ctx, command.CommandID);
  if (!ack) {
    busy_.store(false);
    logger_.Printf("acknowledge conversation command failed: %v", ack.error());
    return;
  }
  ContextPtr turn_ctx = Context::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_message_ = command.AssistantMessageID;
    cancel_current_ = turn_ctx;
    current_finished_ = Context::WithCancel(ctx);
  }
  startTask([turn_ctx, ctx, command = std::move(command)](Runner& self) mutable {
    self.execute(turn_ctx, ctx, std::move(command));
  });
}

void Runner::execute(const ContextPtr& turn_ctx, const ContextPtr& ctx, CommandDispatch command) {
  struct FreeSlot {
    Runner& runner;
    ~FreeSlot() {
      ContextPtr finished;
      {
        std::lock_guard<std::mutex> lock(runner.mu_);
        runner.current_message_ = snowflake::ID();
        runner.cancel_current_.reset();
        finished = std::move(runner.current_finished_);
      }
      runner.status_.TurnFinished();
      runner.busy_.store(false);
      if (finished) finished->Cancel();  // wakes a drain waiting for this turn
    }
  } free_slot{*this};

  std::string executable;
  std::vector<std::string> args;
  auto cli = executor_->cliCommand(command.CLIType, command.PermissionMode);
  if (cli) {
    executable = resolveCLIExecutable(cli->command, command.CLIType);
    args = cli->args;
  }
  std::string sandbox = "n/a";
  std::string network = "n/a";
  if (toolkit::EqualFold(command.CLIType, "CODEX") && cli) {
    sandbox = codexSandboxMode(args);
    network = codexNetworkAccess(args);
  }
  // The controller's texts are shown as bounded excerpts: one dispatch must
  // not make a line of megabytes.
  logger_.Printf(
      "starting conversation turn %s cli=%s permission-mode=%s executable=%q args=%q "
      "workspace-root=%q working-directory=%q sandbox=%s network-access=%s agent-version=%s",
      command.AssistantMessageID.String(), toolkit::Excerpt(command.CLIType),
      model::NormalizePermissionMode(command.PermissionMode), executable, sanitizeCLIArgs(args),
      config_.WorkspaceRoot, toolkit::Excerpt(command.WorkingDirectory), sandbox, network,
      kAgentVersion);
  status_.TurnStarted(command.AssistantMessageID, command.CLIType,
                      std::chrono::system_clock::now());

  auto uploader = messageUploader::New(ctx, client_, command.AssistantMessageID,
                                       command.NextChunkSequence, timings_.uploader);
  ContextPtr watch_ctx = Context::WithCancel(ctx);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  startTask([watch_ctx, id = command.CommandID, paused, cancelled, turn_ctx](Runner& self) {
    self.watchCommandControl(watch_ctx, id, paused, cancelled, turn_ctx);
  });
  ChunkEmitter emit = [u = uploader.get()](std::string_view piece) { u->Append(piece); };

  // The time limit ends the run the way a cancel does (the CLI's whole group
  // is killed), but only the run: a pause, cancel or shutdown that came
  // first ends it with the turn context's error instead.
  ContextPtr run_ctx = turn_ctx;
  if (config_.TurnTimeoutSeconds > 0) {
    run_ctx = Context::WithTimeout(turn_ctx, BoundedSeconds(config_.TurnTimeoutSeconds));
  }
  TurnResult result = executor_->ExecuteTurn(run_ctx, command.CLIType, command.PermissionMode,
                                             command.WorkingDirectory, command.Prompt, emit);
  // A CLI that succeeded just as the limit passed was not cut short by it.
  std::optional<toolkit::Error> run_err = run_ctx->Err();
  const bool timed_out = run_ctx != turn_ctx && !result.Success && run_err &&
                         run_err->Same(toolkit::DeadlineExceeded());
  run_ctx->Cancel();  // stops its timer when the CLI ended in time
  watch_ctx->Cancel();
  if (timed_out) {
    logger_.Printf("conversation turn %s timed out after %d seconds",
                   command.AssistantMessageID.String(), config_.TurnTimeoutSeconds);
    result.Success = false;
    result.ErrorMessage =
        toolkit::Format("turn timed out after %d seconds", config_.TurnTimeoutSeconds);
  }

  Status closed = uploader->Close(ctx);
  if (!closed) {
    result.Success = false;
    if (result.ErrorMessage.empty()) {
      result.ErrorMessage = "upload assistant response: " + closed.error().message();
    }
  }

  model::request::MessageResultRequest report;
  report.MessageID = command.AssistantMessageID;
  report.Success = result.Success;
  report.Content = result.Content;
  report.ErrorMessage = result.ErrorMessage;
  // The time limit, when it came first, decides alone: a pause or cancel
  // recorded after it found the CLI already dead.
  if (!timed_out && paused->load()) {
    report.Success = false;
    report.Paused = true;
    report.ErrorMessage.clear();
  }
  if (!timed_out && cancelled->load()) {
    report.Success = false;
    report.Cancelled = true;
    report.ErrorMessage.clear();
  }

  const std::chrono::seconds attempt_timeout = BoundedSeconds(config_.RequestTimeoutSeconds);
  for (;;) {
    ContextPtr attempt = Context::WithTimeout(ctx, attempt_timeout);
    Status sent = client_->Complete(attempt, report);
    attempt->Cancel();
    if (sent) break;
    logger_.Printf("report conversation result failed: %v", sent.error());
    if (!sleepContext(ctx, timings_.result_retry)) return;
  }
  const std::string id = command.AssistantMessageID.String();
  logger_.Printf("finished conversation turn %s success=%t", id, result.Success);
  // Why, in the line after: the finish line shows the CLI's own outcome,
  // which a pause or cancel does not change.
  if (report.Paused) {
    logger_.Printf("conversation turn %s paused", id);
  } else if (report.Cancelled) {
    logger_.Printf("conversation turn %s cancelled", id);
  } else if (!report.Success) {
    logger_.Printf("conversation turn %s failed: %s", id, failureLogText(report.ErrorMessage));
  }
}

void Runner::watchCommandControl(const ContextPtr& ctx, snowflake::ID command_id,
                                 std::shared_ptr<std::atomic<bool>> paused,
                                 std::shared_ptr<std::atomic<bool>> cancelled,
                                 ContextPtr turn_ctx) {
  Ticker ticker(timings_.control_poll);
  do {
    auto status = client_->CommandStatus(ctx, command_id);
    if (status) {
      if (*status == "PAUSE_REQUESTED" || *status == "PAUSED") {
        paused->store(true);
        turn_ctx->Cancel();
        return;
      }
      if (*status == "CANCELLED") {
        cancelled->store(true);
        turn_ctx->Cancel();
        return;
      }
    } else if (!ctx->Done()) {
      logger_.Printf("command control poll failed: %v", status.error());
    }
  } while (ticker.Wait(ctx));
}

void Runner::stopCurrent() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel_current_) cancel_current_->Cancel();
}

}  // namespace agent
