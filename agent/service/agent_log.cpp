#include "agent/service/agent_log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "toolkit/fd.h"
#include "toolkit/format.h"
#include "toolkit/mutex.h"
#include "toolkit/path.h"
#include "toolkit/thread_annotations.h"

namespace agent {

namespace {

std::string Stamp(bool utc) {
  time_t now = time(nullptr);
  struct tm tm;
  if (utc) {
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string Line(std::string prefix, std::string_view message) {
  prefix += message;
  if (prefix.empty() || prefix.back() != '\n') prefix += '\n';
  return prefix;
}

std::string AgentLine(std::string_view message) {
  return Line("remote-agent " + Stamp(true), message);
}

std::string Lines(uint64_t n) { return toolkit::Format("%d %s", n, n == 1 ? "line" : "lines"); }

// Writes a whole line to standard output. Only the standard-output thread
// calls this, so it may wait as long as the reader takes, even on a
// descriptor someone else made non-blocking.
bool WriteToStdout(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      return false;  // closed or broken: nowhere to report it
    }
  }
  return true;
}

// Appends a whole line to the file or nothing of it: a line cut short (disk
// full, file size limit) is truncated away again, so that the next line does
// not glue onto its remains. Safe because every append happens under the
// log's lock and the file lock keeps other agents out.
bool AppendWhole(int fd, std::string_view line) {
  struct stat before;
  bool know_start = fstat(fd, &before) == 0;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == line.size()) return true;
  struct stat after;
  if (done > 0 && know_start && fstat(fd, &after) == 0 && after.st_size > before.st_size) {
    // Nothing more can be done if this fails too; the count still reports the line.
    [[maybe_unused]] const int cut = ftruncate(fd, before.st_size);
  }
  return false;
}

void WriteAllToStderr(std::string_view data) {
  toolkit::WriteAll(STDERR_FILENO, data.data(), data.size());
}

toolkit::Error NotALogFile(const std::string& path, mode_t mode) {
  return toolkit::Error(toolkit::Format(
      "log file %s is %s: the log file must be a regular file or /dev/null", path, FileKind(mode)));
}

// An open log file; /dev/null is taken without the one-agent lock, since any
// number of agents may discard their lines there.
struct OpenedLog {
  toolkit::UniqueFd fd;
  bool lockable = true;
};

// Opens (creating as at start-up) the file at path for appending. Only a
// regular file or /dev/null will do: the open never waits (a FIFO without a
// reader, a device), and what it opened is looked at before anything is
// written, so that no file planted at the path can hold the agent up or take
// its lines.
toolkit::Result<OpenedLog> OpenForAppend(const std::string& path) {
  if (auto made = toolkit::MakeDirs(toolkit::DirPath(path), 0750); !made) {
    return toolkit::Fail(made.error());
  }
  toolkit::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) {
    int err = errno;
    // A FIFO without a reader (or a socket) refuses a non-blocking open with
    // ENXIO, which names no cause an operator would recognise.
    struct stat st;
    if (err == ENXIO && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return toolkit::Fail(NotALogFile(path, st.st_mode));
    }
    return toolkit::Fail(toolkit::SysError("open", path, err));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return toolkit::Fail(toolkit::SysError("stat", path, errno));
  if (IsDevNull(st)) return OpenedLog{std::move(fd), false};
  if (!S_ISREG(st.st_mode)) return toolkit::Fail(NotALogFile(path, st.st_mode));
  // Writes to a regular file never wait anyway; the flag goes for clarity.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedLog{std::move(fd), true};
}

// Takes the exclusive lock for the life of the open file. flock rather than
// fcntl locks: a flock lock belongs to the open file, so it is neither lost
// when some other descriptor of the same file is closed in this process nor
// shared with processes started later (the descriptor is close-on-exec).
toolkit::Status LockFile(int fd, const std::string& path) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno != EWOULDBLOCK) return toolkit::Fail(toolkit::SysError("lock", path, errno));
  std::string holder;
  if (pid_t pid = FlockHolder(fd); pid > 0) holder = toolkit::Format(" (pid %d)", pid);
  return toolkit::Fail(toolkit::Format(
      "log file %s is locked by another process%s: only one agent may write to a log file", path,
      holder));
}

}  // namespace

struct AgentLog::Core {
  Core(int file, std::string file_path, LogOptions opts)
      : path(std::move(file_path)), options(opts), fd(file) {}

