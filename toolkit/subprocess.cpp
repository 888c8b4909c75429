#include "toolkit/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "toolkit/reaper.h"
#include "toolkit/spawn_in_cgroup.h"

extern char** environ;

namespace toolkit {

namespace {

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; call the kernel directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Moves a descriptor above 2 (keeping close-on-exec), so that the dup2 file
// actions onto 0, 1 and 2 can never overwrite one another's source.
int KeepAbove2(UniqueFd& fd) {
  if (fd.get() > 2) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

// A close-on-exec copy above 2 of a caller's descriptor, for the same reason
// (the caller may hand over its own 0, 1 or 2, in any order).
int CopyAbove2(int fd, UniqueFd& copy) {
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  return copy.valid() ? 0 : errno;
}

int MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (int err = KeepAbove2(read_end)) return err;
  return KeepAbove2(write_end);
}

// glibc's sigfillset leaves out the two signals it uses internally (32 and
// 33), and its posix_spawn then sets them to SIG_IGN in the child, which
// survives exec. Setting their bits directly makes the child start with them
// at their default too, as after a plain exec.
void AddInternalSignals(sigset_t* set) {
  constexpr int kBits = 8 * sizeof(set->__val[0]);
  for (int sig = 32; sig < SIGRTMIN; sig++) {
    set->__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
}

// Why the child could not enter the directory behind fd (0 when it can, or
// when that cannot be told): what chdir to its path would have reported,
// found from the descriptor itself, never from a path that may name
// something else by now.
int DirectoryError(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // A removed directory can still be entered by descriptor; by path it could not.
  if (st.st_nlink == 0) return ENOENT;
  if (::faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0 && errno == EACCES) return EACCES;
  return 0;
}

// posix_spawn's attribute and file-action objects, destroyed on every path
// once made.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_made_) posix_spawn_file_actions_destroy(&actions);
    if (attr_made_) posix_spawnattr_destroy(&attr);
  }

  // Makes both objects; 0, or the error with *call naming what failed.
  int Init(const char** call) {
    if (int err = posix_spawnattr_init(&attr)) {
      *call = "posix_spawnattr_init";
      return err;
    }
    attr_made_ = true;
    if (int err = posix_spawn_file_actions_init(&actions)) {
      *call = "posix_spawn_file_actions_init";
      return err;
    }
    actions_made_ = true;
    return 0;
  }

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;

 private:
  bool attr_made_ = false;
  bool actions_made_ = false;
};

// Fills the attributes and file actions for a child whose standard streams
// come from the three descriptors (all above 2). Every call is checked: an
// action left out would start the child in the wrong directory or with the
// agent's descriptors. 0, or the error with *call naming what failed.
int PrepareSpawn(SpawnSetup& setup, int in_fd, int out_fd, int err_fd, int directory_fd,
                 bool new_process_group, const char** call) {
  auto failed = [call](const char* name, int err) {
    *call = name;
    return err;
  };
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  AddInternalSignals(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int err = posix_spawnattr_setflags(&setup.attr, flags)) {
    return failed("posix_spawnattr_setflags", err);
  }
  if (new_process_group) {
    if (int err = posix_spawnattr_setpgroup(&setup.attr, 0)) {
      return failed("posix_spawnattr_setpgroup", err);
    }
  }
  if (int err = posix_spawnattr_setsigmask(&setup.attr, &empty)) {
    return failed("posix_spawnattr_setsigmask", err);
  }
  if (int err = posix_spawnattr_setsigdefault(&setup.attr, &all)) {
    return failed("posix_spawnattr_setsigdefault", err);
  }
  // The directory is entered first: before the dup2 actions could replace a
  // descriptor numbered 0 to 2, and before closefrom closes it.
  if (directory_fd >= 0) {
    if (int err = posix_spawn_file_actions_addfchdir_np(&setup.actions, directory_fd)) {
      return failed("posix_spawn_file_actions_addfchdir_np", err);
    }
  }
  // dup2 clears close-on-exec on the copies at 0, 1 and 2.
  const int sources[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; target++) {
    if (int err = posix_spawn_file_actions_adddup2(&setup.actions, sources[target], target)) {
      return failed("posix_spawn_file_actions_adddup2", err);
    }
  }
  // Descriptors opened without close-on-exec stay out all the same.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) {
    return failed("posix_spawn_file_actions_addclosefrom_np", err);
  }
  return 0;
}

}  // namespace

