#include "toolkit/spawn_in_cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "toolkit/fd.h"

namespace toolkit {

namespace {

constexpr uint64_t kCloneVfork = 0x00004000;
constexpr uint64_t kClonePidfd = 0x00001000;
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;
constexpr unsigned kCloseRangeCloexec = 1U << 2;

// The kernel's clone3 argument, as of the version that added the cgroup.
struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
  uint64_t set_tid;
  uint64_t set_tid_size;
  uint64_t cgroup;
};

// The kernel's signal action, all zero: SIG_DFL, no flags, no restorer, an
// empty mask, whatever the architecture's field order.
struct KernelSigaction {
  uint64_t words[8];
};

// A full and an empty signal mask in the kernel's 64-bit form.
constexpr uint64_t kAllSignals = ~0ULL;
constexpr uint64_t kNoSignals = 0;

// The child, between clone3 and exec, in a copy of the parent's memory with
// one thread: raw system calls only (no allocation, no locks, nothing a
// sanitizer intercepts). On failure it reports errno through the pipe and
// exits.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "thread", "undefined"))) void
ExecInChild(const CgroupSpawn& spawn, int error_fd) {
  KernelSigaction dfl = {};
  for (long sig = 1; sig <= 64; sig++) {
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  int err = 0;
  if (spawn.new_process_group && ::syscall(SYS_setpgid, 0, 0) != 0) err = errno;
  if (err == 0 && spawn.directory_fd >= 0 && ::syscall(SYS_fchdir, spawn.directory_fd) != 0) {
    err = errno;
  }
  for (int target = 0; err == 0 && target < 3; target++) {
    if (::syscall(SYS_dup3, spawn.streams[target], target, 0) < 0) err = errno;
  }
  // Close-on-exec rather than closed: the error pipe must stay open until
  // the exec succeeds.
  if (err == 0 && ::syscall(SYS_close_range, 3, ~0U, kCloseRangeCloexec) != 0) err = errno;
  if (err == 0) {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kNoSignals, nullptr, sizeof(uint64_t));
    ::syscall(SYS_execve, spawn.program, spawn.argv, spawn.envp);
    err = errno;
  }
  ::syscall(SYS_write, error_fd, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

}  // namespace

int SpawnInCgroup(const CgroupSpawn& spawn, pid_t* pid, int* pidfd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Above 2, so that the child's dup3 onto 0 to 2 cannot overwrite it.
  if (write_end.get() <= 2) {
    write_end.reset(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3));
    if (!write_end.valid()) return errno;
  }

  int child_pidfd = -1;
  CloneArgs args = {};
  // vfork's order: this thread waits until the child has exec'd or exited,
  // so its error (if any) is in the pipe when clone3 returns here.
  args.flags = kCloneVfork | kClonePidfd | kCloneIntoCgroup;
  args.pidfd = reinterpret_cast<uintptr_t>(&child_pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(spawn.cgroup_fd);
  // No handler of ours may run in the child before it has reset them all.
  uint64_t old_mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kAllSignals, &old_mask, sizeof(uint64_t));
  long r = ::syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) ExecInChild(spawn, write_end.get());
  int clone_err = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, sizeof(uint64_t));
  if (r < 0) return clone_err;

  write_end.reset();
  int child_err = 0;
  ssize_t n = ReadRetry(read_end.get(), &child_err, sizeof child_err);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int raw;
    while (::waitpid(static_cast<pid_t>(r), &raw, 0) < 0 && errno == EINTR) {
    }
    ::close(child_pidfd);
    return child_err;
  }
  *pid = static_cast<pid_t>(r);
  *pidfd = child_pidfd;
  return 0;
}

}  // namespace toolkit
