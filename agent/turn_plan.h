// TurnPlan: a conversation command's dispatch read once, when its turn
// begins: the CLI type and permission mode parsed into their model values,
// the command line built from them, and what the turn's start line shows.
// The texts the controller sent stay as received where the log shows them or
// an error names them.
//
// A plain value: built on the turn's thread, then only read.
#pragma once

#include <optional>
#include <string>

#include "agent/cli/cli_command.h"
#include "agent/service/config.h"
#include "model/permission_mode.h"
#include "model/response.h"

namespace agent {

struct TurnPlan {
  static TurnPlan FromDispatch(const Config& config,
                               const model::response::CommandDispatch& dispatch);

  // The CLI type as received: an unsupported one fails the turn by this
  // text, once the working directory has passed its checks.
  std::string cli_type;
  model::PermissionMode permission_mode = model::PermissionMode::kFullAccess;
  // Nothing when the CLI type names no CLI the agent runs.
  std::optional<CliCommand> command;
  // The Codex execution policy for the start line: read from the command's
  // arguments only when the type as received, untrimmed, is "CODEX" in any
  // letter case (so " CODEX" runs Codex and shows "n/a").
  std::string sandbox = "n/a";
  std::string network_access = "n/a";
  std::string workspace_root;
  std::string working_directory;  // as received
  std::string prompt;
};

}  // namespace agent
