// Executor: runs the assistant CLIs for conversation turns, and probes the
// Codex CLI's version. Holds only its own copy of the configuration; every
// method is const and may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/fd.h"

namespace agent {

// Takes one piece of output to stream; the bytes are valid only during the
// call. Called during a turn on the one thread that pumps the CLI's output
// (for standard output and standard error alike). May be empty.
using ChunkEmitter = std::function<void(std::string_view)>;

struct TurnResult {
  bool success = false;
  std::string content;
  std::string error_message;
};

// Bounds on reading a CLI's output after it has exited (processes that
// escaped its group may hold the pipes open): the read ends after `idle`
// with no data, or after `total` in all; time blocked in the emitter does not
// count. The defaults are the product's values; tests pass shorter ones.
struct ExecutorTimings {
  toolkit::Clock::duration output_idle_grace = std::chrono::seconds(2);
  toolkit::Clock::duration output_total_grace = std::chrono::seconds(10);
};

// A turn's project directory, resolved once. The descriptor (O_PATH) is the
// directory that was checked, probed, and that the CLI starts in; the path
// is the kernel's name for it at the check, for messages only, and may name
// something else by the time it is read.
struct ProjectDirectory {
  std::string path;
  toolkit::UniqueFd fd;
};

struct CLICommand {
  std::string command;
  std::vector<std::string> args;
};

class Executor {
 public:
  explicit Executor(Config config);  // NewExecutor
  Executor(Config config, ExecutorTimings timings);

  // The Codex CLI's "--version" output, trimmed; "" on any failure.
  std::string CodexVersion(const toolkit::ContextPtr& ctx) const;
  // A command's "--version" output, trimmed, found and run as CodexVersion
  // runs the Codex CLI's (until ctx ends); or why there is none.
  toolkit::Result<std::string> CLIVersion(const toolkit::ContextPtr& ctx,
                                          std::string_view command) const;

  // The command text and argument vector for a CLI type and permission mode;
  // or "unsupported CLI type: " + the type as received.
  toolkit::Result<CLICommand> CliCommand(std::string_view cli_type,
                                         std::string_view permission_mode) const;

  // Runs one turn to its end or until ctx is cancelled (which kills the CLI).
  TurnResult ExecuteTurn(const toolkit::ContextPtr& ctx, std::string_view cli_type,
                         std::string_view permission_mode, std::string_view working_directory,
                         std::string_view prompt, const ChunkEmitter& emit) const;

  toolkit::Result<std::string> PrepareWorkingDirectory(std::string_view working_directory) const;
  toolkit::Status CreateAgentManagedWorkspace(std::string_view path) const;
  toolkit::Result<ProjectDirectory> ResolveProjectWorkspace(
      std::string_view working_directory) const;

  const Config& config() const { return config_; }

 private:
  Config config_;
  ExecutorTimings timings_;
};

// The path to start for a configured command (see cli_command.h for the rules).
std::string ResolveCLIExecutable(std::string_view command, std::string_view cli_type);
// Searches PATH for an executable; the error names the command.
toolkit::Result<std::string> LookPath(std::string_view command);
// A copy for the log with secrets replaced by "<redacted>": the value of a
// "NAME=value" element whose NAME is sensitive, and the element after a
// sensitive option unless that element is itself an option (starts with "-").
std::vector<std::string> SanitizeCLIArgs(const std::vector<std::string>& args);
std::string CodexSandboxMode(const std::vector<std::string>& args);
std::string CodexNetworkAccess(const std::vector<std::string>& args);

}  // namespace agent
