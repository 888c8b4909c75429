/*
 * A TurnProcesses tracks one turn's processes from before its CLI starts. The constructor records
 * the children's CPU use so far, then either makes the turn's cgroup under the containment's base
 * or, in subreaper mode, snapshots the processes already adopted. AnythingLeft and EndLeftovers
 * look at the cgroup when there is one, else at what was adopted beyond the snapshot, and do
 * nothing when leftovers are kept or there is no subreaper. Finish, once, removes or keeps the
 * cgroup and logs the turn's CPU time.
 */
#include "agent/cli/turn_processes.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "agent/cli/containment.h"
#include "toolkit/format.h"
#include "toolkit/read_file.h"
#include "toolkit/reaper.h"

namespace agent {

namespace {

// How many processes the "left" line names; the rest are counted only.
constexpr size_t kNamedLeftovers = 10;

std::vector<pid_t> AdoptedRoots() { return toolkit::Reaper::Get().Unregistered(); }

// Example: {2, 500000} gives 2500000.
int64_t Micros(const timeval& tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; }

// Whether the process is in the cgroup at path, by its own /proc entry.
bool InCgroup(pid_t pid, const std::string& path) {
  auto text = toolkit::ReadFile("/proc/" + std::to_string(pid) + "/cgroup", {1 << 16, "too large"});
  if (!text) return false;
  // A cgroup v2 entry reads "0::/path"; it counts only at the start of a line.
  size_t at = text->find("0::");
  if (at != 0 && (at == std::string::npos || (*text)[at - 1] != '\n')) return false;
  size_t end = text->find('\n', at);
  std::string own = text->substr(at + 3, end == std::string::npos ? end : end - at - 3);
  // own is relative to the cgroup mount, so path must end with it; the root "/" is never taken as
  // a match.
  return own.size() > 1 && path.ends_with(own);
}

}  // namespace

TurnProcesses::TurnProcesses(std::shared_ptr<Containment> containment, std::string id,
                             toolkit::Logger& logger)
    : containment_(std::move(containment)), id_(std::move(id)), logger_(logger) {
  ::getrusage(RUSAGE_CHILDREN, &children_before_);
  if (containment_->cgroup_base_) {
    auto made = toolkit::Cgroup::Make(*containment_->cgroup_base_ + "/turn-" + id_);
    if (made) {
      cgroup_.emplace(std::move(*made));
    } else {
      logger_.Printf(
          "conversation turn %s runs without a cgroup of its own (%v): what it leaves is found "
          "through the subreaper",
          id_, made.error());
    }
  }
  // The snapshot is what AnythingLeft and EndThroughSubreaper leave alone: processes adopted
  // before the turn began are not its leftovers.
  if (!cgroup_ && containment_->subreaper_ && !containment_->keep_) {
    before_ = toolkit::ProcessSweep::Snapshot(AdoptedRoots);
  }
}

TurnProcesses::~TurnProcesses() = default;

bool TurnProcesses::AnythingLeft() {
  if (containment_->keep_ || !containment_->subreaper_) return false;
  if (cgroup_) {
    auto populated = cgroup_->Populated();
    // A cgroup whose state cannot be read counts as still holding something.
    return !populated || *populated;
  }
  toolkit::Reaper::Get().Sweep();  // what has exited is no leftover
  for (pid_t pid : AdoptedRoots()) {
    auto stat = toolkit::ReadProcessStat(pid);
    // Pid and start time together tell an older process apart from a new one given the same pid.
    if (!stat || stat->state == 'Z' || before_.contains({pid, stat->start_time})) continue;
    return true;
  }
  return false;
}

void TurnProcesses::EndLeftovers() {
  if (containment_->keep_ || !containment_->subreaper_) return;
  if (cgroup_) {
    EndInCgroup();
  } else {
    EndThroughSubreaper();
  }
  toolkit::Reaper::Get().Sweep();
}

void TurnProcesses::EndInCgroup() {
  std::vector<toolkit::ProcessSweep::Found> left;
  auto pids = cgroup_->Processes();
  // A failed listing counts as no processes; the wait and the kill below still act on the cgroup.
  for (pid_t pid : pids ? *pids : std::vector<pid_t>{}) {
    toolkit::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto stat = toolkit::ReadProcessStat(pid);
    // Checked after the pidfd was opened: it holds the process seen there.
    if (!pidfd.valid() || !stat || !InCgroup(pid, cgroup_->path())) continue;
    left.push_back({pid, stat->name});
    // Continued after the signal, so that a stopped process can act on it.
    for (int sig : {SIGTERM, SIGCONT}) {
      ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
    }
  }
  auto empty = cgroup_->WaitEmpty(toolkit::Clock::now() + containment_->grace_);
  // A failed wait is treated like a cgroup still populated after the grace.
  if (!empty || !*empty) {
    // cgroup.kill reaches what was forked meanwhile too.
    toolkit::Status killed = cgroup_->Kill();
    empty = killed ? cgroup_->WaitEmpty(toolkit::Clock::now() + containment_->grace_)
                   : toolkit::Result<bool>(toolkit::Fail(killed.error()));
    if (!empty) {
      logger_.Printf("conversation turn %s: could not end its processes: %v", id_, empty.error());
    } else if (!*empty) {
      logger_.Printf("conversation turn %s: processes in %q did not end after SIGKILL", id_,
                     cgroup_->path());
    }
  }
  if (!left.empty()) LogLeft(left);
}

void TurnProcesses::EndThroughSubreaper() {
  toolkit::ProcessSweep sweep(AdoptedRoots, before_);
  sweep.Freeze();
  // If the first search finds nothing, nothing is signalled or logged.
  if (sweep.found().empty()) return;
  sweep.Signal(SIGTERM);
  sweep.WaitExited(toolkit::Clock::now() + containment_->grace_);
  // Stop what is left (also what was started during the grace), kill it,
  // and look again until a search finds nothing alive.
  for (;;) {
    sweep.Freeze();
    // A deadline of now checks without waiting: once all have exited, the loop ends.
    if (sweep.WaitExited(toolkit::Clock::now())) break;
    sweep.Kill();
    bool ended = sweep.WaitExited(toolkit::Clock::now() + containment_->grace_);
    toolkit::Reaper::Get().Sweep();
    // Processes still alive after SIGKILL end the loop with a log line instead of another round.
    if (!ended) {
      logger_.Printf("conversation turn %s: some of its processes did not end after SIGKILL", id_);
      break;
    }
  }
  LogLeft(sweep.found());
}

void TurnProcesses::LogLeft(const std::vector<toolkit::ProcessSweep::Found>& left) const {
  std::string names;
  for (size_t i = 0; i < left.size() && i < kNamedLeftovers; i++) {
    if (i > 0) names += ", ";
    names += std::to_string(left[i].pid) + " " + left[i].name;
  }
  if (left.size() > kNamedLeftovers) {
    // Example: 12 processes are logged as the first ten, then ", and 2 more".
    names += toolkit::Format(", and %d more", static_cast<int64_t>(left.size() - kNamedLeftovers));
  }
  logger_.Printf("conversation turn %s left %d processes running (%s); ended them", id_,
                 static_cast<int64_t>(left.size()), names);
}

void TurnProcesses::Finish() {
  // Finish runs at most once; later calls return at once.
  if (finished_) return;
  finished_ = true;
  std::optional<int64_t> micros;
  if (cgroup_) {
    if (auto cpu = cgroup_->CpuMicros()) micros = *cpu;
    auto populated = cgroup_->Populated();
    // With keep and a populated cgroup, the directory is handed to the containment to remove once
    // empty; otherwise it is removed now.
    if (containment_->keep_ && populated && *populated) {
      containment_->KeepCgroup(cgroup_->path());
    } else if (toolkit::Status removed = cgroup_->Remove(); !removed) {
      logger_.Printf("conversation turn %s: %v", id_, removed.error());
    }
  }
  // Without a cgroup reading, the CPU time is the growth in reaped children's user plus system
  // time: 1.5 s before and 3.5 s now logs "2.00".
  if (!micros) {
    // The CLI and every descendant reaped since the turn began.
    struct rusage now = {};
    ::getrusage(RUSAGE_CHILDREN, &now);
    micros = Micros(now.ru_utime) + Micros(now.ru_stime) - Micros(children_before_.ru_utime) -
             Micros(children_before_.ru_stime);
  }
  // Each finished turn also retries the cgroups that earlier turns kept.
  containment_->RemoveEmptyKeptCgroups();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(*micros) / 1e6);
  logger_.Printf("conversation turn %s used %s s of CPU", id_, std::string(seconds));
}

}  // namespace agent
