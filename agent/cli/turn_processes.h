// TurnProcesses: everything one turn's CLI started, from before the CLI
// starts until the turn is over. In cgroup mode the CLI starts in the turn's
// own cgroup (cgroup_fd); in subreaper mode the turn is told apart from what
// was adopted before it began. When the CLI has ended, EndLeftovers ends
// whatever it left running: SIGTERM, a grace, then SIGKILL (cgroup.kill, or
// stop-and-kill passes through pidfds until nothing is left), and waits
// until all of it is gone and reaped; then Finish removes the cgroup and
// logs what CPU time the turn used.
//
// Ownership: made by Containment::BeginTurn, owned by the Turn; borrows the
// Containment and the logger, which outlive it.
// Thread-safety: one thread at a time (EndLeftovers may run on a thread of
// its own while the turn reports its result, joined before Finish).
#pragma once

#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>

#include "toolkit/cgroup.h"
#include "toolkit/logger.h"
#include "toolkit/process_sweep.h"

namespace agent {

class Containment;

class TurnProcesses {
 public:
  TurnProcesses(std::shared_ptr<Containment> containment, std::string id, toolkit::Logger& logger);
  TurnProcesses(const TurnProcesses&) = delete;
  TurnProcesses& operator=(const TurnProcesses&) = delete;
  ~TurnProcesses();

  // The cgroup to start the CLI in, or -1.
  int cgroup_fd() const { return cgroup_ ? cgroup_->fd() : -1; }

  // Whether anything the turn started still runs (cheap; false when the
  // turn's processes are to be kept).
  bool AnythingLeft();
  // Ends what the turn left and logs "conversation turn ID left N processes
  // running (PID NAME, ...); ended them" when there was something.
  void EndLeftovers();
  // Logs "conversation turn ID used S s of CPU" and removes the turn's
  // cgroup (or leaves it to the Containment while kept processes hold it).
  void Finish();

 private:
  void EndInCgroup();
  void EndThroughSubreaper();
  void LogLeft(const std::vector<toolkit::ProcessSweep::Found>& left) const;

  const std::shared_ptr<Containment> containment_;
  const std::string id_;
  toolkit::Logger& logger_;
  std::optional<toolkit::Cgroup> cgroup_;
  // Subreaper mode: what was adopted before the turn began, left alone.
  toolkit::ProcessSweep::Excluded before_;
  struct rusage children_before_ = {};
  bool finished_ = false;
};

}  // namespace agent
