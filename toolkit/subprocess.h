// Subprocess: one RAII wrapper over posix_spawn, the only place that starts
// child processes. Child (child.h) runs one under a context; use that.
//
// A spawned child starts with every signal at its default disposition and an
// empty signal mask (whatever the parent blocks or ignores), has every
// descriptor above 2 closed (a descriptor opened without close-on-exec
// cannot leak into it), may start in a directory given by descriptor, and
// leads a new process group unless asked not to. The parent keeps a pidfd,
// which tells when the child has exited without reaping it, and through
// which signals reach the child even after it was reaped (then they do
// nothing). Until Wait() reaps the leader its process id cannot be reused,
// so Kill() can never hit a stranger's group. Nothing else in the process
// may reap children (no waitpid(-1), SIGCHLD not ignored). SIGPIPE must be
// ignored process-wide (main does it): a write to a child that closed its
// input then gives EPIPE.
//
// Ownership: a Subprocess owns the child until Wait() has reaped it; the
// destructor of an unreaped one kills it (and its group) and reaps it.
// Thread-safety: Kill() may be called from any thread (for instance a
// context's OnDone callback) until Wait() starts; Signal() and pid() from any
// thread while the object lives; every other member belongs to the owning
// thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "toolkit/error.h"
#include "toolkit/exit_status.h"
#include "toolkit/fd.h"

namespace toolkit {

struct SpawnOptions {
  std::string program = {};            // path to execute; no search is made
  std::vector<std::string> argv = {};  // including argument zero
  // NAME=value entries; unset: this process's own environment.
  std::optional<std::vector<std::string>> env = {};
  // The directory the child starts in, as a descriptor (O_PATH will do), or
  // -1 for the parent's current directory. Entered by descriptor, the child
  // starts in the very directory the caller checked, whatever its path names
  // by then; a relative program is found from it. The caller keeps it open
  // until Spawn returns.
  int directory_fd = -1;
  std::string directory_name = {};  // names directory_fd in error texts
  // Each standard stream is a pipe to this side when piped, else the given
  // descriptor (the caller's; the child gets a copy) when not -1, else
  // /dev/null.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A new process group led by the child, so that Kill() reaches everything
  // it starts; false leaves it in this process's group (a terminal's ^C then
  // reaches it too), and Kill() reaches the child alone.
  bool new_process_group = true;
  // A cgroup v2 directory (an open descriptor) to start the child in, from
  // its first instruction on; -1: this process's own cgroup.
  int cgroup_fd = -1;
};

class Subprocess {
 public:
  // Starts the child. Failure text: "start PROGRAM: reason";
  // "start PROGRAM: CALL: reason" when setting up the spawn failed (CALL
  // names the posix_spawn_* function); or "chdir DIRECTORY: reason" when the
  // directory cannot be entered (it is no directory, may not be searched, or
  // has been removed).
  static Result<Subprocess> Spawn(const SpawnOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  Subprocess(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  UniqueFd& stdin_fd() { return stdin_; }
  UniqueFd& stdout_fd() { return stdout_; }
  UniqueFd& stderr_fd() { return stderr_; }

  // SIGKILL to the child and, when it leads one, its whole process group, at
  // once.
  void Kill() const;
  // A signal to the child alone; nothing once it has been reaped.
  void Signal(int sig) const;
  // Blocks until the child has exited and reaps it (EINTR-safe).
  ExitStatus Wait();

 private:
  Subprocess() = default;
  pid_t pid_ = -1;
  bool leads_group_ = false;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  bool reaped_ = false;
};

}  // namespace toolkit
