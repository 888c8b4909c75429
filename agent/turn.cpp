#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/message_uploader.h"
#include "agent/runner.h"
#include "agent/ticker.h"
#include "model/cli_type.h"
#include "model/command_type.h"
#include "model/control_status.h"
#include "model/permission_mode.h"
#include "toolkit/duration.h"
#include "toolkit/format.h"
#include "toolkit/text.h"

namespace agent {

using model::response::CommandDispatch;
using toolkit::Context;
using toolkit::ContextPtr;
using toolkit::Status;

void Runner::HandleCommand(const ContextPtr& ctx, CommandDispatch command) {
  if (command.type != model::kConversationTurnCommand) {
    logger_.Printf("ignored unsupported command type %q", toolkit::Excerpt(command.type));
    return;
  }
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) {
    logger_.Printf("ignored conversation command %s while another turn is running",
                   command.command_id.String());
    return;
  }
  Status ack = client_->Acknowledge(ctx, command.command_id);
  if (!ack) {
    busy_.store(false);
    logger_.Printf("acknowledge conversation command failed: %v", ack.error());
    return;
  }
  // Derived from root: root's end reaches it (and kills the CLI) before a
  // wait on root returns.
  ContextPtr turn_ctx = Context::WithCancel(ctx);
  {
    toolkit::MutexLock lock(&mu_);
    current_message_ = command.assistant_message_id;
    current_finished_ = Context::WithCancel(ctx);
  }
  StartTask([turn_ctx, ctx, command = std::move(command)](Runner& self) mutable {
    self.Execute(turn_ctx, ctx, std::move(command));
  });
}

