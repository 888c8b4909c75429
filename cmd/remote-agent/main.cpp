// remote-agent: runs assistant CLIs for a controller service. The entry point
// reads -c, refuses root, loads the configuration, opens the agent log, ties
// the root context to SIGINT and SIGTERM, runs the agent until that context
// ends, and exits. -version and -check answer instead of starting.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "agent/agent_log.h"
#include "agent/build_info.h"
#include "agent/command_line.h"
#include "agent/config.h"
#include "agent/config_check.h"
#include "agent/ensure_non_root.h"
#include "agent/runner.h"
#include "agent/systemd_notifier.h"
#include "toolkit/context.h"

namespace remote_agent_main {
namespace {

// Cancels root on the first SIGINT or SIGTERM and absorbs every later one,
// so a second Ctrl-C during the disconnect report cannot kill the process.
// The signals stay blocked in every thread until the process exits.
void CaptureSignals(const toolkit::ContextPtr& root) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, root] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) root->Cancel();
    }
  }).detach();
}

// Runs the agent until the root context ends and returns the error it ended with.
toolkit::Error RunAgent(const toolkit::ContextPtr& root, const agent::Config& config,
                        toolkit::Logger& logger) {
  // Shared with the agent's threads, which the process never waits for.
  agent::RunnerOptions options;
  options.notifier = agent::SystemdNotifierFromEnvironment();
  auto runner = agent::NewRunner(config, logger, std::move(options));
  toolkit::Status status = runner->Run(root);
  if (!status) return status.error();
  return root->Err().value_or(toolkit::Canceled());
}

// Ends the process without running static destructors: agent threads that are
// not waited for may still be using them.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  _exit(status);
}

int Main(int argc, char** argv) {
  // Writes to a closed pipe (a CLI that stopped reading, a dropped socket)
  // must fail with EPIPE instead of killing the agent.
  signal(SIGPIPE, SIG_IGN);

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
  auto log = agent::NewLogger(config->LogFile);
  if (!log) {
    agent::StartupLog(log.error().message());
    return 1;
  }

  auto root = toolkit::Context::WithCancel(toolkit::Context::Background());
  CaptureSignals(root);

  toolkit::Error err = RunAgent(root, *config, **log);
  if (!err.Same(toolkit::Canceled())) {
    (*log)->Print(err.message());
    Exit(1);
  }
  (*log)->Close();
  Exit(0);
}

}  // namespace
}  // namespace remote_agent_main

int main(int argc, char** argv) { return remote_agent_main::Main(argc, argv); }
