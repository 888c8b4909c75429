/*
 * Builds the argument vector each CLI runs with for a permission mode, and reads settings back out
 * of a finished vector. Build picks the Codex or Claude rewriter, and the constructor resolves the
 * executable once and picks how output is read, judged from the final vector. CodexStreamingArgs
 * drops the configured approval, sandbox and managed "-c" options and puts the agent's own right
 * after the exec subcommand. IsManagedSandboxOverride decides which "-c" values count as managed.
 * CodexSandboxMode and CodexNetworkAccess read a vector back for the policy line
 * CodexExecutionPolicy formats.
 */
#include "agent/cli/cli_command.h"

#include "agent/cli/arg_redaction.h"
#include "agent/cli/executable_search.h"
#include "agent/service/build_info.h"
#include "toolkit/format.h"
#include "toolkit/text.h"

namespace agent {

namespace {

constexpr std::string_view kBypassFlag = "--dangerously-bypass-approvals-and-sandbox";
constexpr std::string_view kNetworkKey = "sandbox_workspace_write.network_access";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Example in kAutoEdit: {"--model","x"} has no subcommand, so it becomes {"exec","--model","x"}
// and the result is
// {"--ask-for-approval","never","exec","--json","--sandbox","workspace-write","-c","sandbox_workspace_write.network_access=true","--model","x"}.
std::vector<std::string> CodexStreamingArgs(const std::vector<std::string>& configured,
                                            model::PermissionMode mode) {
  const bool auto_edit = mode == model::PermissionMode::kAutoEdit;
  std::vector<std::string> args = configured;
  // Size means "not found". Only the first "exec" or "e" counts, matched regardless of case.
  size_t exec_index = args.size();
  for (size_t i = 0; i < args.size(); i++) {
    if (toolkit::EqualFold(args[i], "exec") || toolkit::EqualFold(args[i], "e")) {
      exec_index = i;
      break;
    }
  }
  // Prepending one guarantees a subcommand for the managed options to follow.
  if (exec_index == args.size()) {
    args.insert(args.begin(), "exec");
    exec_index = 0;
  }

  std::vector<std::string> retained;
  size_t insert_after = std::string::npos;  // index in retained of the subcommand
  bool bypass_retained = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    // "--json" is dropped because the managed block adds exactly one.
    if (a == "--json" || a == "--full-auto") continue;
    if (a == "--ask-for-approval" || a == "-a") {
      // The option's value goes with it; as the last element only the flag itself is dropped.
      if (has_next) i++;
      continue;
    }
    if (StartsWith(a, "--ask-for-approval=") || StartsWith(a, "-a=")) continue;
    if (a == kBypassFlag) {
      if (!auto_edit && !bypass_retained) {
        bypass_retained = true;
        retained.push_back(a);
      }
      continue;
    }
    if (a == "--sandbox" || a == "-s") {
      if (has_next) i++;
      continue;
    }
    if (StartsWith(a, "--sandbox=") || StartsWith(a, "-s=")) continue;
    // Only "-c" pairs whose value sets a managed key are dropped; other config overrides stay with
    // their values.
    if ((a == "--config" || a == "-c") && has_next && IsManagedSandboxOverride(args[i + 1])) {
      i++;
      continue;
    }
    // 9 is the length of "--config=" and 3 that of "-c=".
    if (StartsWith(a, "--config=") && IsManagedSandboxOverride(a.substr(9))) continue;
    if (StartsWith(a, "-c=") && IsManagedSandboxOverride(a.substr(3))) continue;
    retained.push_back(a);
    if (i == exec_index) insert_after = retained.size() - 1;
  }

