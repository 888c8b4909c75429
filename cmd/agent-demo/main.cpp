// agent-demo: one conversation turn from prompt to result, for a newcomer.
// Starts the local controller on loopback, writes a configuration into the
// given directory, starts the agent binary against it (as uid 65534 when run
// as root: the agent refuses root), queues one turn with the prompt, prints
// the output as the controller receives it and then the result, and stops
// the agent with SIGTERM. scripts/demo.sh sets the stage and calls it.
//
//   agent-demo --agent BIN --dir DIR --cli-type CODEX|CLAUDE --cli-command CMD
//              [--cli-args A,B,...] --prompt TEXT [--timeout SECONDS]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/console.h"
#include "controller/local_controller.h"
#include "model/cli_type.h"
#include "model/conversation_directory.h"
#include "model/permission_mode.h"
#include "toolkit/child.h"
#include "toolkit/context.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// YAML double-quoted scalar.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int Usage() {
  std::fputs(
      "usage: agent-demo --agent BIN --dir DIR --cli-type CODEX|CLAUDE --cli-command CMD "
      "[--cli-args A,B,...] --prompt TEXT [--timeout SECONDS]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> opt = {{"--timeout", "45"}};
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* key : {"--agent", "--dir", "--cli-type", "--cli-command", "--prompt"}) {
    if (!opt.count(key)) return Usage();
  }
  const std::string dir = opt["--dir"];
  const bool root = geteuid() == 0;

  controller::Options options;
  options.heartbeat_interval_seconds = 10;
  options.on_chunk = [](const controller::ChunkEvent& chunk) {
    if (chunk.duplicate) return;
    std::fwrite(chunk.content->data(), 1, chunk.content->size(), stdout);
    std::fflush(stdout);
  };
  auto started = controller::LocalController::Start(options);
  if (!started) {
    std::fprintf(stderr, "local controller: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& ctl = **started;
  std::printf("== local controller listening on %s\n", ctl.BaseUrl().c_str());

  std::string cli_key = opt["--cli-type"] == model::kClaudeCli ? "claude" : "codex";
  std::ostringstream config;
  config << "controller-url: " << ctl.BaseUrl() << "\n"
         << "registration-token: " << Quoted(ctl.registration_token()) << "\n"
         << "agent-key: demo-agent\n"
         << "name: demo\n"
         << "workspace-root: " << Quoted(dir + "/workspace") << "\n"
         << "poll-wait-seconds: 5\n"
         << "log-file: " << Quoted(dir + "/logs/remote-agent.log") << "\n"
         << cli_key << "-command: " << Quoted(opt["--cli-command"]) << "\n";
  if (opt.count("--cli-args")) {
    config << cli_key << "-args:\n";
    std::istringstream list(opt["--cli-args"]);
    std::string item;
    while (std::getline(list, item, ',')) config << "  - " << Quoted(item) << "\n";
  }
  std::ofstream(dir + "/remote-agent.yaml") << config.str();
  chmod((dir + "/remote-agent.yaml").c_str(), 0644);
  std::printf("== configuration %s/remote-agent.yaml (token shown only here: %s)\n", dir.c_str(),
              ctl.registration_token().c_str());

  std::vector<std::string> args;
  if (root) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  args.insert(args.end(), {opt["--agent"], "-c", dir + "/remote-agent.yaml"});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (root) {
    for (auto& e : env) {
      if (e.rfind("HOME=", 0) == 0) e = "HOME=" + dir + "/home";
    }
  }
  std::string out = dir + "/agent-output.txt";
  toolkit::UniqueFd out_fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out_fd.valid()) {
    std::fprintf(stderr, "cannot create %s\n", out.c_str());
    return 1;
  }
  // The agent stays in the demo's process group, so that ^C stops both.
  auto run = toolkit::Context::WithCancel(toolkit::Context::Background());
  auto agent = toolkit::Child::Start(run, {.argv = args,
                                           .env = std::move(env),
                                           .new_process_group = false,
                                           .stdout_fd = out_fd.get(),
                                           .stderr_fd = out_fd.get()});
  if (!agent) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), agent.error().message().c_str());
    return 1;
  }
  std::printf("== agent started (pid %d%s)\n", agent->pid(), root ? ", as uid 65534" : "");

  // SIGTERM, and SIGKILL (the end of its context) if it has not ended 10 s later.
  auto stop_agent = [&]() -> int {
    agent->Signal(SIGTERM);
    auto grace =
        toolkit::Context::WithTimeout(toolkit::Context::Background(), std::chrono::seconds(10));
    auto kill = grace->OnDone([&run] { run->Cancel(); });
    auto ended = agent->Wait();
    if (!ended) return 1;
    return ended->exited ? ended->code : 128 + ended->signal;
  };

  if (!ctl.WaitFor([&] { return !ctl.Registrations().empty(); }, std::chrono::seconds(20))) {
    std::printf("== the agent did not register; its output:\n%s", ReadFile(out).c_str());
    stop_agent();
    return 1;
  }
  std::printf("== agent registered\n");

  controller::CommandOrder order;
  order.cli_type = opt["--cli-type"];
  order.permission_mode = model::PermissionModeText(model::PermissionMode::kAutoEdit);
  order.working_directory = model::ConversationDirectory(snowflake::ID(1));
  order.prompt = opt["--prompt"];
  auto turn = ctl.QueueCommand(order);
  std::printf("== turn queued: %s, prompt %s\n== streamed output:\n", order.cli_type.c_str(),
              Quoted(order.prompt).c_str());
  std::fflush(stdout);

  bool done = ctl.WaitFor([&] { return !ctl.Results(turn.assistant_message_id).empty(); },
                          std::chrono::seconds(std::stoi(opt["--timeout"])));
  bool success = false;
  if (done) {
    auto result = ctl.Results(turn.assistant_message_id).front();
    success = result.value("success", false);
    std::printf("\n== result: %s\n", controller::ResultSummary(result).c_str());
    std::printf("== content:\n%s\n", result.value("content", std::string()).c_str());
    std::string error = result.value("errorMessage", std::string());
    if (!error.empty()) std::printf("== error: %s\n", error.c_str());
  } else {
    std::printf("\n== no result within %s seconds\n", opt["--timeout"].c_str());
  }

  // The agent frees its turn slot and logs the finish just after the report
  // is accepted; give it that moment so the log below shows the whole turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = stop_agent();
  std::printf("== agent stopped with SIGTERM: exit status %d, disconnect reported: %s\n", status,
              ctl.Disconnects() > 0 ? "yes" : "no");
  std::printf("== the agent's log (%s/logs/remote-agent.log):\n%s", dir.c_str(),
              ReadFile(dir + "/logs/remote-agent.log").c_str());
  if (!done) {
    std::printf("== demo failed: the turn gave no result within %s seconds\n",
                opt["--timeout"].c_str());
  } else if (!success) {
    std::printf("== demo failed: the turn failed (its error is shown above)\n");
  }
  if (status != 0) std::printf("== demo failed: the agent exited with status %d\n", status);
  return done && success && status == 0 ? 0 : 1;
}
