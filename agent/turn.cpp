#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/log_uploader.h"
#include "agent/runner.h"
#include "agent/ticker.h"
#include "model/conversation.h"
#include "toolkit/text.h"

namespace agent {

using model::response::CommandDispatch;
using toolkit::Context;
using toolkit::ContextPtr;
using toolkit::Status;

void Runner::handleCommand(const ContextPtr& ctx, CommandDispatch command) {
  if (command.Type != "CONVERSATION_TURN") {
    logger_.Printf("ignored unsupported command type %q", command.Type);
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
  }
  startTask([turn_ctx, ctx, command = std::move(command)](Runner& self) mutable {
    self.execute(turn_ctx, ctx, std::move(command));
  });
}

void Runner::execute(const ContextPtr& turn_ctx, const ContextPtr& ctx, CommandDispatch command) {
  struct FreeSlot {
    Runner& runner;
    ~FreeSlot() {
      {
        std::lock_guard<std::mutex> lock(runner.mu_);
        runner.current_message_ = snowflake::ID();
        runner.cancel_current_.reset();
      }
      runner.status_.TurnFinished();
      runner.busy_.store(false);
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
  if (toolkit::EqualFoldASCII(command.CLIType, "CODEX") && cli) {
    sandbox = codexSandboxMode(args);
    network = codexNetworkAccess(args);
  }
  logger_.Printf(
      "starting conversation turn %s cli=%s permission-mode=%s executable=%q args=%q "
      "workspace-root=%q working-directory=%q sandbox=%s network-access=%s agent-version=%s",
      command.AssistantMessageID.String(), command.CLIType,
      model::NormalizePermissionMode(command.PermissionMode), executable, sanitizeCLIArgs(args),
      config_.WorkspaceRoot, command.WorkingDirectory, sandbox, network, kAgentVersion);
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

  TurnResult result = executor_->ExecuteTurn(turn_ctx, command.CLIType, command.PermissionMode,
                                             command.WorkingDirectory, command.Prompt, emit);
  watch_ctx->Cancel();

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
  if (paused->load()) {
    report.Success = false;
    report.Paused = true;
    report.ErrorMessage.clear();
  }
  if (cancelled->load()) {
    report.Success = false;
    report.Cancelled = true;
    report.ErrorMessage.clear();
  }

  // The configured time-out has no upper bound; a century is as good as none
  // and cannot overflow the clock's duration type.
  constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;
  const std::chrono::seconds attempt_timeout(
      std::min(config_.RequestTimeoutSeconds, kMaxTimeoutSeconds));
  for (;;) {
    ContextPtr attempt = Context::WithTimeout(ctx, attempt_timeout);
    Status sent = client_->Complete(attempt, report);
    attempt->Cancel();
    if (sent) break;
    logger_.Printf("report conversation result failed: %v", sent.error());
    if (!sleepContext(ctx, timings_.result_retry)) return;
  }
  logger_.Printf("finished conversation turn %s success=%t", command.AssistantMessageID.String(),
                 result.Success);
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