  std::vector<std::string> managed = {"--json"};
  if (auto_edit) {
    managed.insert(managed.end(),
                   {"--sandbox", "workspace-write", "-c", std::string(kNetworkKey) + "=true"});
  }
  std::vector<std::string> out;
  if (auto_edit) {
    out = {"--ask-for-approval", "never"};
  } else if (!bypass_retained) {
    out = {std::string(kBypassFlag)};
  }
  // Everything up to and including the subcommand goes before the managed options. Example:
  // retained {"--profile","p","exec","--model","x"} has insert_after 2, so split is 3.
  size_t split = insert_after == std::string::npos ? 0 : insert_after + 1;
  out.insert(out.end(), retained.begin(), retained.begin() + static_cast<ptrdiff_t>(split));
  out.insert(out.end(), managed.begin(), managed.end());
  out.insert(out.end(), retained.begin() + static_cast<ptrdiff_t>(split), retained.end());
  return out;
}

// Both spellings of --permission-mode and the skip flag are removed, then the mode's choice is
// appended. kFullAccess gets --dangerously-skip-permissions; every other mode gets
// "--permission-mode acceptEdits".
std::vector<std::string> ClaudeStreamingArgs(const std::vector<std::string>& configured,
                                             model::PermissionMode mode) {
  std::vector<std::string> out;
  for (size_t i = 0; i < configured.size(); i++) {
    const std::string& a = configured[i];
    if (a == "--dangerously-skip-permissions") continue;
    if (a == "--permission-mode") {
      if (i + 1 < configured.size()) i++;
      continue;
    }
    if (StartsWith(a, "--permission-mode=")) continue;
    out.push_back(a);
  }
  if (mode == model::PermissionMode::kFullAccess) {
    out.push_back("--dangerously-skip-permissions");
  } else {
    out.insert(out.end(), {"--permission-mode", "acceptEdits"});
  }
  return out;
}

// The key is trimmed and compared regardless of case, so " Sandbox_Mode = x" counts. A value
// without '=' never does.
bool IsManagedSandboxOverride(std::string_view value) {
  value = toolkit::TrimSpace(value);
  size_t eq = value.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = toolkit::TrimSpace(value.substr(0, eq));
  return toolkit::EqualFold(key, "sandbox_mode") || toolkit::EqualFold(key, kNetworkKey);
}

// The first match in vector order wins, and a trailing "--sandbox" with no value is passed over.
// 10 is the length of "--sandbox=".
std::string CodexSandboxMode(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == kBypassFlag) return "danger-full-access";
    if ((a == "--sandbox" || a == "-s") && i + 1 < args.size()) return args[i + 1];
    if (StartsWith(a, "--sandbox=")) return a.substr(10);
    if (StartsWith(a, "-s=")) return a.substr(3);
  }
  return "default";
}

std::string CodexNetworkAccess(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    std::string_view value;
    if ((a == "--config" || a == "-c") && i + 1 < args.size()) {
      // The value is consumed here so it is not examined again as an option.
      value = args[++i];
    } else if (StartsWith(a, "--config=")) {
      value = std::string_view(a).substr(9);
    } else if (StartsWith(a, "-c=")) {
      value = std::string_view(a).substr(3);
    } else {
      continue;
    }
    value = toolkit::TrimSpace(value);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) continue;
    // The first network key found wins, and its trimmed value is returned:
    // "sandbox_workspace_write.network_access = true" gives "true".
    if (toolkit::EqualFold(toolkit::TrimSpace(value.substr(0, eq)), kNetworkKey)) {
      return std::string(toolkit::TrimSpace(value.substr(eq + 1)));
    }
  }
  return "default";
}

bool IsCodexJsonCommand(model::CliType cli, const std::vector<std::string>& args) {
  if (cli != model::CliType::kCodex) return false;
  for (const auto& a : args) {
    // Any exact "--json" element counts, even one that is another option's value.
    if (a == "--json") return true;
  }
  return false;
}

bool IsClaudeStreamJsonCommand(model::CliType cli, const std::vector<std::string>& args) {
  if (cli != model::CliType::kClaude) return false;
  constexpr std::string_view kOption = "--output-format";
  std::string_view format;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    // A later occurrence overwrites format. The '=' test keeps "--output-formatx" from matching.
    if (arg == kOption && i + 1 < args.size()) {
      format = args[++i];
    } else if (arg.starts_with(kOption) && arg.size() > kOption.size() &&
               arg[kOption.size()] == '=') {
      format = arg.substr(kOption.size() + 1);
    }
  }
  return format == "stream-json";
}

CliCommand CliCommand::Build(const Config& config, model::CliType cli, model::PermissionMode mode) {
  // Any CLI other than kCodex gets the Claude command.
  if (cli == model::CliType::kCodex) {
    return CliCommand(cli, config.codex_command, CodexStreamingArgs(config.codex_args, mode));
  }
  return CliCommand(cli, config.claude_command, ClaudeStreamingArgs(config.claude_args, mode));
}

CliCommand::CliCommand(model::CliType cli, const std::string& command,
                       std::vector<std::string> args)
    // A bare name must come from an absolute PATH entry: never from the
    // project directory, where a project could have planted it.
    : executable_(ExecutableToStart(command)),
      logged_executable_(executable_ ? *executable_ : command),
      args_(std::move(args)) {
  // This reads args_, because args was moved from. logged_executable_ relies on executable_ being
  // declared first.
  if (IsCodexJsonCommand(cli, args_)) {
    output_ = Output::kCodexJson;
  } else if (IsClaudeStreamJsonCommand(cli, args_)) {
    output_ = Output::kClaudeStreamJson;
  }
}

std::string CodexExecutionPolicy(const Config& config, model::PermissionMode mode) {
  // The same Build a turn uses, so the logged policy matches what runs. Only the args text is
  // redacted; sandbox and network-access are read from the unredacted vector.
  CliCommand command = CliCommand::Build(config, model::CliType::kCodex, mode);
  return toolkit::Format(
      "codex execution policy agent-version=%s executable=%q args=%q sandbox=%s "
      "network-access=%s",
      kAgentVersion, command.logged_executable(), SanitizeCliArgs(command.args()),
      CodexSandboxMode(command.args()), CodexNetworkAccess(command.args()));
}

}  // namespace agent
