// Child processes: one RAII wrapper over posix_spawn, and the pump that feeds
// a child's standard input and drains its output streams.
//
// A spawned child leads a new process group, starts with every signal at its
// default disposition and an empty signal mask (whatever the parent blocks or
// ignores), has every descriptor above 2 closed (libcurl's sockets are not
// close-on-exec), and may start in a directory given by descriptor. The
// parent keeps a pidfd, which tells when the child has exited without
// reaping it: until Wait() reaps the leader its process id cannot be reused,
// so KillGroup() can never hit a stranger. Nothing else in the process may
// reap children (no waitpid(-1), SIGCHLD not ignored). SIGPIPE must be
// ignored process-wide (main does it): a write to a child that closed its
// input then gives EPIPE.
//
// Ownership: a Subprocess owns the child until Wait() has reaped it; the
// destructor of an unreaped one kills its group and reaps it.
// Thread-safety: KillGroup() may be called from any thread (for instance a
// context's OnDone callback) until Wait() starts; every other member belongs
// to the owning thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/fd.h"

namespace toolkit {

struct SpawnOptions {
  std::string program;            // path to execute; no search is made
  std::vector<std::string> argv;  // including argument zero
  // The directory the child starts in, as a descriptor (O_PATH will do), or
  // -1 for the parent's current directory. Entered by descriptor, the child
  // starts in the very directory the caller checked, whatever its path names
  // by then; a relative program is found from it. The caller keeps it open
  // until Spawn returns.
  int directory_fd = -1;
  std::string directory_name;  // names directory_fd in error texts
  // Piped streams; the others are connected to /dev/null.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
};

// How a reaped child ended.
struct ExitStatus {
  bool exited = false;  // true: code is the exit status; false: killed by signal
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  // "exit status 2", "signal: killed".
  std::string Text() const;
};

// The short lower-case name of a signal ("killed", "terminated"), or
// "signal N" for one without a name.
std::string SignalName(int sig);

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

  // SIGKILL to the child and its whole process group, at once.
  void KillGroup() const;
  // Blocks until the child has exited and reaps it (EINTR-safe).
  ExitStatus Wait();

 private:
  Subprocess() = default;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  bool reaped_ = false;
};

// Bounds on reading a child's output once it has exited: grandchildren that
// inherited the pipes (possibly in a new session, out of reach of the group
// kill) must not hold the reader forever. Time spent inside the sinks does
// not count toward either bound.
struct DrainLimits {
  Clock::duration idle;   // no data arriving for this long ends the read
  Clock::duration total;  // this long in all after the exit ends the read
};

struct PumpOptions {
  std::string_view input;  // written to standard input, which is then closed
  // Receive output as it arrives; may block (back-pressure).
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  DrainLimits limits;
  // When readable, the pump stops at once (an eventfd set on cancellation).
  int stop_fd = -1;
};

// Feeds and drains the child's pipes on the calling thread until the child
// has exited and both output streams have ended (or a DrainLimits bound
// passed, or stop_fd became readable). Feeding stops when the child closes
// its input or exits. Closes the pipes it used. Does not reap the child.
// Returns false and sets *why only on an unexpected poll failure.
bool Pump(Subprocess& child, const PumpOptions& options, std::string* why);

}  // namespace toolkit
