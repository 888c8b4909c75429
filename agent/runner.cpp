#include "agent/runner.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "agent/cli/cli_command.h"
#include "agent/cli/executable_search.h"
#include "agent/client/url_redact.h"
#include "agent/service/build_info.h"
#include "agent/service/process_info.h"
#include "agent/service/token_fingerprint.h"
#include "agent/ticker.h"
#include "model/command_type.h"
#include "model/permission_mode.h"
#include "model/request.h"
#include "toolkit/duration.h"
#include "toolkit/format.h"
#include "toolkit/text.h"

namespace agent {

using model::response::CommandDispatch;
using toolkit::Context;
using toolkit::ContextPtr;
using toolkit::MutexLock;
using toolkit::Status;

namespace {

// The record every registration attempt starts from; the attempt fills in
// the Codex version and the running turn's message.
model::request::RegisterRequest RegistrationRecord(const Config& config) {
  model::request::RegisterRequest request;
  request.agent_key = config.agent_key;
  request.hostname = config.hostname;
  request.operating_system = "linux";
  request.architecture = std::string(BuildArchitecture());
  request.cpu_info = toolkit::Format("%d logical CPUs", LogicalCpuCount());
  request.memory_total = 0;
  request.agent_version = std::string(kAgentVersion);
  return request;
}

// The start-up line on how the Codex CLI runs a FULL_ACCESS turn, after a
// warning when the CLI cannot be found.
void LogCodexExecutionPolicy(const Config& config, toolkit::Logger& logger) {
  std::string policy = CodexExecutionPolicy(config, model::PermissionMode::kFullAccess);
  auto found = LookPath(config.codex_command);
  if (!found) {
    logger.Printf("codex executable lookup failed command=%q: %v", config.codex_command,
                  found.error());
  }
  logger.Print(policy);
}

}  // namespace

std::shared_ptr<Runner> NewRunner(const Config& config, toolkit::Logger& logger,
                                  RunnerOptions options) {
  return std::make_shared<Runner>(config, logger, std::move(options));
}

Runner::Runner(const Config& config, toolkit::Logger& logger, RunnerOptions options)
    : config_(config),
      timings_(options.timings),
      client_(std::make_shared<Client>(config, std::move(options.client))),
      containment_(std::move(options.containment)),
      logger_(logger),
      status_(std::move(options.notifier)) {}

void Runner::StartTask(std::function<void(Runner&)> fn) {
  tasks_->Add();
  std::thread([self = shared_from_this(), tasks = tasks_, fn = std::move(fn)]() mutable {
    fn(*self);
    // The Runner may be destroyed here, before the group lets a waiter go.
    self.reset();
    tasks->Done();
  }).detach();
}

toolkit::Error Runner::Run(const ContextPtr& root, const ContextPtr& polling) {
  status_.Ready();
  logger_.Printf(
      "starting with config=%q controller=%q agent-key=%q registration-token-fingerprint=%s",
      config_.source_path, RedactUrl(config_.controller_url), config_.agent_key,
      TokenFingerprint(config_.registration_token));
  LogCodexExecutionPolicy(config_, logger_);
  if (containment_) logger_.Print(containment_->description());

  // A drain before the agent is known to the controller has nothing to wait
  // for: it ends the agent as a shutdown there does, without a disconnect.
  auto interval_seconds = RegisterUntilReady(polling);
  if (!interval_seconds) {
    if (!root->Done()) logger_.Print("draining: not registered yet, stopping");
    status_.Stopping();
    return interval_seconds.error();
  }

  struct DisconnectOnReturn {
    Runner& runner;
    ~DisconnectOnReturn() { runner.Disconnect(); }
  } disconnect_on_return{*this};

  // The controller's number is capped so that it cannot overflow the clock's
  // duration type.
  std::chrono::steady_clock::duration interval =
      *interval_seconds > 0 ? toolkit::CapAtCentury(*interval_seconds) * timings_.heartbeat_unit
                            : timings_.default_heartbeat;
  StartTask([root, interval](Runner& self) { self.HeartbeatLoop(root, interval); });
  return PollCommands(root, polling);
}

toolkit::Result<int64_t> Runner::RegisterUntilReady(const ContextPtr& ctx) {
  status_.Registering();
  for (;;) {
    model::request::RegisterRequest request = RegistrationRecord(config_);
    {
      MutexLock lock(&mu_);
      if (current_turn_) request.current_message_id = current_turn_->message_id();
    }
    {
      ContextPtr probe = Context::WithTimeout(ctx, timings_.version_probe_timeout);
      request.codex_version = executor_.CliVersion(probe, config_.codex_command).value_or("");
      probe->Cancel();
    }
    auto result = client_->Register(ctx, request);
    if (result) {
      {
        MutexLock lock(&version_mu_);
        codex_version_ = request.codex_version;
      }
      logger_.Printf("registered agent %s as %s", config_.name, result->agent_id.String());
      status_.Registered(result->agent_id);
      return result->heartbeat_interval_seconds;
    }
    logger_.Printf("registration failed for agent-key %q at %s using config %q: %v",
                   config_.agent_key, RedactUrl(config_.controller_url), config_.source_path,
                   result.error());
    if (!ctx->Done()) status_.ControllerFailed(result.error(), std::chrono::system_clock::now());
    if (!toolkit::SleepFor(ctx, timings_.registration_retry)) return toolkit::Fail(*ctx->Err());
  }
}

void Runner::HeartbeatLoop(const ContextPtr& ctx, std::chrono::steady_clock::duration interval) {
  Ticker ticker(interval);
  while (ticker.Wait(ctx)) {
    model::request::HeartbeatRequest request;
    request.cpu_usage = 0;
    request.memory_used = ResidentMemoryBytes();
    {
      MutexLock lock(&version_mu_);
      request.codex_version = codex_version_;
    }
    request.busy = busy_.load();
    Status status = client_->Heartbeat(ctx, request);
    if (!status) logger_.Printf("heartbeat failed: %v", status.error());
  }
}

toolkit::Error Runner::PollCommands(const ContextPtr& root, const ContextPtr& polling) {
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
      if (!toolkit::SleepFor(polling, timings_.poll_retry)) {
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
  const snowflake::ID command_id = command.command_id;
  auto turn = std::make_shared<Turn>(TurnServices{config_, timings_.turn, client_, executor_,
                                                  logger_, status_, containment_.get()},
                                     ctx, std::move(command));
  // The turn's thread starts while the acknowledgement is on the wire and
  // reads its plan meanwhile; it shows and starts nothing until the
  // controller has taken the acknowledgement. decided ends once the answer is
  // known (a one-shot event: nothing is cancelled by it).
  ContextPtr decided = Context::WithCancel(Context::Background());
  auto accepted = std::make_shared<std::atomic<bool>>(false);
  StartTask([turn, decided, accepted](Runner& self) mutable {
    turn->Prepare();
    decided->Wait();
    if (accepted->load()) {
      turn->Run();
      self.FinishTurn();
    }
    turn.reset();  // the Turn ends on its own thread, before the task counts as done
  });
  Status ack = client_->Acknowledge(ctx, command_id);
  if (!ack) {
    turn.reset();  // so that the Turn still ends on its own thread
    decided->Cancel();
    busy_.store(false);
    logger_.Printf("acknowledge conversation command failed: %v", ack.error());
    return;
  }
  {
    MutexLock lock(&mu_);
    current_turn_ = std::move(turn);
    current_finished_ = Context::WithCancel(ctx);
  }
  accepted->store(true);
  decided->Cancel();
}

void Runner::FinishTurn() {
  ContextPtr finished;
  {
    MutexLock lock(&mu_);
    current_turn_.reset();
    finished = std::move(current_finished_);
  }
  busy_.store(false);
  if (finished) finished->Cancel();  // wakes a drain waiting for this turn
}

toolkit::Error Runner::Drain(const ContextPtr& root, const ContextPtr& polling) {
  ContextPtr finished;
  snowflake::ID message;
  {
    MutexLock lock(&mu_);
    finished = current_finished_;
    if (current_turn_) message = current_turn_->message_id();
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
  return *polling->Err();
}

toolkit::Error Runner::Stopped(const ContextPtr& root) {
  // root is marked ended before its callbacks run, and one of them ends the
  // running turn's context, which kills the CLI's process group. Waiting for
  // them means the CLI is dead before the process may exit (a wait on
  // polling, which root ends through an earlier callback, does not promise
  // that).
  root->Wait();
  // What the running turn's CLI left is ended before the disconnect is
  // reported (the turn's thread does it once its CLI has died).
  std::shared_ptr<Turn> turn;
  {
    MutexLock lock(&mu_);
    turn = current_turn_;
  }
  if (turn) turn->WaitProcessesEnded();
  return *root->Err();
}

void Runner::Disconnect() {
  status_.Stopping();
  ContextPtr ctx = Context::WithTimeout(Context::Background(), timings_.disconnect_timeout);
  Status status = client_->Disconnect(ctx);
  if (!status) logger_.Printf("report agent disconnect failed: %v", status.error());
  ctx->Cancel();
}

}  // namespace agent
