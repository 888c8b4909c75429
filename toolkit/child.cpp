#include "toolkit/child.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace toolkit {

Result<Child> Child::Start(const ContextPtr& ctx, ChildOptions options) {
  if (auto err = ctx->Err()) return Fail(*err);
  Child child;
  if (options.abandon_output_on_cancel) {
    child.stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!child.stop_.valid()) return Fail("eventfd: " + ErrnoText(errno));
  }
  SpawnOptions spawn;
  spawn.program = options.argv.empty() ? std::string() : options.argv.front();
  spawn.argv = options.argv;
  spawn.env = options.env;
  spawn.directory_fd = options.directory_fd;
  spawn.directory_name = options.directory_name;
  spawn.pipe_stdin = options.pipe_stdin;
  spawn.pipe_stdout = options.on_stdout != nullptr;
  spawn.pipe_stderr = options.on_stderr != nullptr;
  spawn.stdin_fd = options.stdin_fd;
  spawn.stdout_fd = options.stdout_fd;
  spawn.stderr_fd = options.stderr_fd;
  spawn.new_process_group = options.new_process_group;
  spawn.cgroup_fd = options.cgroup_fd;
  auto process = Subprocess::Spawn(spawn);
  if (!process) return Fail(process.error());
  child.process_ = std::make_unique<Subprocess>(std::move(*process));
  child.options_ = std::move(options);
  // The kill comes from the context's end itself, so it happens even while
  // the thread in Wait is blocked in a sink, and even if the process exits
  // right after cancelling.
  Subprocess* target = child.process_.get();
  int stop = child.stop_.get();
  child.kill_on_done_ = ctx->OnDone([target, stop] {
    target->Kill();
    if (stop >= 0) {
      uint64_t one = 1;
      WriteRetry(stop, &one, sizeof one);
    }
  });
  return child;
}

Result<ExitStatus> Child::Wait() {
  PumpOptions pump;
  pump.input = options_.input;
  pump.on_stdout = std::move(options_.on_stdout);
  pump.on_stderr = std::move(options_.on_stderr);
  pump.limits = options_.limits;
  pump.stop_fd = stop_.get();
  Status pumped = Pump(*process_, pump);
  // After this no callback can run, so reaping cannot race a kill.
  kill_on_done_.Reset();
  if (!pumped) process_->Kill();
  ExitStatus status = process_->Wait();
  if (!pumped) return Fail(pumped.error());
  return status;
}

Result<ExitStatus> RunChild(const ContextPtr& ctx, ChildOptions options) {
  auto child = Child::Start(ctx, std::move(options));
  if (!child) return Fail(child.error());
  return child->Wait();
}

}  // namespace toolkit
