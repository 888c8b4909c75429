#include "agent/runner.h"

#include <algorithm>
#include <thread>

#include "agent/url_redact.h"
#include "model/cli_type.h"
#include "model/permission_mode.h"
#include "toolkit/context.h"
#include "toolkit/duration.h"
#include "toolkit/format.h"

namespace agent {

using toolkit::Context;
using toolkit::ContextPtr;
using toolkit::Status;

std::shared_ptr<Runner> NewRunner(const Config& config, toolkit::Logger& logger,
                                  RunnerOptions options) {
  return std::make_shared<Runner>(config, logger, std::move(options));
}

Runner::Runner(const Config& config, toolkit::Logger& logger, RunnerOptions options)
    : config_(config),
      timings_(options.timings),
      client_(std::make_shared<Client>(config, std::move(options.client))),
      executor_(std::make_shared<const Executor>(config)),
      logger_(logger),
      status_(std::move(options.notifier)) {}

std::string Runner::RedactedControllerURL() const { return RedactURL(config_.controller_url); }

void Runner::StartTask(std::function<void(Runner&)> fn) {
  tasks_->Add();
  std::thread([self = shared_from_this(), tasks = tasks_, fn = std::move(fn)]() mutable {
    fn(*self);
    // The Runner may be destroyed here, before the group lets a waiter go.
    self.reset();
    tasks->Done();
  }).detach();
}

Status Runner::Run(const ContextPtr& root, const ContextPtr& polling) {
  status_.Ready();
  logger_.Printf(
      "starting with config=%q controller=%q agent-key=%q registration-token-fingerprint=%s",
      config_.source_path, RedactedControllerURL(), config_.agent_key,
      TokenFingerprint(config_.registration_token));
  LogCodexExecutionPolicy();

  // A drain before the agent is known to the controller has nothing to wait
  // for: it ends the agent as a shutdown there does, without a disconnect.
  auto [interval_seconds, err] = RegisterUntilReady(polling);
  if (err) {
    if (!root->Done()) logger_.Print("draining: not registered yet, stopping");
    status_.Stopping();
    return toolkit::Fail(*err);
  }

  struct DisconnectOnReturn {
    Runner& runner;
    ~DisconnectOnReturn() { runner.Disconnect(); }
  } disconnect_on_return{*this};

  // The controller's number is capped so that it cannot overflow the clock's
  // duration type.
  std::chrono::steady_clock::duration interval =
      interval_seconds > 0 ? toolkit::CapAtCentury(interval_seconds) * timings_.heartbeat_unit
                           : timings_.default_heartbeat;
  StartTask([root, interval](Runner& self) { self.HeartbeatLoop(root, interval); });

  // polling ends with root, so root is asked first: only an end of polling
  // alone is a drain.
  for (;;) {
    if (root->Done()) return Stopped(root);
    if (polling->Done()) return Drain(root, polling);
    auto command = client_->NextCommand(polling, config_.poll_wait_seconds);
    if (!command) {
      if (polling->Done() && !root->Done()) continue;  // cut short by a drain
      logger_.Printf("command poll failed: %v", command.error());
      if (!root->Done() && !polling->Done()) {
        status_.ControllerFailed(command.error(), std::chrono::system_clock::now());
      }
      if (command.error().Has(toolkit::Error::kAuthentication)) {
        // A running turn needs the new token to report its result, so a
        // drain must not cut this registration short; with no turn it may.
        RegisterUntilReady(busy_.load() ? root : polling);
      }
      if (!SleepContext(polling, timings_.poll_retry)) {
        if (!root->Done()) continue;  // a drain
        return Stopped(root);
      }
      continue;
    }
    status_.ControllerReached();
    // A command that arrived as the drain began is still run: it was handed
    // to this agent and would otherwise wait at the controller.
    if (command->has_value()) HandleCommand(root, std::move(**command));
  }
}

Status Runner::Stopped(const ContextPtr& root) {
  // root is marked ended before its callbacks run, and one of them ends the
  // running turn's context, which kills the CLI's process group. Waiting for
  // them means the CLI is dead before the process may exit (a wait on
  // polling, which root ends through an earlier callback, does not promise
  // that).
  root->Wait();
  return toolkit::Fail(*root->Err());
}

Status Runner::Drain(const ContextPtr& root, const ContextPtr& polling) {
  ContextPtr finished;
  snowflake::ID message;
  {
    toolkit::MutexLock lock(&mu_);
    finished = current_finished_;
    message = current_message_;
  }
  if (finished) {
    logger_.Printf("draining: no more commands, waiting for conversation turn %s to finish",
                   message.String());
    finished->Wait();  // the turn's end, or root's
  } else {
    logger_.Print("draining: no more commands, no turn is running");
  }
  if (root->Done()) return Stopped(root);
  logger_.Print("drained: reporting the disconnect");
  return toolkit::Fail(*polling->Err());
}

void Runner::Disconnect() {
  status_.Stopping();
  ContextPtr ctx = Context::WithTimeout(Context::Background(), timings_.disconnect_timeout);
  Status status = client_->Disconnect(ctx);
  if (!status) logger_.Printf("report agent disconnect failed: %v", status.error());
  ctx->Cancel();
}

toolkit::Result<std::string> CodexExecutionPolicy(const Executor& executor,
                                                  std::string_view permission_mode) {
  auto command = executor.CliCommand(model::kCodexCli, permission_mode);
  if (!command) return toolkit::Fail(command.error());
  return toolkit::Format(
      "codex execution policy agent-version=%s executable=%q args=%q sandbox=%s "
      "network-access=%s",
      kAgentVersion, ResolveCLIExecutable(command->command, model::kCodexCli),
      SanitizeCLIArgs(command->args), CodexSandboxMode(command->args),
      CodexNetworkAccess(command->args));
}

void Runner::LogCodexExecutionPolicy() {
  auto policy = CodexExecutionPolicy(*executor_,
                                     model::PermissionModeText(model::PermissionMode::kFullAccess));
  if (!policy) {
    logger_.Printf("codex execution policy unavailable: %v", policy.error());
    return;
  }
  auto found = LookPath(config_.codex_command);
  if (!found) {
    logger_.Printf("codex executable lookup failed command=%q: %v", config_.codex_command,
                   found.error());
  }
  logger_.Print(*policy);
}

}  // namespace agent
