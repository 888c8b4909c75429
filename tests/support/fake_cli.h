// A turn fixture for tests that run real processes: a workspace root with a
// project directory, fake CLIs written as /bin/sh scripts, an executor with
// short output grace bounds, turns run as the agent runs them (the command
// built from the fixture's configuration, the working directory opened, the
// CLI run there), and a thread-safe recording emitter.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "agent/cli/executor.h"
#include "agent/turn.h"
#include "agent/turn_plan.h"
#include "model/response.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace testutil {

// Everything streamed during a turn, in order; safe from several threads.
class Recorder {
 public:
  agent::ChunkEmitter emitter() {
    return [this](std::string_view data) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(data);
    };
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

inline pid_t ReadPid(const std::string& path) {
  std::string text = ReadFile(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

class TurnFixture {
 public:
  TurnFixture() {
    root_ = tmp_.Make("root");
    project_ = tmp_.Make("root/proj");
    tmp_.Make("bin");
    config_.workspace_root = root_;
    config_.codex_args = {"exec", "--json", "--skip-git-repo-check", "-"};
    config_.claude_args = {"-p"};
  }

  // Writes an executable /bin/sh script into bin/ and returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    return tmp_.Write("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  // An executor for turns whose Claude (or Codex) command is the script.
  agent::Executor WithClaude(const std::string& body) {
    config_.claude_command = Script("claude", body);
    return MakeExecutor();
  }
  agent::Executor WithCodex(const std::string& body) {
    config_.codex_command = Script("codex", body);
    return MakeExecutor();
  }
  agent::Executor MakeExecutor() const {
    agent::ExecutorTimings timings;
    timings.output_idle_grace = std::chrono::milliseconds(300);
    timings.output_total_grace = std::chrono::seconds(2);
    return agent::Executor(timings);
  }

  // A turn's work after its start line, for a CLI type in AUTO_EDIT mode,
  // with the command built from config_ as it is at the call.
  agent::TurnResult Execute(const agent::Executor& executor, const toolkit::ContextPtr& ctx,
                            const std::string& type, const std::string& working_directory,
                            const agent::ChunkEmitter& emit, const std::string& prompt = "") {
    model::response::CommandDispatch dispatch;
    dispatch.cli_type = type;
    dispatch.permission_mode = "AUTO_EDIT";
    dispatch.working_directory = working_directory;
    dispatch.prompt = prompt;
    return agent::ExecuteTurn(executor, ctx, agent::TurnPlan::FromDispatch(config_, dispatch),
                              emit);
  }

  agent::TurnResult RunTurn(const agent::Executor& executor, const std::string& prompt = "",
                            const std::string& type = "CLAUDE",
                            const toolkit::ContextPtr& ctx = nullptr) {
    auto c = ctx ? ctx : toolkit::Context::WithCancel(toolkit::Context::Background());
    return Execute(executor, c, type, "proj", recorder_.emitter(), prompt);
  }

  TempDir tmp_;
  agent::Config config_;
  std::string root_, project_;
  Recorder recorder_;
};

}  // namespace testutil
