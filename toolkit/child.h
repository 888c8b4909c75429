// Child: the one way the agent, its tools and its tests run a child process.
// It starts the child (a Subprocess), ties it to a context, whose end kills
// it (with its whole process group when it leads one), pumps its output to
// the caller's sinks while feeding its input, reaps it, and reports how it
// ended or why it could not run as an error value.
//
//   auto ended = toolkit::RunChild(ctx, {.argv = {"/bin/sh", "-c", "exit 3"}});
//   if (!ended) ... ended.error().message() ...   // "start /bin/sh: ..."
//   else if (!ended->success()) ... ended->Text() ...  // "exit status 3"
//
// As for Subprocess (subprocess.h), SIGPIPE must be ignored process-wide and
// nothing else may reap children.
//
// Ownership: a Child owns its process until Wait() has reaped it; destroying
// one that was not waited for kills and reaps it. The caller keeps the
// context, the input text and the descriptors named in ChildOptions alive
// until Wait() returns (descriptors: until Start returns).
// Thread-safety: Start and Wait belong to one thread at a time (Wait may run
// on another thread than Start, handed over with the object); pid() and
// Signal() may be called from any thread while the Child lives. The sinks
// run on the thread in Wait. The context may end on any thread: the kill
// then happens on that thread, inside Context::Cancel, even while the thread
// in Wait is blocked in a sink.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/exit_status.h"
#include "toolkit/fd.h"
#include "toolkit/pump.h"
#include "toolkit/subprocess.h"

namespace toolkit {

struct ChildOptions {
  // The program is argv[0], a path (no search is made).
  std::vector<std::string> argv = {};
  // NAME=value entries; unset: this process's own environment.
  std::optional<std::vector<std::string>> env = {};
  // The directory to start in, by descriptor (see SpawnOptions), and its name
  // for error texts; -1: this process's current directory.
  int directory_fd = -1;
  std::string directory_name = {};
  // See SpawnOptions: false keeps the child in this process's group.
  bool new_process_group = true;
  // See SpawnOptions: a cgroup directory to start the child in, or -1.
  int cgroup_fd = -1;

  // Standard input: when pipe_stdin, a pipe fed `input` and then closed
  // (also when `input` is empty); else stdin_fd when not -1; else /dev/null.
  bool pipe_stdin = false;
  std::string_view input = {};
  int stdin_fd = -1;
  // Standard output and error: piped to the sink when one is set (it gets
  // each piece as it arrives, valid during the call only, and may block);
  // else the descriptor when not -1; else /dev/null.
  std::function<void(std::string_view)> on_stdout = {};
  std::function<void(std::string_view)> on_stderr = {};
  int stdout_fd = -1;
  int stderr_fd = -1;

  // How long output is read after the child has exited (see DrainLimits);
  // by default until the pipes end.
  DrainLimits limits = {};
  // When the context ends, the child is killed; its output is then read on
  // as usual (false), or abandoned at once (true: nothing that escaped the
  // kill can hold Wait up).
  bool abandon_output_on_cancel = false;
};

class Child {
 public:
  // Starts the child; from now until Wait() has reaped it, the end of ctx
  // kills it. Fails without starting anything when ctx has already ended
  // (with the context's error), or with Subprocess::Spawn's error texts, or
  // "eventfd: reason".
  static Result<Child> Start(const ContextPtr& ctx, ChildOptions options);

  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // The registration goes first (members end in reverse order), then an
  // unreaped process is killed and reaped.
  ~Child() = default;

  pid_t pid() const { return process_->pid(); }
  // A signal to the child alone (not its group); nothing once it is reaped.
  void Signal(int sig) const { process_->Signal(sig); }

  // Feeds the input and pumps the output until the child has exited and its
  // output has ended (see ChildOptions), then reaps it. Returns how it ended
  // (a death by the context's kill reads "signal: killed"), or the pump's
  // failure ("poll: reason"; the child is then killed and reaped). Call once.
  Result<ExitStatus> Wait();

 private:
  Child() = default;

  ChildOptions options_;
  // On the heap so that the kill callback's pointer survives moves.
  std::unique_ptr<Subprocess> process_;
  UniqueFd stop_;  // eventfd set by the kill when output is abandoned on cancel
  // Declared last: unregistered first, before what the callback touches goes.
  Context::Registration kill_on_done_;
};

// Start, then Wait.
Result<ExitStatus> RunChild(const ContextPtr& ctx, ChildOptions options);

}  // namespace toolkit
