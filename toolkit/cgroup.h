// Cgroup: one directory of the cgroup v2 hierarchy, as a process that was
// delegated a subtree uses it: make a child, move a process in, list and
// kill what runs there, wait until it is empty, read its CPU time, remove it.
// Only the core files are used (cgroup.procs, cgroup.events, cgroup.kill,
// cpu.stat), which every cgroup has even with no controller enabled.
//
// Ownership: a Cgroup owns its open directory; the directory itself stays
// until Remove.
// Thread-safety: const members may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/fd.h"

namespace toolkit {

// The cgroup v2 directory this process belongs to: where /proc/self/cgroup
// places it below the cgroup2 mount that /proc/self/mountinfo shows. Fails
// with "no cgroup v2 hierarchy is mounted" or why the place is unknown.
Result<std::string> OwnCgroupDirectory();

// Why the directory is not delegated to this user, or nothing when it is:
// it must be owned by the effective user and carry the delegation mark
// systemd sets for Delegate=yes (the extended attribute user.delegate, or
// trusted.delegate, which only a privileged process can read). A directory
// that is merely writable is not delegated.
std::optional<std::string> NotDelegated(const std::string& dir);

class Cgroup {
 public:
  // Makes the directory (a child of a cgroup this user may write) and
  // opens it; an existing one is used when reuse is set. "mkdir PATH: reason"
  // or "open PATH: reason".
  static Result<Cgroup> Make(const std::string& path, bool reuse = false);

  Cgroup(Cgroup&&) noexcept = default;
  Cgroup& operator=(Cgroup&&) noexcept = default;

  const std::string& path() const { return path_; }
  // The open directory, for CLONE_INTO_CGROUP.
  int fd() const { return dir_.get(); }

  // Moves a whole process (0: this one) into the cgroup.
  Status MoveProcess(pid_t pid) const;
  // The processes in the cgroup now.
  Result<std::vector<pid_t>> Processes() const;
  // Whether any process runs in it or below it (cgroup.events).
  Result<bool> Populated() const;
  // Waits, woken by the kernel's notice on cgroup.events, until nothing
  // runs in it: true then; false when the deadline passed first.
  Result<bool> WaitEmpty(Clock::time_point deadline) const;
  // SIGKILL to every process in it and below it, including those forked
  // while the kill runs (cgroup.kill).
  Status Kill() const;
  // The CPU time its processes have used, in microseconds (cpu.stat).
  Result<int64_t> CpuMicros() const;
  // Removes the directory; it must be empty. Afterwards only path() is valid.
  Status Remove();

 private:
  Cgroup(std::string path, UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  Result<std::string> Read(const char* name) const;
  Status Write(const char* name, std::string_view text) const;

  std::string path_;
  UniqueFd dir_;
};

}  // namespace toolkit
