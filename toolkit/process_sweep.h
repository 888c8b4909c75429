// ProcessSweep: finds a set of processes and everything below them, and ends
// them, without the race of a snapshot-then-kill pass: each process found is
// stopped (SIGSTOP) at once, so it can start no more, and the search repeats
// until a pass finds nothing new. Every signal goes through a pidfd opened
// for the very process that was found (its start time checked), so a process
// id reused meanwhile never sends a signal to a stranger.
//
// The roots are this process's children that a function names (for the
// agent: the unregistered ones a subreaper adopted), less those excluded.
//
// Ownership: owns the pidfds of what it found.
// Thread-safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/context.h"
#include "toolkit/fd.h"

namespace toolkit {

// A process as /proc shows it: its parent, state letter, start time (clock
// ticks since boot) and name; nothing when it is gone.
struct ProcessStat {
  pid_t ppid = 0;
  char state = '?';
  uint64_t start_time = 0;
  std::string name;
};
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

class ProcessSweep {
 public:
  using Roots = std::function<std::vector<pid_t>()>;
  // A process, as (id, start time), that the sweep leaves alone with all
  // below it.
  using Excluded = std::set<std::pair<pid_t, uint64_t>>;

  ProcessSweep(Roots roots, Excluded excluded);

  // The roots now, with their start times: what Excluded takes.
  static Excluded Snapshot(const Roots& roots);

  // Stops every process found from the roots down, repeating until a pass
  // finds nothing new; also stops again those found before that still run
  // (a signal may have let them go on). Returns how many it found anew.
  size_t Freeze();
  // Sends sig, then SIGCONT, to every process found that has not exited,
  // so that it can act on the signal.
  void Signal(int sig);
  // SIGKILL to every process found that has not exited.
  void Kill();
  // Waits, woken by the pidfds, until every process found has exited: true
  // then, false when the deadline passed first.
  bool WaitExited(Clock::time_point deadline);

  struct Found {
    pid_t pid;
    std::string name;
  };
  // Everything found so far, in the order found.
  std::vector<Found> found() const;

 private:
  struct Entry {
    UniqueFd pidfd;
    uint64_t start_time = 0;
    std::string name;
    uint64_t order = 0;
    bool exited = false;
  };
  void SignalAlive(int sig);

  Roots roots_;
  Excluded excluded_;
  std::map<pid_t, Entry> found_;
  // Entries replaced because their id was reused, kept for found().
  std::vector<std::pair<uint64_t, Found>> gone_;
  uint64_t next_order_ = 0;
};

}  // namespace toolkit
