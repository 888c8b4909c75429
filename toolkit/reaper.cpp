#include "toolkit/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "toolkit/fd.h"
#include "toolkit/read_file.h"

namespace toolkit {

namespace {

// The directory entries of a /proc directory that are numbers (task ids).
std::vector<pid_t> NumericEntries(const std::string& dir) {
  std::vector<pid_t> ids;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    pid_t id = 0;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec == std::errc() && end == name.data() + name.size() && id > 0) ids.push_back(id);
  }
  ::closedir(d);
  return ids;
}

// Whether SIGCHLD is blocked in every thread of this process, as a signalfd
// needs: a thread that does not block it would take the signal and drop it.
bool ChildSignalBlockedEverywhere() {
  const std::string tasks = "/proc/self/task";
  for (pid_t tid : NumericEntries(tasks)) {
    auto status =
        ReadFile(tasks + "/" + std::to_string(tid) + "/status", ReadLimit{1 << 16, "too large"});
    if (!status) continue;  // the thread ended meanwhile
    size_t at = status->find("\nSigBlk:");
    if (at == std::string::npos) return false;
    unsigned long long mask = std::strtoull(status->c_str() + at + 8, nullptr, 16);
    if ((mask & (1ULL << (SIGCHLD - 1))) == 0) return false;
  }
  return true;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), &::closedir);
  if (!dir) return children;
  // Read relative to the open directory, with a plain open: a turn reads
  // these files several times, and a /proc file is never a FIFO that could
  // hold an open up.
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string name = std::string(e->d_name) + "/children";
    UniqueFd fd(::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;  // the thread ended meanwhile
    auto text = ReadAll(fd.get(), name, ReadLimit{1 << 20, "too large"});
    if (!text) continue;
    const char* p = text->data();
    const char* end = p + text->size();
    while (p < end) {
      pid_t child = 0;
      auto [next, ec] = std::from_chars(p, end, child);
      if (ec == std::errc()) {
        children.push_back(child);
        p = next;
      } else {
        p++;
      }
    }
  }
  return children;
}

Reaper& Reaper::Get() {
  // Never destroyed: the sweeping thread may run until the process exits.
  static Reaper* reaper = new Reaper();
  return *reaper;
}

pid_t Reaper::WaitRegistered(pid_t pid, int* raw) {
  // Waits without reaping, so that reaping and forgetting happen together:
  // a sweep can never find the id registered after it was freed, when a new
  // adopted process may already hold it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  MutexLock lock(&mu_);
  pid_t r;
  do {
    r = ::waitpid(pid, raw, 0);
  } while (r < 0 && errno == EINTR);
  registered_.erase(pid);
  return r;
}

Status Reaper::StartSweeping() {
  {
    MutexLock lock(&mu_);
    if (sweeping_) return {};
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Fail("prctl PR_SET_CHILD_SUBREAPER: " + ErrnoText(errno));
  }
  if (!ChildSignalBlockedEverywhere()) return Fail("SIGCHLD is not blocked in every thread");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd.valid()) return Fail("signalfd: " + ErrnoText(errno));
  {
    MutexLock lock(&mu_);
    sweeping_ = true;
  }
  try {
    std::thread([this, fd = std::move(fd)] {
      Sweep();  // what was adopted or exited before the thread began
      signalfd_siginfo infos[16];
      for (;;) {
        // Signals of several exits merge into one: each wake-up sweeps all.
        if (ReadRetry(fd.get(), infos, sizeof infos) <= 0) continue;
        Sweep();
      }
    }).detach();
  } catch (const std::system_error& e) {
    MutexLock lock(&mu_);
    sweeping_ = false;
    return Fail(std::string("start the reaper thread: ") + e.what());
  }
  return {};
}

bool Reaper::sweeping() const {
  MutexLock lock(&mu_);
  return sweeping_;
}

void Reaper::Sweep() {
  MutexLock lock(&mu_);
  SweepLocked();
}

void Reaper::SweepLocked() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: no children at all
    }
    pid_t pid = info.si_pid;
    if (pid == 0) return;  // none has exited
    if (!registered_.contains(pid)) {
      int raw;
      if (::waitpid(pid, &raw, WNOHANG) == pid) swept_++;
      continue;
    }
    // A registered child waiting for its owner is all the peek shows: look
    // at the others one by one.
    for (pid_t child : ChildrenLocked()) {
      if (registered_.contains(child)) continue;
      int raw;
      if (::waitpid(child, &raw, WNOHANG) == child) swept_++;
    }
    return;
  }
}

std::vector<pid_t> Reaper::ChildrenLocked() const { return ChildrenOf(::getpid()); }

std::vector<pid_t> Reaper::Unregistered() {
  MutexLock lock(&mu_);
  std::vector<pid_t> found;
  for (pid_t child : ChildrenLocked()) {
    if (!registered_.contains(child)) found.push_back(child);
  }
  return found;
}

uint64_t Reaper::swept() const {
  MutexLock lock(&mu_);
  return swept_;
}

}  // namespace toolkit
