#include "agent/executor.h"

#include <optional>

#include "agent/bounded_buffer.h"
#include "agent/claude_stream.h"
#include "agent/codex_stream.h"
#include "agent/executable_search.h"
#include "toolkit/child.h"
#include "toolkit/text.h"

namespace agent {

namespace {

constexpr int64_t kStdoutLimit = 1 << 20;
constexpr int64_t kStderrLimit = 64 << 10;
constexpr int64_t kVersionOutputLimit = 64 << 10;

}  // namespace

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

TurnResult Executor::Run(const toolkit::ContextPtr& ctx, const CliCommand& command,
                         const Workspace& workspace, std::string_view prompt,
                         const ChunkEmitter& emit, int cgroup_fd) const {
  BoundedBuffer stdout_buffer(kStdoutLimit);
  BoundedBuffer stderr_buffer(kStderrLimit);
  std::optional<CodexJSONStreamWriter> codex;
  if (command.output() == CliCommand::Output::kCodexJson) codex.emplace(emit);
  std::optional<ClaudeStreamWriter> claude;
  if (command.output() == CliCommand::Output::kClaudeStreamJson) claude.emplace(emit);
  BoundedEmitterWriter stdout_writer(stdout_buffer, emit);
  BoundedEmitterWriter stderr_writer(stderr_buffer, emit);

  // The run's failure text, or nothing when the CLI exited with status 0.
  auto run = [&]() -> std::optional<std::string> {
    // Searched when the command was built: a bare name that no absolute PATH
    // entry holds fails here, before any process starts.
    const auto& exe = command.executable();
    if (!exe) return exe.error().message();
    std::vector<std::string> argv = {*exe};
    argv.insert(argv.end(), command.args().begin(), command.args().end());
    // Entered by descriptor: the CLI starts in the directory that was
    // checked, whatever its path names now. A relative command containing
    // "/" is then found from that same directory. Cancellation kills the
    // whole group: the npm launcher's real CLI runs as the launcher's child.
    auto ended = toolkit::RunChild(
        ctx, {.argv = std::move(argv),
              .directory_fd = workspace.fd(),
              .directory_name = workspace.path(),
              .cgroup_fd = cgroup_fd,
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
