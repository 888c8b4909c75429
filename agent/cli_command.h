// Command lines of the assistant CLIs: the argument vectors for each
// permission mode (the operator's arguments in order, with every approval,
// sandbox and permission option replaced by the agent's own choice), the
// read-backs used in log lines, secret redaction, and the executable search.
//
// Also declared in agent/executor.h: ResolveCLIExecutable, LookPath,
// SanitizeCLIArgs, CodexSandboxMode, CodexNetworkAccess.
// Pure functions (the search reads PATH and the file system); safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.h"

namespace agent {

// The Codex vector for a normalised permission mode.
std::vector<std::string> CodexStreamingArgs(const std::vector<std::string>& configured,
                                            std::string_view mode);
// The Claude vector for a permission mode (normalised here).
std::vector<std::string> ClaudeStreamingArgs(const std::vector<std::string>& configured,
                                             std::string_view mode);

// A "-c" value whose key is sandbox_mode or sandbox_workspace_write.network_access.
bool IsManagedSandboxOverride(std::string_view value);
// True when the option names a secret: after trimming, dropping leading "-"
// and folding letter case, it contains "token", "key", "secret", "password",
// "passwd", "passphrase", "credential" or "authorization", or one of the
// parts it splits into at "-", "_" and "." is "auth" or "pass".
bool IsSensitiveArgKey(std::string_view option);
// The CLI type is CODEX and the vector carries "--json".
bool IsCodexJSONCommand(std::string_view cli_type, const std::vector<std::string>& args);
// The CLI type is CLAUDE and the vector asks for "--output-format stream-json"
// (two elements, or "--output-format=stream-json"); when the option is given
// more than once, the last one counts, as it does for the CLI.
bool IsClaudeStreamJSONCommand(std::string_view cli_type, const std::vector<std::string>& args);

// The executable to start for a command, or the search's error: a command
// containing "/" is taken as it is (a relative one then names a file below
// the child's working directory); a bare name must be found in an absolute
// PATH entry. ExecuteTurn uses this so that a bare name that was not found is
// never run from the project directory.
toolkit::Result<std::string> ExecutableToStart(std::string_view command);

}  // namespace agent
