// Scenario: one local controller on loopback and one real agent configured
// against it (not yet started), as the end-to-end tests use them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/local_controller.h"
#include "e2e/agent_process.h"

namespace e2e {

inline constexpr char kToken[] = "e2e-registration-secret";

struct Scenario {
  std::unique_ptr<controller::LocalController> controller;
  std::unique_ptr<AgentProcess> agent;

  Scenario() : Scenario(30) {}
  explicit Scenario(long heartbeat_seconds, std::vector<std::string> claude_args = {}) {
    controller::Options options;
    options.registration_token = kToken;
    options.heartbeat_interval_seconds = heartbeat_seconds;
    auto started = controller::LocalController::Start(options);
    if (!started) throw std::runtime_error(started.error().message());
    controller = std::move(*started);
    agent = std::make_unique<AgentProcess>(
        AgentSetup{controller->BaseURL(), kToken, 1, std::move(claude_args)});
  }

  // Starts the agent and waits for its first accepted registration.
  void StartRegistered() {
    agent->Start();
    ASSERT_TRUE(controller->WaitFor([&] { return !controller->Registrations().empty(); }))
        << agent->ReadStderr();
  }

  controller::QueuedCommand Queue(std::string cli, std::string prompt,
                                  std::string mode = "FULL_ACCESS") {
    controller::CommandOrder order;
    order.cli_type = std::move(cli);
    order.prompt = std::move(prompt);
    order.permission_mode = std::move(mode);
    order.working_directory = ".";
    return controller->QueueCommand(order);
  }

  bool WaitText(const controller::QueuedCommand& turn, const std::string& needle) {
    return controller->WaitFor([&] {
      return controller->MessageText(turn.assistant_message_id).find(needle) != std::string::npos;
    });
  }

  std::optional<controller::Json> WaitResult(
      const controller::QueuedCommand& turn,
      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    bool arrived = controller->WaitFor(
        [&] { return !controller->Results(turn.assistant_message_id).empty(); }, timeout);
    if (!arrived) return std::nullopt;
    return controller->Results(turn.assistant_message_id).front();
  }

  // SIGTERM, then the exit status (nullopt when the agent did not end).
  std::optional<int> Stop() {
    agent->Signal(SIGTERM);
    return agent->Wait(std::chrono::seconds(15));
  }
};

}  // namespace e2e
