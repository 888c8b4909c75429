// AgentProcess: the real remote-agent binary started the way an operator
// would, for end-to-end tests. It lays out a fresh directory under /tmp that
// an unprivileged user can traverse (binary, fake CLI, configuration,
// workspace root, HOME, log directory), starts the agent as uid 65534 when
// the test runs as root, and can signal it and wait for its exit.
// Owned by one test; not thread-safe. The directory is removed at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace e2e {

struct AgentSetup {
  std::string controller_url = {};
  std::string registration_token = {};
  int poll_wait_seconds = 1;
  std::vector<std::string> claude_args = {};  // empty: the default
  int64_t turn_timeout_seconds = 0;           // 0: the key is left out
  bool keep_turn_processes = false;           // false: the key is left out
  // The fixture under tests/fixtures/runner that plays both CLIs.
  std::string cli_fixture = "fake-cli.sh";
  // A cgroup v2 directory to start the agent in; empty: the test's own.
  std::string cgroup = {};
};

class AgentProcess {
 public:
  explicit AgentProcess(const AgentSetup& setup);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // stdout_fd, when set, becomes the agent's standard output (not captured);
  // extra_env: further NAME=value entries for the agent's environment.
  void Start(int stdout_fd = -1, const std::vector<std::string>& extra_env = {});
  void Signal(int signo);
  // The exit status, 128+signal for a death by signal, or nullopt when it
  // did not end within the time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // The agent's process id (its pid from start to exit: setpriv execs it).
  pid_t pid() const;
  const std::string& dir() const { return scratch_.dir(); }
  // The fake CLI that both codex-command and claude-command name.
  std::string cli() const { return scratch_.Path("bin/fake-cli"); }
  // The workspace root; "." as a turn's working directory means this.
  std::string workspace() const { return scratch_.Path("ws"); }
  std::string ReadLog() const;
  // Waits until the agent's standard output, where every log line goes as
  // well, holds text; false when the time passed first.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout);
  std::string ReadStderr();
  // Standard output so far ("" when it was handed to Start as a descriptor).
  std::string ReadStdout();
  // Waits until standard output holds text.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout);
  // A file the fake CLI left in the workspace root ("" when missing).
  std::string ReadWorkspaceFile(const std::string& name) const;
  void CreateWorkspaceFile(const std::string& name, const std::string& content = "");

 private:
  test_support::Scratch scratch_;  // outlives the process
  std::string binary_;
  std::string cgroup_;
  std::optional<test_support::Process> process_;
};

using test_support::ProcessEnded;
using test_support::ProcessEndsWithin;

}  // namespace e2e
