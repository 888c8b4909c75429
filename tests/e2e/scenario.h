// Scenario: one local controller on loopback and one real agent against it,
// for the end-to-end tests; with the waits those tests share. Owned by one
// test; the waits may be called while the agent's threads run.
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

using namespace std::chrono_literals;
using controller::CommandOrder;
using controller::Json;
using controller::LocalController;
using controller::QueuedCommand;

inline constexpr char kToken[] = "e2e-registration-secret";

struct Scenario {
  std::unique_ptr<LocalController> controller;
  std::unique_ptr<AgentProcess> agent;

  Scenario() : Scenario(30) {}
  // setup's controller address and token are filled in here.
  explicit Scenario(long heartbeat_seconds, AgentSetup setup = {},
                    std::chrono::milliseconds ack_timeout = 10s) {
    controller::Options options;
    options.registration_token = kToken;
    options.heartbeat_interval_seconds = heartbeat_seconds;
    options.ack_timeout = ack_timeout;
    auto started = LocalController::Start(options);
    if (!started) throw std::runtime_error(started.error().message());
    controller = std::move(*started);
    setup.controller_url = controller->BaseUrl();
    setup.registration_token = kToken;
    agent = std::make_unique<AgentProcess>(setup);
  }

  // Starts the agent and waits for its first accepted registration.
  void StartRegistered() {
    agent->Start();
    ASSERT_TRUE(controller->WaitFor([&] { return !controller->Registrations().empty(); }))
        << agent->ReadStderr();
  }

  QueuedCommand Queue(std::string cli, std::string prompt, std::string mode = "FULL_ACCESS") {
    CommandOrder order;
    order.cli_type = std::move(cli);
    order.prompt = std::move(prompt);
    order.permission_mode = std::move(mode);
    order.working_directory = ".";
    return controller->QueueCommand(order);
  }

  bool WaitText(const QueuedCommand& turn, const std::string& needle) {
    return controller->WaitFor([&] {
      return controller->MessageText(turn.assistant_message_id).find(needle) != std::string::npos;
    });
  }

  std::optional<Json> WaitResult(const QueuedCommand& turn,
                                 std::chrono::milliseconds timeout = 15s) {
    bool arrived = controller->WaitFor(
        [&] { return !controller->Results(turn.assistant_message_id).empty(); }, timeout);
    if (!arrived) return std::nullopt;
    return controller->Results(turn.assistant_message_id).front();
  }

  // SIGTERM, then the exit status (nullopt when the agent did not end).
  std::optional<int> Stop() {
    agent->Signal(SIGTERM);
    return agent->Wait(15s);
  }
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline bool LogHas(const std::string& log, const std::string& needle) {
  return log.find(needle) != std::string::npos;
}

}  // namespace e2e
