// What the in-process runner tests share: an agent configuration against a
// local controller whose Codex and Claude commands are one fake CLI, and the
// runner's pauses and periods shortened (one heartbeat second is 50 ms).
#pragma once

#include <chrono>
#include <string>

#include "agent/runner.h"
#include "agent/service/config.h"

namespace test_support {

inline agent::Config UnitRunnerConfig(const std::string& controller_url,
                                      const std::string& workspace, const std::string& cli) {
  agent::Config config;
  config.controller_url = controller_url;
  config.registration_token = "unit-registration-token";
  config.agent_key = "unit-agent";
  config.name = "unit-name";
  config.workspace_root = workspace;
  config.codex_command = cli;
  config.codex_args = {"exec", "--json", "--skip-git-repo-check", "-"};
  config.claude_command = cli;
  config.claude_args = {"-p"};
  config.poll_wait_seconds = 1;
  config.request_timeout_seconds = 5;
  config.log_file = workspace + "/unused.log";
  config.hostname = "unit-host";
  config.source_path = "/etc/remote-agent/unit.yaml";
  return config;
}

inline agent::RunnerOptions FastRunnerOptions() {
  using namespace std::chrono_literals;
  agent::RunnerOptions options;
  auto& t = options.timings;
  t.registration_retry = 20ms;
  t.poll_retry = 20ms;
  t.default_heartbeat = 50ms;
  t.heartbeat_unit = 50ms;
  t.turn.result_retry = 20ms;
  t.turn.control_poll = 20ms;
  t.turn.uploader = agent::UploaderTimings{20ms, 20ms};
  return options;
}

}  // namespace test_support