  // Sends a finished line to both places.
  void EmitLocked(const std::string& line) REQUIRES(mu) {
    if (!QueueLocked(line)) dropped++;
    if (fd >= 0 && !AppendWhole(fd, line)) unwritten++;
  }

  bool RoomLocked(size_t size) const REQUIRES(mu) {
    return queued_bytes == 0 || queued_bytes + size <= options.stdout_queue_bytes;
  }

  // Queues a line for standard output; false when the queue has no room, or
  // when lines were dropped and their notice has not been queued yet (it must
  // come first, where the lines are missing).
  bool QueueLocked(const std::string& line) REQUIRES(mu) {
    if (!has_stdout) return true;  // nothing to write to, nothing to report
    if (dropped > 0 || !RoomLocked(line.size())) return false;
    queued_bytes += line.size();
    queue.push_back(line);
    wake.Signal();
    return true;
  }

  // Once standard output takes lines again, says how many it missed.
  void NoticeDroppedLocked() REQUIRES(mu) {
    if (dropped == 0) return;
    std::string notice = AgentLine(toolkit::Format(
        "dropped %s of this log for standard output, which was not being read", Lines(dropped)));
    if (!RoomLocked(notice.size())) return;
    dropped = 0;
    EmitLocked(notice);  // queued: there is room
  }

  // Once the file takes lines again, says how many it missed.
  void NoticeUnwrittenLocked() REQUIRES(mu) {
    if (unwritten == 0 || fd < 0) return;
    std::string notice =
        AgentLine(toolkit::Format("could not write %s to the log file", Lines(unwritten)));
    if (!AppendWhole(fd, notice)) return;
    unwritten = 0;
    if (!QueueLocked(notice)) dropped++;
  }

  // The standard-output thread: writes queued lines one at a time, without
  // holding the lock while it writes.
  static void WriteStdout(std::shared_ptr<Core> core, toolkit::UniqueFd out) {
    core->WriteQueued(out.get());
  }
  void WriteQueued(int out) EXCLUDES(mu) {
    toolkit::MutexLock lock(&mu);
    for (;;) {
      while (!stop && queue.empty()) wake.Wait(&mu);
      if (stop) return;
      std::string line = std::move(queue.front());
      queue.pop_front();
      writing = true;
      lock.Unlock();
      bool written = WriteToStdout(out, line);
      lock.Lock();
      writing = false;
      queued_bytes -= line.size();
      if (written) NoticeDroppedLocked();
      if (queue.empty()) drained.SignalAll();
    }
  }

  const std::string path;
  const LogOptions options;
  bool has_stdout = false;  // set before the thread starts, then constant

  toolkit::Mutex mu;
  toolkit::CondVar wake;     // a line was queued, or stop
  toolkit::CondVar drained;  // the queue ran empty
  int fd GUARDED_BY(mu);     // -1 once closed
  bool closed GUARDED_BY(mu) = false;
  std::deque<std::string> queue GUARDED_BY(mu);
  size_t queued_bytes GUARDED_BY(mu) = 0;  // includes the line being written
  bool writing GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  uint64_t dropped GUARDED_BY(mu) = 0;    // lines standard output missed
  uint64_t unwritten GUARDED_BY(mu) = 0;  // lines the file missed
};

AgentLog::AgentLog(int fd, std::string path, LogOptions options)
    : core_(std::make_shared<Core>(fd, std::move(path), options)) {}

toolkit::Status AgentLog::StartStdoutWriter() {
  toolkit::UniqueFd out(fcntl(core_->options.stdout_fd, F_DUPFD_CLOEXEC, 3));
  if (!out.valid()) return {};  // standard output closed: lines go to the file only
  struct Start {
    std::shared_ptr<Core> core;
    toolkit::UniqueFd out;
  };
  auto start = std::make_unique<Start>(Start{core_, std::move(out)});
  // The thread must never take a signal meant for the program's signal
  // thread, whatever the caller blocked, so it is born with every signal
  // blocked. Detached: a write to a standard output nobody reads may never
  // return, and the thread keeps what it uses alive through its own reference.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  int rc = pthread_attr_setsigmask_np(&attr, &all);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) {
    core_->has_stdout = true;
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<Start> start(static_cast<Start*>(arg));
          Core::WriteStdout(std::move(start->core), std::move(start->out));
          return nullptr;
        },
        start.get());
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    core_->has_stdout = false;
    return toolkit::Fail("start the log's standard-output thread: " + toolkit::ErrnoText(rc));
  }
  start.release();  // the thread's now
  return {};
}

