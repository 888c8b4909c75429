// remote-agent: runs assistant CLIs for a controller service. The entry point
// reads -c, refuses root, loads the configuration, opens the agent log, ties
// the root context to SIGINT and SIGTERM, a drain to SIGQUIT and log
// reopening to SIGHUP, runs the agent until it stops, and exits. -version and
// -check answer instead of starting.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "agent/cli/containment.h"
#include "agent/runner.h"
#include "agent/service/agent_log.h"
#include "agent/service/build_info.h"
#include "agent/service/command_line.h"
#include "agent/service/config.h"
#include "agent/service/config_check.h"
#include "agent/service/ensure_non_root.h"
#include "agent/service/systemd_notifier.h"
#include "toolkit/context.h"

namespace remote_agent_main {
namespace {

// The signals the signal thread takes. They are blocked before any thread
// starts, so that every thread inherits the block, and stay blocked until the
// process exits.
sigset_t CapturedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Cancels root on the first SIGINT or SIGTERM and polling (a drain, which
// lets the running turn finish) on the first SIGQUIT, and absorbs every later
// one, so a second Ctrl-C during the disconnect report cannot kill the
// process. SIGHUP reopens the log file (log rotation).
void CaptureSignals(const sigset_t& set, const toolkit::ContextPtr& root,
                    const toolkit::ContextPtr& polling, agent::AgentLog& log) {
  // The log outlives this thread: main never destroys it (see Exit).
  std::thread([set, root, polling, &log] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        log.Reopen();
      } else if (sig == SIGQUIT) {
        polling->Cancel();
      } else {
        root->Cancel();
      }
    }
  }).detach();
}

// Runs the agent until it stops and returns the error it ended with.
toolkit::Error RunAgent(const toolkit::ContextPtr& root, const toolkit::ContextPtr& polling,
                        const agent::Config& config, toolkit::Logger& logger,
                        const std::string& notify_socket) {
  // Shared with the agent's threads, which the process never waits for.
  agent::RunnerOptions options;
  options.notifier = agent::NewSystemdNotifier(notify_socket);
  options.containment = agent::Containment::Start({.keep = config.keep_turn_processes});
  auto runner = agent::NewRunner(config, logger, std::move(options));
  return runner->Run(root, polling);
}

// Ends the process without running static destructors: agent threads that are
// not waited for may still be using them (the log among them).
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  _exit(status);
}

int Main(int argc, char** argv) {
  // The service manager's socket is the agent's alone: taken out of the
  // environment before any thread starts, so that no child inherits it.
  const std::string notify_socket = agent::TakeNotifySocket();
  // Writes to a closed pipe (a CLI that stopped reading, a dropped socket)
  // must fail with EPIPE instead of killing the agent.
  signal(SIGPIPE, SIG_IGN);
  // A log file that reaches the file size limit must fail the write (the log
  // cuts the line back) instead of killing the agent. Children start with
  // default dispositions again.
  signal(SIGXFSZ, SIG_IGN);
  // SIGHUP (log rotation, a closed terminal) must never end the agent, not
  // even during start-up: blocked before anything else happens, taken by the
  // signal thread once that runs. SIGINT and SIGTERM still end a start-up
  // that hangs (reading a FIFO as the configuration, say).
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  // SIGCHLD is taken by the reaper's signalfd (see Containment), which needs
  // it blocked in every thread from the first on.
  sigaddset(&hangup, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);

  agent::Options opts = agent::ParseOptions(argc, argv);
  if (opts.exit_status >= 0) {
    std::string text = opts.message.empty() ? "" : opts.message + "\n";
    text += agent::UsageText();
    std::fputs(text.c_str(), stderr);
    return opts.exit_status;
  }
  if (opts.version) {
    std::puts(agent::VersionLine().c_str());
    return 0;
  }
  if (auto st = agent::EnsureNonRoot(); !st) {
    agent::StartupLog(st.error().message());
    return 1;
  }
  if (opts.check) {
    bool passed = agent::CheckConfiguration(opts.config_path, {}, [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    });
    return passed ? 0 : 1;
  }
  auto config = agent::LoadConfig(opts.config_path);
  if (!config) {
    agent::StartupLog(config.error().message());
    return 1;
  }
  // The log starts the first thread: from here on SIGINT and SIGTERM no
  // longer end the process by themselves.
  sigset_t signals = CapturedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto log = agent::NewLogger(config->log_file);
  if (!log) {
    agent::StartupLog(log.error().message());
    return 1;
  }

  auto root = toolkit::Context::WithCancel(toolkit::Context::Background());
  auto polling = toolkit::Context::WithCancel(root);
  CaptureSignals(signals, root, polling, **log);

  // A finished drain ends with polling's cancellation error: status 0 too.
  toolkit::Error err = RunAgent(root, polling, *config, **log, notify_socket);
  if (!err.Same(toolkit::Canceled())) {
    (*log)->Print(err.message());
    (*log)->FlushStandardOutput();
    Exit(1);
  }
  (*log)->Close();
  Exit(0);
}

}  // namespace
}  // namespace remote_agent_main

int main(int argc, char** argv) { return remote_agent_main::Main(argc, argv); }
