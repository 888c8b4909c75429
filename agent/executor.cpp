#include "agent/executor.h"

#include <optional>

#include "agent/bounded_buffer.h"
#include "agent/claude_stream.h"
#include "agent/cli_command.h"
#include "agent/codex_stream.h"
#include "toolkit/child.h"
#include "toolkit/text.h"

namespace agent {

namespace {

constexpr int64_t kStdoutLimit = 1 << 20;
constexpr int64_t kStderrLimit = 64 << 10;
constexpr int64_t kVersionOutputLimit = 64 << 10;

TurnResult Failed(const toolkit::Error& err) { return TurnResult{false, "", err.message()}; }

}  // namespace

Executor::Executor(Config config) : Executor(std::move(config), ExecutorTimings{}) {}

Executor::Executor(Config config, ExecutorTimings timings)
    : config_(std::move(config)), timings_(timings) {}

std::string Executor::CodexVersion(const toolkit::ContextPtr& ctx) const {
  return CLIVersion(ctx, config_.codex_command).value_or("");
}

toolkit::Result<std::string> Executor::CLIVersion(const toolkit::ContextPtr& ctx,
                                                  std::string_view command) const {
  auto exe = ExecutableToStart(command);
  if (!exe) return toolkit::Fail(exe.error());
  BoundedBuffer output(kVersionOutputLimit);
  // At the deadline the whole group dies and the read stops at once: a
  // launcher's own child could otherwise keep the pipe open.
  auto ended =
      toolkit::RunChild(ctx, {.argv = {*exe, "--version"},
                              .on_stdout = [&output](std::string_view data) { output.Write(data); },
                              .limits = {timings_.output_idle_grace, timings_.output_total_grace},
                              .abandon_output_on_cancel = true});
  if (auto err = ctx->Err()) return toolkit::Fail(*err);
  if (!ended) return toolkit::Fail(ended.error());
  if (!ended->success()) return toolkit::Fail(ended->Text());
  return std::string(toolkit::TrimSpace(output.String()));
}

TurnResult Executor::ExecuteTurn(const toolkit::ContextPtr& ctx, std::string_view cli_type,
                                 std::string_view permission_mode,
                                 std::string_view working_directory, std::string_view prompt,
                                 const ChunkEmitter& emit) const {
  auto prepared = PrepareWorkingDirectory(working_directory);
  if (!prepared) return Failed(prepared.error());
  auto project = ResolveProjectWorkspace(*prepared);
  if (!project) return Failed(project.error());
  auto command = CliCommand(cli_type, permission_mode);
  if (!command) return Failed(command.error());

  BoundedBuffer stdout_buffer(kStdoutLimit);
  BoundedBuffer stderr_buffer(kStderrLimit);
  std::optional<CodexJSONStreamWriter> codex;
  if (IsCodexJSONCommand(cli_type, command->args)) codex.emplace(emit);
  std::optional<ClaudeStreamWriter> claude;
  if (IsClaudeStreamJSONCommand(cli_type, command->args)) claude.emplace(emit);
  BoundedEmitterWriter stdout_writer(stdout_buffer, emit);
  BoundedEmitterWriter stderr_writer(stderr_buffer, emit);

  // The run's failure text, or nothing when the CLI exited with status 0.
  auto run = [&]() -> std::optional<std::string> {
    // A bare name must come from an absolute PATH entry: never from the
    // project directory, where a project could have planted it.
    auto exe = ExecutableToStart(command->command);
    if (!exe) return exe.error().message();
    std::vector<std::string> argv = {*exe};
    argv.insert(argv.end(), command->args.begin(), command->args.end());
    // Entered by descriptor: the CLI starts in the directory that was
    // checked, whatever its path names now. A relative command containing
    // "/" is then found from that same directory. Cancellation kills the
    // whole group: the npm launcher's real CLI runs as the launcher's child.
    auto ended = toolkit::RunChild(
        ctx, {.argv = std::move(argv),
              .directory_fd = project->fd.get(),
              .directory_name = project->path,
              .pipe_stdin = true,
              .input = prompt,
              .on_stdout =
                  [&](std::string_view data) {
                    if (codex) {
                      codex->Write(data);
                    } else if (claude) {
                      claude->Write(data);
                    } else {
                      stdout_writer.Write(data);
                    }
                  },
              .on_stderr = [&](std::string_view data) { stderr_writer.Write(data); },
              .limits = {timings_.output_idle_grace, timings_.output_total_grace}});
    if (!ended) return ended.error().message();
    if (ended->success()) return std::nullopt;
    return ended->Text();
  };
  std::optional<std::string> failure = run();
  if (claude) {
    claude->Close();
    return claude->Outcome(failure, stderr_buffer.String());
  }

  TurnResult result;
  if (codex) {
    codex->Close();
    result.content = codex->Result();
  } else {
    result.content = stdout_buffer.String();
  }
  if (!failure) {
    result.success = true;
    return result;
  }
  std::string_view stderr_text = toolkit::TrimSpace(stderr_buffer.String());
  result.error_message = stderr_text.empty() ? *failure : std::string(stderr_text);
  return result;
}

}  // namespace agent
