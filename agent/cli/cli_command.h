// CliCommand: how one turn starts its CLI, decided once: the program, the
// argument vector for the permission mode (the operator's arguments in order,
// with every approval, sandbox and permission option replaced by the agent's
// own choice) and how the executor reads the CLI's output. The turn logs it
// and the executor runs the very same value, so the start line shows what
// runs.
//
// Also here: the functions that build and read back the vectors (their
// redaction for the log is agent/cli/arg_redaction.h).
//
// CliCommand is an immutable value, safe to share between threads. Build
// searches PATH and the file system once; the other functions are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/service/config.h"
#include "model/cli_type.h"
#include "model/permission_mode.h"
#include "toolkit/error.h"

namespace agent {

class CliCommand {
 public:
  // What the CLI prints on its standard output: plain text, or an event
  // stream that the turn turns into readable text.
  enum class Output { kText, kCodexJson, kClaudeStreamJson };

  // The configured command of the CLI, with its arguments for the mode.
  static CliCommand Build(const Config& config, model::CliType cli, model::PermissionMode mode);

  // The program to start, searched once at Build (see ExecutableToStart); or
  // why there is none, which fails the turn when it would start the CLI.
  const toolkit::Result<std::string>& executable() const { return executable_; }
  // The program as the log shows it: the one found, else the command text.
  const std::string& logged_executable() const { return logged_executable_; }
  const std::vector<std::string>& args() const { return args_; }
  Output output() const { return output_; }

 private:
  CliCommand(model::CliType cli, const std::string& command, std::vector<std::string> args);

  toolkit::Result<std::string> executable_;
  std::string logged_executable_;
  std::vector<std::string> args_;
  Output output_ = Output::kText;
};

// The start-up line's text for how the Codex CLI would run in a permission
// mode: "codex execution policy agent-version=... executable=... args=[...]
// sandbox=... network-access=...".
std::string CodexExecutionPolicy(const Config& config, model::PermissionMode mode);

// The Codex vector for a permission mode.
std::vector<std::string> CodexStreamingArgs(const std::vector<std::string>& configured,
                                            model::PermissionMode mode);
// The Claude vector for a permission mode.
std::vector<std::string> ClaudeStreamingArgs(const std::vector<std::string>& configured,
                                             model::PermissionMode mode);

// A "-c" value whose key is sandbox_mode or sandbox_workspace_write.network_access.
bool IsManagedSandboxOverride(std::string_view value);
// The sandbox a Codex vector asks for: "danger-full-access" for the bypass
// flag, the --sandbox value, else "default".
std::string CodexSandboxMode(const std::vector<std::string>& args);
// The sandbox_workspace_write.network_access value a Codex vector sets, else
// "default".
std::string CodexNetworkAccess(const std::vector<std::string>& args);

// The CLI is Codex and the vector carries "--json".
bool IsCodexJsonCommand(model::CliType cli, const std::vector<std::string>& args);
// The CLI is Claude and the vector asks for "--output-format stream-json"
// (two elements, or "--output-format=stream-json"); when the option is given
// more than once, the last one counts, as it does for the CLI.
bool IsClaudeStreamJsonCommand(model::CliType cli, const std::vector<std::string>& args);

}  // namespace agent
