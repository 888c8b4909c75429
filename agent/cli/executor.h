// Executor: runs a prepared CLI command in a checked workspace with the
// prompt on its standard input, streaming its output, and probes a command's
// "--version". Holds only its timings; every method is const and may be
// called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/cli/cli_command.h"
#include "agent/cli/turn_output.h"
#include "agent/cli/workspace.h"
#include "toolkit/context.h"
#include "toolkit/error.h"

namespace agent {

// Bounds on reading a CLI's output after it has exited (processes that
// escaped its group may hold the pipes open): the read ends after `idle`
// with no data, or after `total` in all; time blocked in the emitter does not
// count. The defaults are the product's values; tests pass shorter ones.
struct ExecutorTimings {
  toolkit::Clock::duration output_idle_grace = std::chrono::seconds(2);
  toolkit::Clock::duration output_total_grace = std::chrono::seconds(10);
};

class Executor {
 public:
  explicit Executor(ExecutorTimings timings = {}) : timings_(timings) {}

  // Runs the command in the workspace to its end or until ctx ends (which
  // kills the CLI's whole process group), streaming what it prints through
  // emit (an event stream as readable text). The result's content is the
  // answer; a failure's text is the CLI's standard error, else why the run
  // failed. cgroup_fd, when not -1, is the cgroup the CLI starts in.
  // started, when set, is called once the CLI runs, before its output is
  // read, on the calling thread.
  TurnResult Run(const toolkit::ContextPtr& ctx, const CliCommand& command,
                 const Workspace& workspace, std::string_view prompt, const ChunkEmitter& emit,
                 int cgroup_fd = -1, const std::function<void()>& started = {}) const;

  // A command's "--version" output, trimmed, run in the agent's own
  // directory until ctx ends; or why there is none.
  toolkit::Result<std::string> CliVersion(const toolkit::ContextPtr& ctx,
                                          std::string_view command) const;

 private:
  const ExecutorTimings timings_;
};

}  // namespace agent
