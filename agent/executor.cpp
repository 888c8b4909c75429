#include "agent/executor.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <optional>

#include "agent/bounded_buffer.h"
#include "agent/claude_stream.h"
#include "agent/cli_command.h"
#include "agent/codex_stream.h"
#include "toolkit/subprocess.h"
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
  if (auto err = ctx->Err()) return toolkit::Fail(*err);
  toolkit::SpawnOptions spawn;
  spawn.program = *exe;
  spawn.argv = {*exe, "--version"};
  spawn.pipe_stdout = true;
  auto child = toolkit::Subprocess::Spawn(spawn);
  if (!child) return toolkit::Fail(child.error());
  // At the deadline the whole group dies and the read stops at once: a
  // launcher's own child could otherwise keep the pipe open.
  toolkit::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) {
    int err = errno;
    child->KillGroup();
    child->Wait();
    return toolkit::Fail("eventfd: " + toolkit::ErrnoText(err));
  }
  auto registration = ctx->OnDone([&child, &stop] {
    child->KillGroup();
    uint64_t one = 1;
    toolkit::WriteRetry(stop.get(), &one, sizeof one);
  });
  BoundedBuffer output(kVersionOutputLimit);
  toolkit::PumpOptions pump;
  pump.on_stdout = [&output](std::string_view data) { output.Write(data); };
  pump.limits = {timings_.output_idle_grace, timings_.output_total_grace};
  pump.stop_fd = stop.get();
  std::string why;
  bool pumped = toolkit::Pump(*child, pump, &why);
  registration.Reset();
  if (!pumped) child->KillGroup();
  toolkit::ExitStatus status = child->Wait();
  if (auto err = ctx->Err()) return toolkit::Fail(*err);
  if (!pumped) return toolkit::Fail(why);
  if (!status.success()) return toolkit::Fail(status.Text());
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
    if (auto err = ctx->Err()) return err->message();
    std::vector<std::string> argv = {*exe};
    argv.insert(argv.end(), command->args.begin(), command->args.end());
    // Entered by descriptor: the CLI starts in the directory that was
    // checked, whatever its path names now. A relative command containing
    // "/" is then found from that same directory.
    auto child = toolkit::Subprocess::Spawn({.program = *exe,
                                             .argv = std::move(argv),
                                             .directory_fd = project->fd.get(),
                                             .directory_name = project->path,
                                             .pipe_stdin = true,
                                             .pipe_stdout = true,
                                             .pipe_stderr = true});
    if (!child) return child.error().message();
    // The kill comes from the cancellation itself, so it happens even while
    // this thread is blocked in the emitter, and even if the agent exits
    // right after cancelling. The whole group dies: the npm launcher's real
    // CLI runs as the launcher's child.
    auto registration = ctx->OnDone([&child] { child->KillGroup(); });
    toolkit::PumpOptions pump;
    pump.input = prompt;
    pump.on_stdout = [&](std::string_view data) {
      if (codex) {
        codex->Write(data);
      } else if (claude) {
        claude->Write(data);
      } else {
        stdout_writer.Write(data);
      }
    };
    pump.on_stderr = [&](std::string_view data) { stderr_writer.Write(data); };
    pump.limits = {timings_.output_idle_grace, timings_.output_total_grace};
    std::string why;
    bool pumped = toolkit::Pump(*child, pump, &why);
    // After this no callback can run, so reaping cannot race a kill.
    registration.Reset();
    if (!pumped) child->KillGroup();
    toolkit::ExitStatus status = child->Wait();
    if (!pumped) return why;
    if (status.success()) return std::nullopt;
    return status.Text();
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