Result<Subprocess> Subprocess::Spawn(const SpawnOptions& options) {
  auto start_error = [&](int err) { return Fail(SysError("start", options.program, err)); };
  // Each stream's source in the child: a pipe end, a copy of the caller's
  // descriptor, or /dev/null; all above 2 and close-on-exec here.
  struct Stream {
    bool piped;
    int given;
    UniqueFd ours;    // the pipe end this side keeps
    UniqueFd theirs;  // what the child gets as the stream
  };
  Stream streams[3] = {{options.pipe_stdin, options.stdin_fd, {}, {}},
                       {options.pipe_stdout, options.stdout_fd, {}, {}},
                       {options.pipe_stderr, options.stderr_fd, {}, {}}};
  UniqueFd null_fd;
  for (int i = 0; i < 3; i++) {
    Stream& stream = streams[i];
    int err = 0;
    if (stream.piped) {
      err = i == 0 ? MakePipe(stream.theirs, stream.ours) : MakePipe(stream.ours, stream.theirs);
    } else if (stream.given >= 0) {
      err = CopyAbove2(stream.given, stream.theirs);
    } else if (!null_fd.valid()) {
      null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      err = null_fd.valid() ? KeepAbove2(null_fd) : errno;
    }
    if (err != 0) return start_error(err);
  }
  auto source = [&](int i) {
    return streams[i].theirs.valid() ? streams[i].theirs.get() : null_fd.get();
  };

  const bool has_directory = options.directory_fd >= 0;
  if (has_directory) {
    if (int dir_err = DirectoryError(options.directory_fd)) {
      return Fail(SysError("chdir", options.directory_name, dir_err));
    }
  }
  SpawnSetup setup;
  const char* call = "";
  int setup_err = setup.Init(&call);
  if (setup_err == 0) {
    setup_err = PrepareSpawn(setup, source(0), source(1), source(2), options.directory_fd,
                             options.new_process_group, &call);
  }
  if (setup_err != 0) {
    return Fail("start " + options.program + ": " + call + ": " + ErrnoText(setup_err));
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  if (options.env) {
    env.reserve(options.env->size() + 1);
    for (const auto& entry : *options.env) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
  }

  char* const* envp = options.env ? env.data() : environ;
  int err = 0;
  UniqueFd pidfd;
  // Registered under the reaper's lock before any sweep can see it exit.
  pid_t pid = Reaper::Get().SpawnRegistered([&]() -> pid_t {
    pid_t started = -1;
    if (options.cgroup_fd >= 0) {
      int fd = -1;
      CgroupSpawn spawn = {options.program.c_str(),
                           argv.data(),
                           envp,
                           {source(0), source(1), source(2)},
                           options.directory_fd,
                           options.new_process_group,
                           options.cgroup_fd};
      err = SpawnInCgroup(spawn, &started, &fd);
      pidfd.reset(fd);
    } else {
      err = ::posix_spawn(&started, options.program.c_str(), &setup.actions, &setup.attr,
                          argv.data(), envp);
    }
    return err == 0 ? started : -1;
  });
  if (err != 0) {
    // posix_spawn reports a failed fchdir with the same errno as a missing
    // program: name the directory when it is the one that cannot be entered.
    if (has_directory) {
      if (int dir_err = DirectoryError(options.directory_fd)) {
        return Fail(SysError("chdir", options.directory_name, dir_err));
      }
    }
    return start_error(err);
  }

  Subprocess child;
  child.pid_ = pid;
  child.leads_group_ = options.new_process_group;
  // The child cannot be reaped by anyone but us, so its id is still ours.
  child.pidfd_ = pidfd.valid() ? std::move(pidfd) : UniqueFd(PidfdOpen(pid));
  if (!child.pidfd_.valid()) {
    int open_err = errno;
    if (child.leads_group_) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    child.Wait();
    return Fail(SysError("pidfd_open", options.program, open_err));
  }
  child.stdin_ = std::move(streams[0].ours);
  child.stdout_ = std::move(streams[1].ours);
  child.stderr_ = std::move(streams[2].ours);
  for (UniqueFd* fd : {&child.stdin_, &child.stdout_, &child.stderr_}) {
    if (fd->valid()) SetNonBlocking(fd->get(), true);
  }
  return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      reaped_(std::exchange(other.reaped_, true)) {}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    Wait();
  }
}

void Subprocess::Kill() const {
  if (pid_ <= 0) return;
  // The leader through its pidfd too, in case it moved itself to another group.
  if (pidfd_.valid()) PidfdSendSignal(pidfd_.get(), SIGKILL);
  if (leads_group_) ::kill(-pid_, SIGKILL);
}

void Subprocess::Signal(int sig) const {
  if (pidfd_.valid()) PidfdSendSignal(pidfd_.get(), sig);
}

ExitStatus Subprocess::Wait() {
  ExitStatus status;
  if (pid_ <= 0 || reaped_) return status;
  int raw = 0;
  pid_t r;
  r = Reaper::Get().WaitRegistered(pid_, &raw);
  reaped_ = true;
  if (r < 0) {
    status.exited = true;
    status.code = -1;
  } else if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace toolkit
