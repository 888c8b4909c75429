// Test support: runs a program (usually the built agent) as a child with its
// standard output and error captured, optionally as the unprivileged user
// 65534 through setpriv, and a scratch directory that user can reach.
// Header-only so that any test binary can include it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_wait.h"
#include "support/temp_dir.h"

extern char** environ;

namespace test_support {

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

// One child process with captured output. Output is collected by two threads
// until both streams end.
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
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, options.stdout_fd >= 0 ? options.stdout_fd : out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> cargv, cenv;
    for (auto& a : full) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    mode_t old = umask(options.umask_value);
    int rc = posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    umask(old);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      pid_ = -1;
      return;
    }
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, &stdout_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, &stderr_); });
  }

  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }

  pid_t pid() const { return pid_; }
  // Never after the child was reaped: its id may belong to another process by then.
  void Signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
  }

  // The exit status, 128+signal for a death by signal, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0 || !ProcessEndsWithin(pid_, timeout)) return std::nullopt;
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) abort();
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    for (auto& t : readers_) t.join();
    readers_.clear();
    return status_;
  }

  std::string Stdout() {
    std::lock_guard<std::mutex> lock(mu_);
    return stdout_;
  }
  std::string Stderr() {
    std::lock_guard<std::mutex> lock(mu_);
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

  // Waits until captured standard output contains text.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  void Drain(int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      into->append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string stdout_;  // guarded by mu_
  std::string stderr_;  // guarded by mu_
  std::vector<std::thread> readers_;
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
