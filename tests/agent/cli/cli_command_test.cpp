#include "agent/cli/cli_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "agent/cli/arg_redaction.h"
#include "agent/service/config.h"
#include "agent/turn_plan.h"
#include "model/response.h"

namespace agent {
namespace {

using Args = std::vector<std::string>;
using model::CliType;
using model::ParsePermissionMode;
using ::testing::EndsWith;

Args Split(const std::string& text) {
  Args out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

const Args kDefaultCodex = {"exec", "--json", "--skip-git-repo-check", "-"};

// The command a turn builds for a dispatch of this CLI type and mode.
std::optional<CliCommand> Command(const Config& config, const std::string& type,
                                  const std::string& mode) {
  model::response::CommandDispatch dispatch;
  dispatch.cli_type = type;
  dispatch.permission_mode = mode;
  return TurnPlan::FromDispatch(config, dispatch).command;
}

Config DefaultConfig() {
  Config c;
  c.codex_command = "codex";
  c.codex_args = kDefaultCodex;
  c.claude_command = "claude";
  c.claude_args = {"-p"};
  return c;
}

TEST(CliCommandTest, DefaultVectors) {
  const Config config = DefaultConfig();
  struct Case {
    std::string type, mode, command, vector;
  } cases[] = {
      {"CODEX", "AUTO_EDIT", "codex",
       "--ask-for-approval never exec --json --sandbox workspace-write -c "
       "sandbox_workspace_write.network_access=true --skip-git-repo-check -"},
      {"CODEX", "FULL_ACCESS", "codex",
       "--dangerously-bypass-approvals-and-sandbox exec --json --skip-git-repo-check -"},
      {"CLAUDE", "AUTO_EDIT", "claude", "-p --permission-mode acceptEdits"},
      {"CLAUDE", "FULL_ACCESS", "claude", "-p --dangerously-skip-permissions"},
      // Types and modes are normalised.
      {" codex ", " auto_edit ", "codex",
       "--ask-for-approval never exec --json --sandbox workspace-write -c "
       "sandbox_workspace_write.network_access=true --skip-git-repo-check -"},
      {"Claude", "READ_ONLY", "claude", "-p --dangerously-skip-permissions"},
      {"claude", "", "claude", "-p --dangerously-skip-permissions"},
      // Unicode white space and letter case: none of these may fall through
      // to FULL_ACCESS.
      {"CLAUDE", "\u00a0AUTO_EDIT\u00a0", "claude", "-p --permission-mode acceptEdits"},
      {"CLAUDE", "\u3000auto_edit", "claude", "-p --permission-mode acceptEdits"},
      {"CLAUDE", "auto_ed\u0131t", "claude", "-p --permission-mode acceptEdits"},
      {"\u3000claude\u00a0", "auto_edit\u2003", "claude", "-p --permission-mode acceptEdits"},
      {"CLAUDE", "auto\u200bedit", "claude", "-p --dangerously-skip-permissions"},
  };
  for (const auto& c : cases) {
    auto got = Command(config, c.type, c.mode);
    ASSERT_TRUE(got) << c.type;
    // The program found on PATH, or the command as configured.
    EXPECT_THAT(got->logged_executable(), EndsWith(c.command));
    EXPECT_EQ(got->args(), Split(c.vector)) << c.type << " " << c.mode;
  }
}

// How the executor reads the output, decided once when the command is built,
// and what the turn's start line shows of it. The Codex policy shows only for
// a type received as "CODEX" in any letter case, untrimmed: " CODEX" runs
// Codex all the same.
TEST(CliCommandTest, WhatTheTurnLogsAndReads) {
  Config config = DefaultConfig();
  config.claude_args = {"-p", "--output-format", "stream-json", "--verbose"};
  using Output = CliCommand::Output;
  struct Case {
    std::string type, mode;
    Output output;
    std::string sandbox, network;
  } cases[] = {
      {"CODEX", "AUTO_EDIT", Output::kCodexJson, "workspace-write", "true"},
      {"codex", "FULL_ACCESS", Output::kCodexJson, "danger-full-access", "default"},
      {" CODEX", "AUTO_EDIT", Output::kCodexJson, "n/a", "n/a"},
      {"CLAUDE", "AUTO_EDIT", Output::kClaudeStreamJson, "n/a", "n/a"},
  };
  for (const auto& c : cases) {
    model::response::CommandDispatch dispatch;
    dispatch.cli_type = c.type;
    dispatch.permission_mode = c.mode;
    TurnPlan got = TurnPlan::FromDispatch(config, dispatch);
    ASSERT_TRUE(got.command) << c.type;
    EXPECT_EQ(got.command->output(), c.output) << "[" << c.type << "]";
    EXPECT_EQ(got.sandbox, c.sandbox) << "[" << c.type << "]";
    EXPECT_EQ(got.network_access, c.network) << "[" << c.type << "]";
  }
  config.claude_args = {"-p"};
  EXPECT_EQ(Command(config, "CLAUDE", "AUTO_EDIT")->output(), Output::kText);

  // A program that cannot be found is shown as configured and fails the run.
  config.claude_command = "no-such-cli-for-cli-command-test";
  auto missing = Command(config, "CLAUDE", "AUTO_EDIT");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->logged_executable(), "no-such-cli-for-cli-command-test");
  ASSERT_FALSE(missing->executable());
  EXPECT_EQ(missing->executable().error().message(),
            "exec: \"no-such-cli-for-cli-command-test\": executable file not found in $PATH");
}

TEST(CliCommandTest, CodexArgumentFiltering) {
  struct Case {
    std::string configured, mode, expected;
  } cases[] = {
      // The worked example, both modes.
      {"--verbose exec -a on-request --sandbox=read-only -c model=m1 "
       "--config=sandbox_mode=read-only --full-auto -",
       "AUTO_EDIT",
       "--ask-for-approval never --verbose exec --json --sandbox workspace-write -c "
       "sandbox_workspace_write.network_access=true -c model=m1 -"},
      {"--verbose exec -a on-request --sandbox=read-only -c model=m1 "
       "--config=sandbox_mode=read-only --full-auto -",
       "FULL_ACCESS",
       "--dangerously-bypass-approvals-and-sandbox --verbose exec --json -c model=m1 -"},
      // No subcommand: "exec" is put in front.
      {"-", "AUTO_EDIT",
       "--ask-for-approval never exec --json --sandbox workspace-write -c "
       "sandbox_workspace_write.network_access=true -"},
      {"", "FULL_ACCESS", "--dangerously-bypass-approvals-and-sandbox exec --json"},
      // "--json" already configured appears once, right after the subcommand.
      {"--json exec --skip-git-repo-check --json -", "FULL_ACCESS",
       "--dangerously-bypass-approvals-and-sandbox exec --json --skip-git-repo-check -"},
      // E and EXEC are recognised and kept as written.
      {"E -", "FULL_ACCESS", "--dangerously-bypass-approvals-and-sandbox E --json -"},
      {"--model m EXEC -", "AUTO_EDIT",
       "--ask-for-approval never --model m EXEC --json --sandbox workspace-write -c "
       "sandbox_workspace_write.network_access=true -"},
      // Bypass configured twice after the subcommand: the first stays, no leading flag.
      {"exec --dangerously-bypass-approvals-and-sandbox - "
       "--dangerously-bypass-approvals-and-sandbox",
       "FULL_ACCESS", "exec --json --dangerously-bypass-approvals-and-sandbox -"},
      {"--dangerously-bypass-approvals-and-sandbox exec -", "AUTO_EDIT",
       "--ask-for-approval never exec --json --sandbox workspace-write -c "
       "sandbox_workspace_write.network_access=true -"},
      // Managed overrides go in both modes; other overrides stay with their value.
      {"exec -c sandbox_mode=read-only --config=Sandbox_Mode=x "
       "-c=sandbox_workspace_write.network_access=false -c model=m1 -",
       "FULL_ACCESS", "--dangerously-bypass-approvals-and-sandbox exec --json -c model=m1 -"},
      {"exec -c sandbox_mode=read-only -c=sandbox_workspace_write.network_access=false -",
       "AUTO_EDIT",
       "--ask-for-approval never exec --json --sandbox workspace-write -c "
       "sandbox_workspace_write.network_access=true -"},
      // Option values are consumed with their option; a trailing one alone.
      {"exec - --sandbox", "FULL_ACCESS",
       "--dangerously-bypass-approvals-and-sandbox exec --json -"},
      {"exec -s danger-full-access --ask-for-approval=untrusted -a", "FULL_ACCESS",
       "--dangerously-bypass-approvals-and-sandbox exec --json"},
      // A subcommand taken as an option's value: no insertion point.
      {"-a exec -", "AUTO_EDIT",
       "--ask-for-approval never --json --sandbox workspace-write -c "
       "sandbox_workspace_write.network_access=true -"},
      // A "-c" before exec with an unmanaged value: both kept, exec still found.
      {"-c exec -", "FULL_ACCESS", "--dangerously-bypass-approvals-and-sandbox -c exec --json -"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodexStreamingArgs(Split(c.configured), ParsePermissionMode(c.mode)),
              Split(c.expected))
        << c.configured << " / " << c.mode;
  }
  // An element holding a blank (the Split helper cannot express it).
  EXPECT_EQ(CodexStreamingArgs({"exec", "--config= Sandbox_Mode =x", "-"},
                               model::PermissionMode::kFullAccess),
            Split("--dangerously-bypass-approvals-and-sandbox exec --json -"));
}

TEST(CliCommandTest, ClaudeArgumentFiltering) {
  struct Case {
    std::string configured, mode, expected;
  } cases[] = {
      {"-p --dangerously-skip-permissions --permission-mode plan --verbose", "AUTO_EDIT",
       "-p --verbose --permission-mode acceptEdits"},
      {"--permission-mode=plan -p --permission-mode", "full_access",
       "-p --dangerously-skip-permissions"},
      {"", " auto_edit ", "--permission-mode acceptEdits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClaudeStreamingArgs(Split(c.configured), ParsePermissionMode(c.mode)),
              Split(c.expected))
        << c.configured;
  }
}

TEST(CliCommandTest, ManagedOverrides) {
  EXPECT_TRUE(IsManagedSandboxOverride("sandbox_mode=read-only"));
  EXPECT_TRUE(IsManagedSandboxOverride("  SANDBOX_WORKSPACE_WRITE.Network_Access = false "));
  EXPECT_TRUE(IsManagedSandboxOverride("sandbox_mode="));
  EXPECT_FALSE(IsManagedSandboxOverride("sandbox_mode"));
  EXPECT_FALSE(IsManagedSandboxOverride("model=sandbox_mode"));
  EXPECT_FALSE(IsManagedSandboxOverride("approval_policy=never"));
  EXPECT_TRUE(IsManagedSandboxOverride("\u017Fandbox_mode=read-only"));  // long s
}

TEST(CliCommandTest, LogReadBacks) {
  struct Case {
    std::string args, sandbox, network;
  } cases[] = {
      {"--ask-for-approval never exec --json --sandbox workspace-write -c "
       "sandbox_workspace_write.network_access=true -",
       "workspace-write", "true"},
      {"--dangerously-bypass-approvals-and-sandbox exec --json -", "danger-full-access", "default"},
      {"exec -s", "default", "default"},
      {"exec -s=read-only --config=sandbox_workspace_write.network_access=false", "read-only",
       "false"},
      {"exec --sandbox=x -c=Sandbox_Workspace_Write.Network_Access=yes", "x", "yes"},
      // "-c" consumes its value, which is then not read as an option itself.
      {"exec -c -c sandbox_workspace_write.network_access=1", "default", "default"},
      {"exec -c", "default", "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodexSandboxMode(Split(c.args)), c.sandbox) << c.args;
    EXPECT_EQ(CodexNetworkAccess(Split(c.args)), c.network) << c.args;
  }
}

// The full-access command line's bypass flag holds "pass" only inside
// "bypass": its neighbour is shown as it is.
TEST(CliCommandTest, FullAccessLineShowsTheBypassFlagsNeighbour) {
  auto got =
      CliCommand::Build(DefaultConfig(), CliType::kCodex, model::PermissionMode::kFullAccess);
  EXPECT_EQ(SanitizeCliArgs(got.args()), got.args());
  EXPECT_EQ(SanitizeCliArgs(got.args())[1], "exec");
}

TEST(CliCommandTest, CodexJsonCommand) {
  EXPECT_TRUE(IsCodexJsonCommand(CliType::kCodex, {"exec", "--json"}));
  EXPECT_FALSE(IsCodexJsonCommand(CliType::kClaude, {"--json"}));
  EXPECT_FALSE(IsCodexJsonCommand(CliType::kCodex, {"exec", "--json=true"}));
}

TEST(CliCommandTest, ClaudeStreamJSONCommand) {
  struct Case {
    CliType cli;
    Args args;
    bool stream;
  } cases[] = {
      {CliType::kClaude, {"-p", "--output-format", "stream-json", "--verbose"}, true},
      {CliType::kClaude, {"-p", "--output-format=stream-json", "--verbose"}, true},
      {CliType::kClaude, {"-p"}, false},
      {CliType::kClaude, {"-p", "--output-format", "json"}, false},
      {CliType::kClaude, {"-p", "--output-format=stream-json", "--output-format", "text"}, false},
      {CliType::kClaude, {"-p", "--output-format", "text", "--output-format", "stream-json"}, true},
      {CliType::kClaude, {"-p", "--input-format", "stream-json"}, false},
      {CliType::kClaude, {"-p", "stream-json", "--output-format"}, false},
      {CliType::kClaude, {"-p", "--output-format-x=stream-json"}, false},
      {CliType::kCodex, {"--output-format", "stream-json"}, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(IsClaudeStreamJsonCommand(cases[i].cli, cases[i].args), cases[i].stream) << i;
  }
  // The opt-in survives the agent's own permission options.
  EXPECT_TRUE(IsClaudeStreamJsonCommand(
      CliType::kClaude, ClaudeStreamingArgs({"-p", "--output-format", "stream-json", "--verbose"},
                                            model::PermissionMode::kFullAccess)));
}

}  // namespace
}  // namespace agent
