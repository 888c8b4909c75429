#include "toolkit/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

extern char** environ;

namespace toolkit {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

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
                 const char** call) {
  auto failed = [call](const char* name, int err) {
    *call = name;
    return err;
  };
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  AddInternalSignals(&all);
  if (int err = posix_spawnattr_setflags(
          &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
    return failed("posix_spawnattr_setflags", err);
  }
  if (int err = posix_spawnattr_setpgroup(&setup.attr, 0)) {
    return failed("posix_spawnattr_setpgroup", err);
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
  // Descriptors opened without close-on-exec (libcurl's sockets) stay out.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) {
    return failed("posix_spawn_file_actions_addclosefrom_np", err);
  }
  return 0;
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::string ExitStatus::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  return "signal: " + SignalName(signal);
}

Result<Subprocess> Subprocess::Spawn(const SpawnOptions& options) {
  auto start_error = [&](int err) { return Fail(SysError("start", options.program, err)); };
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, null_fd;
  if (!options.pipe_stdin || !options.pipe_stdout || !options.pipe_stderr) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid()) return start_error(errno);
    if (int err = KeepAbove2(null_fd)) return start_error(err);
  }
  if (options.pipe_stdin) {
    if (int err = MakePipe(in_r, in_w)) return start_error(err);
  }
  if (options.pipe_stdout) {
    if (int err = MakePipe(out_r, out_w)) return start_error(err);
  }
  if (options.pipe_stderr) {
    if (int err = MakePipe(err_r, err_w)) return start_error(err);
  }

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
    setup_err = PrepareSpawn(setup, options.pipe_stdin ? in_r.get() : null_fd.get(),
                             options.pipe_stdout ? out_w.get() : null_fd.get(),
                             options.pipe_stderr ? err_w.get() : null_fd.get(),
                             options.directory_fd, &call);
  }
  if (setup_err != 0) {
    return Fail("start " + options.program + ": " + call + ": " + ErrnoText(setup_err));
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                          environ);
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
  // The child cannot be reaped by anyone but us, so its id is still ours.
  child.pidfd_.reset(PidfdOpen(pid));
  if (!child.pidfd_.valid()) {
    int open_err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    child.Wait();
    return Fail(SysError("pidfd_open", options.program, open_err));
  }
  child.stdin_ = std::move(in_w);
  child.stdout_ = std::move(out_r);
  child.stderr_ = std::move(err_r);
  for (UniqueFd* fd : {&child.stdin_, &child.stdout_, &child.stderr_}) {
    if (fd->valid()) SetNonBlocking(fd->get(), true);
  }
  return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      reaped_(std::exchange(other.reaped_, true)) {}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    KillGroup();
    Wait();
  }
}

void Subprocess::KillGroup() const {
  if (pid_ <= 0) return;
  // The leader too, in case it moved itself to another group.
  if (pidfd_.valid()) PidfdSendSignal(pidfd_.get(), SIGKILL);
  ::kill(-pid_, SIGKILL);
}

ExitStatus Subprocess::Wait() {
  ExitStatus status;
  if (pid_ <= 0 || reaped_) return status;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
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

bool Pump(Subprocess& child, const PumpOptions& options, std::string* why) {
  UniqueFd& in = child.stdin_fd();
  UniqueFd& out = child.stdout_fd();
  UniqueFd& err = child.stderr_fd();
  auto close_all = [&] {
    in.reset();
    out.reset();
    err.reset();
  };
  if (in.valid() && options.input.empty()) in.reset();
  size_t fed = 0;
  bool exited = false;
  Clock::time_point exited_at;
  Clock::duration idle{0};             // poll time with no data since the exit or last data
  Clock::duration sink_after_exit{0};  // time spent in the sinks since the exit
  std::vector<char> buffer(kReadChunk);

  enum Slot { kIn, kOut, kErr, kExit, kStop };
  for (;;) {
    if (exited && !out.valid() && !err.valid()) break;
    pollfd fds[5];
    Slot slots[5];
    nfds_t n = 0;
    auto add = [&](int fd, short events, Slot slot) {
      fds[n] = pollfd{fd, events, 0};
      slots[n++] = slot;
    };
    if (!exited && in.valid()) add(in.get(), POLLOUT, kIn);
    if (out.valid()) add(out.get(), POLLIN, kOut);
    if (err.valid()) add(err.get(), POLLIN, kErr);
    if (!exited) add(child.pidfd(), POLLIN, kExit);
    if (options.stop_fd >= 0) add(options.stop_fd, POLLIN, kStop);

    int timeout_ms = -1;
    if (exited) {
      Clock::duration total_used = Clock::now() - exited_at - sink_after_exit;
      Clock::duration left =
          std::min(options.limits.idle - idle, options.limits.total - total_used);
      if (left <= Clock::duration::zero()) break;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    Clock::time_point before = Clock::now();
    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *why = "poll: " + ErrnoText(errno);
      close_all();
      return false;
    }
    if (exited) idle += Clock::now() - before;
    if (ready == 0) continue;

    for (nfds_t i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      switch (slots[i]) {
        case kStop:
          close_all();
          return true;
        case kExit:
          exited = true;
          exited_at = Clock::now();
          idle = Clock::duration::zero();
          in.reset();  // a process that escaped the group may hold the input open
          break;
        case kIn: {
          if (!in.valid()) break;
          size_t chunk = std::min(options.input.size() - fed, kReadChunk);
          ssize_t w = WriteRetry(in.get(), options.input.data() + fed, chunk);
          if (w < 0) {
            // EPIPE: the child closed its input, which is its right.
            if (errno != EAGAIN) in.reset();
            break;
          }
          fed += static_cast<size_t>(w);
          if (fed == options.input.size()) in.reset();
          break;
        }
        case kOut:
        case kErr: {
          UniqueFd& fd = slots[i] == kOut ? out : err;
          if (!fd.valid()) break;
          ssize_t r = ReadRetry(fd.get(), buffer.data(), buffer.size());
          if (r < 0) {
            if (errno != EAGAIN) fd.reset();
            break;
          }
          if (r == 0) {
            fd.reset();
            break;
          }
          const auto& sink = slots[i] == kOut ? options.on_stdout : options.on_stderr;
          Clock::time_point sink_start = Clock::now();
          if (sink) sink(std::string_view(buffer.data(), static_cast<size_t>(r)));
          if (exited) {
            sink_after_exit += Clock::now() - sink_start;
            idle = Clock::duration::zero();
          }
          break;
        }
      }
    }
  }
  close_all();
  return true;
}

}  // namespace toolkit
