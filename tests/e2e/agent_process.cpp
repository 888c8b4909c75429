#include "e2e/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace e2e {

namespace {

constexpr uid_t kNobody = 65534;

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (chmod(path.c_str(), mode) != 0) Die("chmod " + path);
}

void MakeDir(const std::string& path, bool for_agent) {
  if (mkdir(path.c_str(), 0755) != 0) Die("mkdir " + path);
  if (for_agent && geteuid() == 0 && chown(path.c_str(), kNobody, kNobody) != 0) {
    Die("chown " + path);
  }
}

}  // namespace

AgentProcess::AgentProcess(const AgentSetup& setup) {
  char tmpl[] = "/tmp/agent-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  dir_ = tmpl;
  if (chmod(dir_.c_str(), 0755) != 0) Die("chmod " + dir_);
  MakeDir(dir_ + "/bin", false);
  MakeDir(dir_ + "/ws", true);
  MakeDir(dir_ + "/home", true);
  MakeDir(dir_ + "/logs", true);
  std::filesystem::copy_file(AGENT_BINARY, dir_ + "/bin/remote-agent");
  chmod((dir_ + "/bin/remote-agent").c_str(), 0755);
  WriteFile(dir_ + "/bin/fake-cli",
            ReadFile(std::string(TEST_FIXTURES_DIR) + "/runner/fake-cli.sh"), 0755);
  std::ostringstream config;
  config << "controller-url: " << setup.controller_url << "\n"
         << "registration-token: " << setup.registration_token << "\n"
         << "agent-key: e2e-agent\n"
         << "name: e2e-name\n"
         << "workspace-root: " << dir_ << "/ws\n"
         << "codex-command: " << dir_ << "/bin/fake-cli\n"
         << "claude-command: " << dir_ << "/bin/fake-cli\n"
         << "poll-wait-seconds: " << setup.poll_wait_seconds << "\n"
         << "log-file: " << dir_ << "/logs/agent.log\n";
  WriteFile(dir_ + "/agent.yaml", config.str(), 0644);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void AgentProcess::Start() {
  std::string binary = dir_ + "/bin/remote-agent";
  std::string config = dir_ + "/agent.yaml";
  std::vector<std::string> args;
  if (geteuid() == 0) {
    args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  args.insert(args.end(), {binary, "-c", config});

  std::vector<std::string> env = {"HOME=" + dir_ + "/home", "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "LANG=C.UTF-8"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    if (var.starts_with("ASAN_OPTIONS=") || var.starts_with("UBSAN_OPTIONS=") ||
        var.starts_with("TSAN_OPTIONS=") || var.starts_with("LSAN_OPTIONS=")) {
      env.emplace_back(var);
    }
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out = dir_ + "/stdout.txt", err = dir_ + "/stderr.txt";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    Die("spawn " + binary);
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) Die("pidfd_open");
}

void AgentProcess::Signal(int signo) const {
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  pollfd pfd{pidfd_, POLLIN, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return std::nullopt;
  int raw = 0;
  if (waitpid(pid_, &raw, 0) != pid_) Die("waitpid");
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1 - WTERMSIG(raw);
  return status_;
}

std::string AgentProcess::ReadLog() const { return ReadFile(dir_ + "/logs/agent.log"); }
std::string AgentProcess::ReadStderr() const { return ReadFile(dir_ + "/stderr.txt"); }

std::string AgentProcess::ReadWorkspaceFile(const std::string& name) const {
  return ReadFile(workspace() + "/" + name);
}

void AgentProcess::CreateWorkspaceFile(const std::string& name) const {
  WriteFile(workspace() + "/" + name, "", 0644);
}

}  // namespace e2e
