// Test support for the processes tests start and watch: a program (usually
// the built agent) run as a child with its standard output and error
// captured, optionally as the unprivileged user 65534 through setpriv; a
// scratch directory that user can reach; and whether a process (often a
// CLI's grandchild, not ours to reap) has ended. Header-only so that any test
// binary can include it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "toolkit/child.h"
#include "toolkit/mutex.h"

extern char** environ;

namespace test_support {

// True when the process with this id has ended (gone, or a zombie).
inline bool ProcessEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string stat = ss.str();
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// True when it ends within the time: a process killed by another one may
// need a moment to be scheduled and die.
inline bool ProcessEndsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd pfd{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  close(fd);
  return rc > 0 || ProcessEnded(pid);
}

// Asks list() until it comes back empty or the time is up, and returns its
// last answer. For a state that ends without an event to wait on: a zombie
// that an adopted process's new parent reaps a moment after its exit.
template <typename List>
auto EmptyWithin(List list, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto items = list();
  while (!items.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    items = list();
  }
  return items;
}

constexpr uid_t kNobody = 65534;

// A fresh directory under /tmp that uid 65534 can enter and write, holding a
// copy of the agent binary (CI's checkout may sit where that user cannot go).
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string path = Path(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path, std::ios::binary) << content; }
    chmod(path.c_str(), mode);
    return path;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Copies the agent binary into the scratch directory and returns its path.
  std::string InstallAgent(const std::string& built = AGENT_BINARY) {
    std::string path = Path("remote-agent");
    std::filesystem::copy_file(built, path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
  }

  // Hands a path (recursively) to uid 65534.
  void GiveToNobody(const std::string& name) const {
    std::string path = Path(name);
    lchown(path.c_str(), kNobody, kNobody);
    if (std::filesystem::is_directory(path)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(path)) {
        lchown(e.path().c_str(), kNobody, kNobody);
      }
    }
  }

 private:
  testutil::TempDir dir_{0777};
};

// One child process with captured output, run through toolkit::Child on a
// thread of its own until it has ended and its output streams have closed.
// The child stays in the test's process group, so that ^C on a test run
// reaches it too. Owned by one test thread; the waiting thread only fills in
// the output and the status.
class Process {
 public:
  struct Options {
    bool as_nobody = true;
    std::string cwd;
    std::vector<std::string> env;  // empty: HOME and PATH only
    mode_t umask_value = 022;
    // When set, the child's standard output is this descriptor (left to the
    // test: a pipe nobody reads, say) and is not captured.
    int stdout_fd = -1;
    // When set, the cgroup (an open directory) the child starts in.
    int cgroup_fd = -1;
  };

  Process(std::vector<std::string> argv, Options options) {
    std::vector<std::string> full;
    if (options.as_nobody) {
      full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<std::string> env = options.env;
    if (env.empty()) {
      env = {"HOME=" + (options.cwd.empty() ? std::string("/tmp") : options.cwd),
             "PATH=/usr/local/bin:/usr/bin:/bin"};
    }
    // A sanitizer report in the child must fail it as it would the test.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var(*e);
      if (var.starts_with("ASAN_OPTIONS=") || var.starts_with("UBSAN_OPTIONS=") ||
          var.starts_with("TSAN_OPTIONS=") || var.starts_with("LSAN_OPTIONS=")) {
        env.emplace_back(var);
      }
    }
    toolkit::UniqueFd cwd;
    if (!options.cwd.empty()) {
      cwd.reset(open(options.cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!cwd.valid()) return;
    }
    auto capture = [this](bool is_stdout) {
      return [this, is_stdout](std::string_view data) {
        toolkit::MutexLock lock(&mu_);
        (is_stdout ? stdout_ : stderr_).append(data);
      };
    };
    toolkit::ChildOptions run = {.argv = std::move(full),
                                 .env = std::move(env),
                                 .directory_fd = cwd.get(),
                                 .directory_name = options.cwd,
                                 .new_process_group = false,
                                 .cgroup_fd = options.cgroup_fd,
                                 .on_stderr = capture(false),
                                 .stdout_fd = options.stdout_fd};
    if (options.stdout_fd < 0) run.on_stdout = capture(true);
    mode_t old = umask(options.umask_value);
    auto child = toolkit::Child::Start(ctx_, std::move(run));
    umask(old);
    if (!child) return;
    pid_ = child->pid();
    child_.emplace(std::move(*child));
    waiter_ = std::thread([this] {
      auto ended = child_->Wait();
      int status = -1;
      if (ended) status = ended->exited ? ended->code : 128 + ended->signal;
      toolkit::MutexLock lock(&mu_);
      status_ = status;
      changed_.SignalAll();
    });
  }

  // Kills a child that still runs.
  ~Process() {
    ctx_->Cancel();
    if (waiter_.joinable()) waiter_.join();
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // To the child alone; nothing once it has ended.
  void Signal(int sig) {
    if (child_) child_->Signal(sig);
  }

  // The exit status, 128+signal for a death by signal, or nullopt when the
  // child has not ended, with its output, within the time.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    toolkit::MutexLock lock(&mu_);
    while (pid_ > 0 && !status_) {
      if (!changed_.WaitUntil(&mu_, deadline)) break;
    }
    return status_;
  }

  std::string Stdout() {
    toolkit::MutexLock lock(&mu_);
    return stdout_;
  }
  std::string Stderr() {
    toolkit::MutexLock lock(&mu_);
    return stderr_;
  }

  // Waits until the process blocks SIGINT and SIGTERM, i.e. it has tied them
  // to its root context and a signal will no longer kill it outright.
  bool WaitSignalsCaptured(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
          unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
          unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
          if ((mask & want) == want) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until captured standard output contains text. Checked every 10 ms
  // rather than woken by the output: some tests queue their next turn on a
  // line the agent prints just before it frees its turn slot, and rely on
  // this slack.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  const toolkit::ContextPtr ctx_ = toolkit::Context::WithCancel(toolkit::Context::Background());
  pid_t pid_ = -1;
  std::optional<toolkit::Child> child_;  // set before the waiter starts
  std::thread waiter_;
  toolkit::Mutex mu_;
  toolkit::CondVar changed_;  // signalled when status_ is set
  std::string stdout_ GUARDED_BY(mu_);
  std::string stderr_ GUARDED_BY(mu_);
  std::optional<int> status_ GUARDED_BY(mu_);
};

// Sets the soft limit of one resource of a running process (RESOURCE is
// prlimit's option name: "fsize", "nofile"; SOFT a number or "unlimited"),
// leaving its hard limit. prlimit runs as uid 65534 when as_nobody is set, as
// the agents started here do: a process of the target's own user may lower a
// soft limit and raise it again up to the hard one even where this process
// lacks CAP_SYS_RESOURCE (in a container, say). Returns "" or what failed.
inline std::string SetSoftLimit(pid_t pid, const std::string& resource, const std::string& soft,
                                bool as_nobody = true) {
  Process::Options opts;
  opts.as_nobody = as_nobody;
  opts.cwd = "/";
  Process limit(
      {"/usr/bin/prlimit", "--pid", std::to_string(pid), "--" + resource + "=" + soft + ":"}, opts);
  if (limit.pid() <= 0) return "cannot start /usr/bin/prlimit";
  auto status = limit.Wait(std::chrono::seconds(20));
  if (!status) return "prlimit did not end";
  if (*status != 0)
    return "prlimit: exit status " + std::to_string(*status) + ": " + limit.Stderr();
  return "";
}

}  // namespace test_support
