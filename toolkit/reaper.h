// Reaper: the process's one record of the children it started itself, and
// the sweep that reaps every other child, such as the processes a child
// subreaper adopts when their parents die.
//
// A Subprocess owns its child's exit status: nobody else may reap it before
// its Wait does, or the status is lost and the process id may be reused
// under the owner's feet. So every spawn runs under the reaper's lock and
// registers the child before the lock is let go, every owner reaps its child
// under the same lock and forgets it there, and the sweep, under that lock,
// only peeks at exited children (waitid with WNOWAIT) and reaps those nobody
// registered. Nothing in the process may call waitpid(-1) or reap in any
// other way.
//
// Sweeping: StartSweeping makes the process a child subreaper and starts a
// thread that sweeps on every SIGCHLD, which must then be blocked in every
// thread (the agent's main blocks it before it starts any), so that it can
// be taken from a signalfd. Without StartSweeping nothing is adopted and
// nothing is swept unless Sweep is called.
//
// Ownership: one per process (Get), never destroyed.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "toolkit/error.h"
#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

namespace toolkit {

class Reaper {
 public:
  static Reaper& Get();

  // Runs spawn, which starts one child and returns its process id (or -1
  // when it started none), under the lock, and registers the child before
  // any sweep can see it. The spawn must reap a child that failed to run
  // itself (posix_spawn does).
  template <typename Spawn>
  pid_t SpawnRegistered(Spawn&& spawn) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    pid_t pid = spawn();
    if (pid > 0) registered_.insert(pid);
    return pid;
  }

  // Blocks until the registered child has exited, then reaps it and forgets
  // it in one step under the lock. Returns waitpid's result with the raw
  // status in *raw.
  pid_t WaitRegistered(pid_t pid, int* raw) EXCLUDES(mu_);

  // Makes this process a child subreaper and starts the sweeping thread.
  // Fails ("...: reason") when the process cannot be made a subreaper, when
  // some thread does not block SIGCHLD, or when the thread cannot start.
  // Once started, later calls do nothing.
  Status StartSweeping() EXCLUDES(mu_);
  bool sweeping() const EXCLUDES(mu_);

  // Reaps every exited child nobody registered, now.
  void Sweep() EXCLUDES(mu_);

  // The children of this process that nobody registered, running or exited
  // but not yet reaped.
  std::vector<pid_t> Unregistered() EXCLUDES(mu_);

  // How many children the sweeps have reaped so far.
  uint64_t swept() const EXCLUDES(mu_);

 private:
  Reaper() = default;
  void SweepLocked() REQUIRES(mu_);
  std::vector<pid_t> ChildrenLocked() const REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_set<pid_t> registered_ GUARDED_BY(mu_);
  bool sweeping_ GUARDED_BY(mu_) = false;
  uint64_t swept_ GUARDED_BY(mu_) = 0;
};

// The ids of a process's children (all its threads'), from /proc; empty when
// it has none or is gone.
std::vector<pid_t> ChildrenOf(pid_t pid);

}  // namespace toolkit
