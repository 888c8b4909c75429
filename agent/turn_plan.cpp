#include "agent/turn_plan.h"

#include "model/cli_type.h"
#include "toolkit/text.h"

namespace agent {

TurnPlan TurnPlan::FromDispatch(const Config& config,
                                const model::response::CommandDispatch& dispatch) {
  TurnPlan plan;
  plan.cli_type = dispatch.cli_type;
  plan.permission_mode = model::ParsePermissionMode(dispatch.permission_mode);
  if (auto cli = model::ParseCliType(dispatch.cli_type)) {
    plan.command = CliCommand::Build(config, *cli, plan.permission_mode);
    // Read from the type as received, not the parsed one: a padded " CODEX"
    // runs Codex, yet its start line shows "n/a" as it always has.
    if (toolkit::EqualFold(dispatch.cli_type, model::kCodexCli)) {
      plan.sandbox = CodexSandboxMode(plan.command->args());
      plan.network_access = CodexNetworkAccess(plan.command->args());
    }
  }
  plan.workspace_root = config.workspace_root;
  plan.working_directory = dispatch.working_directory;
  plan.prompt = dispatch.prompt;
  return plan;
}

}  // namespace agent
