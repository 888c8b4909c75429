// SpawnInCgroup: starts a child directly inside a cgroup v2 directory
// (clone3 with CLONE_INTO_CGROUP), so that not one instruction of it runs
// outside, and execs the program there. posix_spawn cannot do this; the
// child is set up exactly as Subprocess's posix_spawn children are: every
// signal at its default disposition and an empty mask, a new process group
// when asked, the given directory entered by descriptor, the three standard
// streams from the given descriptors and every other descriptor closed.
//
// Subprocess calls it under the Reaper's lock; use Subprocess.
// Thread-safety: safe from any thread; the calling thread is suspended until
// the child has exec'd or failed.
#pragma once

#include <sys/types.h>

namespace toolkit {

struct CgroupSpawn {
  const char* program;
  char* const* argv;
  char* const* envp;
  // The child's standard input, output and error; each above 2.
  int streams[3];
  int directory_fd;  // -1: this process's current directory
  bool new_process_group;
  int cgroup_fd;  // the cgroup directory, opened (O_PATH will do)
};

// 0 with the child's id and a pidfd for it, or the errno of what failed
// (clone3, or in the child: entering the directory, exec). A child that
// failed has been reaped.
int SpawnInCgroup(const CgroupSpawn& spawn, pid_t* pid, int* pidfd);

}  // namespace toolkit
