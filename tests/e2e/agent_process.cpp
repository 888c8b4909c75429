/*
 * Sets up one agent run in a scratch directory and starts the agent binary there. The constructor
 * creates the directories the agent writes to, gets the agent binary's path from the scratch area,
 * copies the fake CLI in and writes agent.yaml from an AgentSetup. Start then spawns the binary
 * with "-c" naming that file, so it must come after construction. Signal, Wait, pid and the stdout
 * and stderr readers forward to the spawned process and return a neutral value (nullopt, -1, "" or
 * false) before Start. The log and workspace readers read files in the scratch directory, so they
 * work before Start and after exit.
 */
#include "e2e/agent_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace e2e {

AgentProcess::AgentProcess(const AgentSetup& setup) {
  namespace fs = std::filesystem;
  // Only these three get handed to the unprivileged user; the other paths stay owned by the test.
  for (const char* name : {"ws", "home", "logs"}) {  // the agent writes there
    std::string path = scratch_.Path(name);
    fs::create_directory(path);
    // When the test runs as root, the agent runs as the nobody user, which could not write to
    // directories root just created. lchown changes the directory itself and does not follow a
    // symlink.
    if (geteuid() == 0 && lchown(path.c_str(), test_support::kNobody, test_support::kNobody) != 0) {
      throw std::runtime_error("chown " + path);
    }
  }
  binary_ = scratch_.InstallAgent();
  std::string cli = scratch_.Path("bin/fake-cli");
  fs::create_directory(scratch_.Path("bin"));
  // copy_file fails if bin/fake-cli already exists, so a second AgentProcess on the same scratch
  // would throw here.
  fs::copy_file(std::string(TEST_FIXTURES_DIR) + "/runner/" + setup.cli_fixture, cli);
  cgroup_ = setup.cgroup;
  // 0755 lets the nobody user run the copied script, whatever mode the fixture had.
  fs::permissions(cli, fs::perms(0755));
  const std::string& dir = scratch_.dir();
  std::ostringstream config;
  // Both CLI commands name the same fake script, so which CLI a turn picks shows only in the
  // arguments the agent passes.
  config << "controller-url: " << setup.controller_url << "\n"
         << "registration-token: " << setup.registration_token << "\n"
         << "agent-key: e2e-agent\n"
         << "name: e2e-name\n"
         << "workspace-root: " << dir << "/ws\n"
         << "codex-command: " << dir << "/bin/fake-cli\n"
         << "claude-command: " << dir << "/bin/fake-cli\n"
         << "poll-wait-seconds: " << setup.poll_wait_seconds << "\n"
         << "log-file: " << dir << "/logs/agent.log\n";
  if (!setup.claude_args.empty()) {
    config << "claude-args:\n";
    // Each argument is double-quoted, so values that start with "-" stay YAML strings.
    for (const auto& arg : setup.claude_args) config << "  - \"" << arg << "\"\n";
  }
  // Zero and false leave their keys out of the file, so the agent's own defaults apply.
  if (setup.turn_timeout_seconds != 0) {
    config << "turn-timeout-seconds: " << setup.turn_timeout_seconds << "\n";
  }
  if (setup.keep_turn_processes) config << "keep-turn-processes: true\n";
  scratch_.Write("agent.yaml", config.str());
}

AgentProcess::~AgentProcess() = default;

void AgentProcess::Start(int stdout_fd, const std::vector<std::string>& extra_env) {
  test_support::Process::Options options;
  options.stdout_fd = stdout_fd;
  // Same condition as the chown in the constructor, so the agent's owner always matches its
  // writable directories.
  options.as_nobody = geteuid() == 0;
  // A fixed, short environment, so the test's own variables and HOME never leak into the agent.
  options.env = {"HOME=" + scratch_.Path("home"), "PATH=/usr/local/bin:/usr/bin:/bin",
                 "LANG=C.UTF-8"};
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  toolkit::UniqueFd cgroup;
  if (!cgroup_.empty()) {
    // The descriptor is needed only while the process is spawned; it closes when Start returns.
    cgroup.reset(open(cgroup_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup.valid()) throw std::runtime_error("open " + cgroup_);
    options.cgroup_fd = cgroup.get();
  }
  // Replaces any earlier Process held in process_.
  process_.emplace(std::vector<std::string>{binary_, "-c", scratch_.Path("agent.yaml")}, options);
  if (process_->pid() <= 0) throw std::runtime_error("spawn " + binary_);
}

void AgentProcess::Signal(int signo) {
  if (process_) process_->Signal(signo);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  return process_ ? process_->Wait(timeout) : std::nullopt;
}

std::string AgentProcess::ReadLog() const { return scratch_.Read("logs/agent.log"); }
// Watches standard output rather than agent.log; the header says every log line goes there too.
bool AgentProcess::WaitLog(const std::string& text, std::chrono::milliseconds timeout) {
  return process_ && process_->WaitStdout(text, timeout);
}

std::string AgentProcess::ReadStderr() { return process_ ? process_->Stderr() : ""; }
std::string AgentProcess::ReadStdout() { return process_ ? process_->Stdout() : ""; }
bool AgentProcess::WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return process_ && process_->WaitStdout(text, timeout);
}
pid_t AgentProcess::pid() const { return process_ ? process_->pid() : -1; }

std::string AgentProcess::ReadWorkspaceFile(const std::string& name) const {
  return scratch_.Read("ws/" + name);
}

void AgentProcess::CreateWorkspaceFile(const std::string& name, const std::string& content) {
  scratch_.Write("ws/" + name, content);
}

}  // namespace e2e
