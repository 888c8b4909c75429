#include "agent/runner.h"

#include <algorithm>
#include <thread>

#include "agent/url_redact.h"
#include "toolkit/context.h"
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

std::string Runner::redactedControllerURL() const { return RedactURL(config_.ControllerURL); }

void Runner::startTask(std::function<void(Runner&)> fn) {
  tasks_->Add();
  std::thread([self = shared_from_this(), tasks = tasks_, fn = std::move(fn)]() mutable {
    fn(*self);
    // The Runner may be destroyed here, before the group lets a waiter go.
    self.reset();
    tasks->Done();
  }).detach();
}

Status Runner::Run(const ContextPtr& root) {
  status_.Ready();
  logger_.Printf(
      "starting with config=%q controller=%q agent-key=%q registration-token-fingerprint=%s",
      config_.sourcePath, redactedControllerURL(), config_.AgentKey,
      tokenFingerprint(config_.RegistrationToken));
  logCodexExecutionPolicy();

  auto [interval_seconds, err] = registerUntilReady(root);
  if (err) {
    status_.Stopping();
    return toolkit::Fail(*err);
  }

  struct DisconnectOnReturn {
    Runner& runner;
    ~DisconnectOnReturn() { runner.disconnect(); }
  } disconnect_on_return{*this};

  // The controller's number is capped so that it cannot overflow the clock's
  // duration type: a century is as good as never.
  constexpr int64_t kMaxHeartbeatSeconds = int64_t{100} * 365 * 24 * 3600;
  std::chrono::steady_clock::duration interval =
      interval_seconds > 0
          ? std::min(interval_seconds, kMaxHeartbeatSeconds) * timings_.heartbeat_unit
          : timings_.default_heartbeat;
  startTask([root, interval](Runner& self) { self.heartbeatLoop(root, interval); });

  for (;;) {
    if (root->Done()) {
      stopCurrent();
      return toolkit::Fail(*root->Err());
    }
    auto command = client_->NextCommand(root, config_.PollWaitSeconds);
    if (!command) {
      logger_.Printf("command poll failed: %v", command.error());
      if (!root->Done()) {
        status_.ControllerFailed(command.error(), std::chrono::system_clock::now());
      }
      if (isAuthenticationError(command.error())) registerUntilReady(root);
      if (!sleepContext(root, timings_.poll_retry)) {
        // The pause wakes as soon as root is marked ended, possibly before
        // the cancelling thread has reached the turn's context: cancel it
        // here so the CLI is dead before the process may exit.
        stopCurrent();
        return toolkit::Fail(*root->Err());
      }
      continue;
    }
    status_.ControllerReached();
    if (command->has_value()) handleCommand(root, std::move(**command));
  }
}

void Runner::disconnect() {
  status_.Stopping();
  ContextPtr ctx = Context::WithTimeout(Context::Background(), timings_.disconnect_timeout);
  Status status = client_->Disconnect(ctx);
  if (!status) logger_.Printf("report agent disconnect failed: %v", status.error());
  ctx->Cancel();
}

toolkit::Result<std::string> codexExecutionPolicy(const Executor& executor,
                                                  std::string_view permission_mode) {
  auto command = executor.cliCommand("CODEX", permission_mode);
  if (!command) return toolkit::Fail(command.error());
  return toolkit::Format(
      "codex execution policy agent-version=%s executable=%q args=%q sandbox=%s "
      "network-access=%s",
      kAgentVersion, resolveCLIExecutable(command->command, "CODEX"),
      sanitizeCLIArgs(command->args), codexSandboxMode(command->args),
      codexNetworkAccess(command->args));
}

void Runner::logCodexExecutionPolicy() {
  auto policy = codexExecutionPolicy(*executor_, "FULL_ACCESS");
  if (!policy) {
    logger_.Printf("codex execution policy unavailable: %v", policy.error());
    return;
  }
  auto found = LookPath(config_.CodexCommand);
  if (!found) {
    logger_.Printf("codex executable lookup failed command=%q: %v", config_.CodexCommand,
                   found.error());
  }
  logger_.Print(*policy);
}

}  // namespace agent
