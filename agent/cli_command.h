// CliCommand: how one turn starts its CLI, decided once: which CLI, the
// program, the argument vector for the permission mode (the operator's
// arguments in order, with every approval, sandbox and permission option
// replaced by the agent's own choice) and the Codex execution policy those
// arguments set. The turn logs it and the executor runs the very same value,
// so the start line shows what runs.
//
// Also here: the functions that build and read back the vectors (their
// redaction for the log is agent/arg_redaction.h).
//
// CliCommand is an immutable value, safe to share between threads; the
// functions are pure (Build searches PATH and the file system).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "toolkit/error.h"

namespace agent {

class CliCommand {
 public:
  enum class Type { kCodex, kClaude };
  // What the CLI prints on its standard output: plain text, or an event
  // stream that the turn turns into readable text.
  enum class Output { kText, kCodexJson, kClaudeStreamJson };

  // The command for a CLI type and permission mode as the controller sent
  // them (both normalised here); or "unsupported CLI type: " + the type as
  // received (a bounded excerpt of a long one).
  static toolkit::Result<CliCommand> Build(const Config& config, std::string_view cli_type,
                                           std::string_view permission_mode);

  Type type() const { return type_; }
  // The configured command text.
  const std::string& command() const { return command_; }
  // The program to start, searched once at Build (see ExecutableToStart); or
  // why there is none, which fails the turn when it would start the CLI.
  const toolkit::Result<std::string>& executable() const { return executable_; }
  // The program as the log shows it: the one found, else the command text.
  const std::string& logged_executable() const { return logged_executable_; }
  const std::vector<std::string>& args() const { return args_; }
  Output output() const { return output_; }
  // The Codex execution policy the arguments set, as the turn's start line
  // shows it: "n/a" unless the type as received, untrimmed, is "CODEX" in any
  // letter case (so " CODEX" runs Codex and shows "n/a").
  const std::string& sandbox() const { return sandbox_; }
  const std::string& network_access() const { return network_access_; }

 private:
  CliCommand(Type type, std::string_view cli_type, std::string command,
             std::vector<std::string> args);

  Type type_;
  std::string command_;
  toolkit::Result<std::string> executable_;
  std::string logged_executable_;
  std::vector<std::string> args_;
  Output output_ = Output::kText;
  std::string sandbox_ = "n/a";
  std::string network_access_ = "n/a";
};

// The start-up line's text for how the Codex CLI would run in a permission
// mode: "codex execution policy agent-version=... executable=... args=[...]
// sandbox=... network-access=...".
toolkit::Result<std::string> CodexExecutionPolicy(const Config& config,
                                                  std::string_view permission_mode);

// The Codex vector for a normalised permission mode.
std::vector<std::string> CodexStreamingArgs(const std::vector<std::string>& configured,
                                            std::string_view mode);
// The Claude vector for a permission mode (normalised here).
std::vector<std::string> ClaudeStreamingArgs(const std::vector<std::string>& configured,
                                             std::string_view mode);

// A "-c" value whose key is sandbox_mode or sandbox_workspace_write.network_access.
bool IsManagedSandboxOverride(std::string_view value);
// The sandbox a Codex vector asks for: "danger-full-access" for the bypass
// flag, the --sandbox value, else "default".
std::string CodexSandboxMode(const std::vector<std::string>& args);
// The sandbox_workspace_write.network_access value a Codex vector sets, else
// "default".
std::string CodexNetworkAccess(const std::vector<std::string>& args);

// The CLI type is CODEX and the vector carries "--json".
bool IsCodexJSONCommand(std::string_view cli_type, const std::vector<std::string>& args);
// The CLI type is CLAUDE and the vector asks for "--output-format stream-json"
// (two elements, or "--output-format=stream-json"); when the option is given
// more than once, the last one counts, as it does for the CLI.
bool IsClaudeStreamJSONCommand(std::string_view cli_type, const std::vector<std::string>& args);

}  // namespace agent