void Runner::Execute(const ContextPtr& turn_ctx, const ContextPtr& ctx, CommandDispatch command) {
  struct FreeSlot {
    Runner& runner;
    ~FreeSlot() {
      ContextPtr finished;
      {
        toolkit::MutexLock lock(&runner.mu_);
        runner.current_message_ = snowflake::ID();
        finished = std::move(runner.current_finished_);
      }
      runner.status_.TurnFinished();
      runner.busy_.store(false);
      if (finished) finished->Cancel();  // wakes a drain waiting for this turn
    }
  } free_slot{*this};

  std::string executable;
  std::vector<std::string> args;
  auto cli = executor_->CliCommand(command.cli_type, command.permission_mode);
  if (cli) {
    executable = ResolveCLIExecutable(cli->command, command.cli_type);
    args = cli->args;
  }
  std::string sandbox = "n/a";
  std::string network = "n/a";
  if (toolkit::EqualFold(command.cli_type, model::kCodexCli) && cli) {
    sandbox = CodexSandboxMode(args);
    network = CodexNetworkAccess(args);
  }
  // The controller's texts are shown as bounded excerpts: one dispatch must
  // not make a line of megabytes.
  logger_.Printf(
      "starting conversation turn %s cli=%s permission-mode=%s executable=%q args=%q "
      "workspace-root=%q working-directory=%q sandbox=%s network-access=%s agent-version=%s",
      command.assistant_message_id.String(), toolkit::Excerpt(command.cli_type),
      model::NormalizePermissionMode(command.permission_mode), executable, SanitizeCLIArgs(args),
      config_.workspace_root, toolkit::Excerpt(command.working_directory), sandbox, network,
      kAgentVersion);
  status_.TurnStarted(command.assistant_message_id, command.cli_type,
                      std::chrono::system_clock::now());

  auto uploader = MessageUploader::New(ctx, client_, command.assistant_message_id,
                                       command.next_chunk_sequence, timings_.uploader);
  ContextPtr watch_ctx = Context::WithCancel(ctx);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  StartTask([watch_ctx, id = command.command_id, paused, cancelled, turn_ctx](Runner& self) {
    self.WatchCommandControl(watch_ctx, id, paused, cancelled, turn_ctx);
  });
  ChunkEmitter emit = [u = uploader.get()](std::string_view piece) { u->Append(piece); };

  // The time limit ends the run the way a cancel does (the CLI's whole group
  // is killed), but only the run: a pause, cancel or shutdown that came
  // first ends it with the turn context's error instead.
  ContextPtr run_ctx = turn_ctx;
  if (config_.turn_timeout_seconds > 0) {
    run_ctx = Context::WithTimeout(turn_ctx, toolkit::CappedSeconds(config_.turn_timeout_seconds));
  }
  TurnResult result = executor_->ExecuteTurn(run_ctx, command.cli_type, command.permission_mode,
                                             command.working_directory, command.prompt, emit);
  // A CLI that succeeded just as the limit passed was not cut short by it.
  std::optional<toolkit::Error> run_err = run_ctx->Err();
  const bool timed_out = run_ctx != turn_ctx && !result.success && run_err &&
                         run_err->Same(toolkit::DeadlineExceeded());
  run_ctx->Cancel();  // stops its timer when the CLI ended in time
  watch_ctx->Cancel();
  if (timed_out) {
    logger_.Printf("conversation turn %s timed out after %d seconds",
                   command.assistant_message_id.String(), config_.turn_timeout_seconds);
    result.success = false;
    result.error_message =
        toolkit::Format("turn timed out after %d seconds", config_.turn_timeout_seconds);
  }

  Status closed = uploader->Close(ctx);
  if (!closed) {
    result.success = false;
    if (result.error_message.empty()) {
      result.error_message = "upload assistant response: " + closed.error().message();
    }
  }

  model::request::MessageResultRequest report;
  report.message_id = command.assistant_message_id;
  report.success = result.success;
  report.content = result.content;
  report.error_message = result.error_message;
  // The time limit, when it came first, decides alone: a pause or cancel
  // recorded after it found the CLI already dead.
  if (!timed_out && paused->load()) {
    report.success = false;
    report.paused = true;
    report.error_message.clear();
  }
  if (!timed_out && cancelled->load()) {
    report.success = false;
    report.cancelled = true;
    report.error_message.clear();
  }

  const std::chrono::seconds attempt_timeout =
      toolkit::CappedSeconds(config_.request_timeout_seconds);
  for (;;) {
    ContextPtr attempt = Context::WithTimeout(ctx, attempt_timeout);
    Status sent = client_->Complete(attempt, report);
    attempt->Cancel();
    if (sent) break;
    logger_.Printf("report conversation result failed: %v", sent.error());
    if (!SleepContext(ctx, timings_.result_retry)) return;
  }
  const std::string id = command.assistant_message_id.String();
  logger_.Printf("finished conversation turn %s success=%t", id, result.success);
  // Why, in the line after: the finish line shows the CLI's own outcome,
  // which a pause or cancel does not change.
  if (report.paused) {
    logger_.Printf("conversation turn %s paused", id);
  } else if (report.cancelled) {
    logger_.Printf("conversation turn %s cancelled", id);
  } else if (!report.success) {
    logger_.Printf("conversation turn %s failed: %s", id, FailureLogText(report.error_message));
  }
}

void Runner::WatchCommandControl(const ContextPtr& ctx, snowflake::ID command_id,
                                 std::shared_ptr<std::atomic<bool>> paused,
                                 std::shared_ptr<std::atomic<bool>> cancelled,
                                 ContextPtr turn_ctx) {
  Ticker ticker(timings_.control_poll);
  do {
    auto status = client_->CommandStatus(ctx, command_id);
    if (status) {
      if (*status == model::kStatusPauseRequested || *status == model::kStatusPaused) {
        paused->store(true);
        turn_ctx->Cancel();
        return;
      }
      if (*status == model::kStatusCancelled) {
        cancelled->store(true);
        turn_ctx->Cancel();
        return;
      }
    } else if (!ctx->Done()) {
      logger_.Printf("command control poll failed: %v", status.error());
    }
  } while (ticker.Wait(ctx));
}

}  // namespace agent
