#include "agent/cli/executor.h"

#include <memory>
#include <optional>

#include "agent/cli/bounded_buffer.h"
#include "agent/cli/claude_stream.h"
#include "agent/cli/codex_stream.h"
#include "agent/cli/executable_search.h"
#include "agent/cli/output_decoder.h"
#include "agent/cli/plain_output_decoder.h"
#include "toolkit/child.h"
#include "toolkit/text.h"

namespace agent {

namespace {

constexpr int64_t kStdoutLimit = 1 << 20;
constexpr int64_t kStderrLimit = 64 << 10;
constexpr int64_t kVersionOutputLimit = 64 << 10;

std::unique_ptr<OutputDecoder> NewOutputDecoder(CliCommand::Output output,
                                                const ChunkEmitter& emit) {
  switch (output) {
    case CliCommand::Output::kCodexJson:
      return std::make_unique<CodexJsonStreamWriter>(emit);
    case CliCommand::Output::kClaudeStreamJson:
      return std::make_unique<ClaudeStreamWriter>(emit);
    case CliCommand::Output::kText:
      break;
  }
  return std::make_unique<PlainOutputDecoder>(emit, kStdoutLimit);
}

}  // namespace

toolkit::Result<std::string> Executor::CliVersion(const toolkit::ContextPtr& ctx,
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
                         const ChunkEmitter& emit, int cgroup_fd,
                         const std::function<void()>& started) const {
  std::unique_ptr<OutputDecoder> decoder = NewOutputDecoder(command.output(), emit);
  BoundedBuffer stderr_buffer(kStderrLimit);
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
    auto child = toolkit::Child::Start(
        ctx, {.argv = std::move(argv),
              .directory_fd = workspace.fd(),
              .directory_name = workspace.path(),
              .cgroup_fd = cgroup_fd,
              .pipe_stdin = true,
              .input = prompt,
              .on_stdout = [&](std::string_view data) { decoder->Write(data); },
              .on_stderr = [&](std::string_view data) { stderr_writer.Write(data); },
              .limits = {timings_.output_idle_grace, timings_.output_total_grace}});
    if (!child) return child.error().message();
    if (started) started();
    auto ended = child->Wait();
    if (!ended) return ended.error().message();
    if (ended->success()) return std::nullopt;
    return ended->Text();
  };
  std::optional<std::string> failure = run();
  decoder->Close();
  return decoder->Outcome(failure, stderr_buffer.String());
}

}  // namespace agent