AgentLog::~AgentLog() {
  Close();
  toolkit::MutexLock lock(&core_->mu);
  core_->stop = true;
  core_->wake.Signal();
}

void AgentLog::Print(std::string_view message) {
  std::string line = AgentLine(message);
  toolkit::MutexLock lock(&core_->mu);
  core_->NoticeDroppedLocked();
  core_->NoticeUnwrittenLocked();
  core_->EmitLocked(line);
}

void AgentLog::Reopen() {
  toolkit::MutexLock one(&reopen_mu_);
  {
    toolkit::MutexLock lock(&core_->mu);
    if (core_->closed) return;  // the agent is on its way out
  }
  auto opened = OpenForAppend(core_->path);
  if (!opened) {
    Printf("could not reopen log file: %v; writing on to the file open before", opened.error());
    return;
  }
  toolkit::UniqueFd fresh = std::move(opened->fd);
  struct stat now, old;
  bool same = false;
  {
    toolkit::MutexLock lock(&core_->mu);
    if (core_->closed) return;
    same = fstat(fresh.get(), &now) == 0 && fstat(core_->fd, &old) == 0 &&
           now.st_dev == old.st_dev && now.st_ino == old.st_ino;
  }
  // The path still names the open file (nothing rotated it): that file is
  // locked already, through the descriptor in use, which stays.
  if (!same) {
    if (opened->lockable) {
      if (auto locked = LockFile(fresh.get(), core_->path); !locked) {
        Printf("could not reopen log file: %v; writing on to the file open before", locked.error());
        return;
      }
    }
    toolkit::MutexLock lock(&core_->mu);
    if (core_->closed) return;
    // The previous file's close error is of no use to anyone now.
    close(core_->fd);
    core_->fd = fresh.release();
  }
  Printf("reopened log file %s", core_->path);
}

void AgentLog::FlushStandardOutput() {
  const auto until = std::chrono::steady_clock::now() + core_->options.flush_wait;
  toolkit::MutexLock lock(&core_->mu);
  while (!core_->queue.empty() || core_->writing) {
    if (!core_->drained.WaitUntil(&core_->mu, until)) return;
  }
}

void AgentLog::Close() {
  FlushStandardOutput();
  toolkit::MutexLock lock(&core_->mu);
  if (core_->closed) return;
  core_->closed = true;
  int rc = close(core_->fd);
  core_->fd = -1;
  if (rc != 0) WriteAllToStderr(Line("", "close log file: " + toolkit::ErrnoText(errno)));
}

std::string_view FileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFDIR:
      return "a directory";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "an unknown kind of file";
  }
}

bool IsDevNull(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

pid_t FlockHolder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  return FlockHolder(st.st_dev, st.st_ino);
}

pid_t FlockHolder(dev_t device, ino_t inode) {
  // Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", with the
  // device's major and minor number in hexadecimal; "1: -> FLOCK ..." is a
  // waiter, not a holder.
  char want[64];
  snprintf(want, sizeof want, "%02x:%02x:%lu", major(device), minor(device),
           static_cast<unsigned long>(inode));
  std::ifstream in("/proc/locks");
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind >> mode >> access >> pid >> file;
    if (kind == "FLOCK" && access == "WRITE" && file == want) {
      pid_t holder = 0;
      std::from_chars(pid.data(), pid.data() + pid.size(), holder);
      return holder;
    }
  }
  return 0;
}

toolkit::Result<std::unique_ptr<AgentLog>> NewLogger(const std::string& path, LogOptions options) {
  auto opened = OpenForAppend(path);
  if (!opened) return toolkit::Fail(opened.error());
  if (opened->lockable) {
    if (auto locked = LockFile(opened->fd.get(), path); !locked) {
      return toolkit::Fail(locked.error());
    }
  }
  auto log = std::make_unique<AgentLog>(opened->fd.release(), path, options);
  if (auto started = log->StartStdoutWriter(); !started) return toolkit::Fail(started.error());
  return log;
}

void StartupLog(std::string_view message) { WriteAllToStderr(Line(Stamp(false), message)); }

}  // namespace agent
