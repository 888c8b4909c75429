// Figures for the CLI execution layer, each beside a baseline measured in
// the same run: draining a CLI that prints 1 GiB, the Codex stream writer's
// throughput, the time ExecuteTurn adds over the toolkit's spawn, and the peak
// resident memory while CLIs flood output. Prints; asserts nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/codex_stream.h"
#include "agent/executor.h"
#include "agent/turn.h"
#include "agent/turn_plan.h"
#include "model/response.h"
#include "toolkit/child.h"
#include "toolkit/fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// One turn as the agent runs it after its start line: the command built, the
// working directory "proj" opened, the CLI run there.
agent::TurnResult ExecuteTurn(const agent::Config& config, std::string_view cli_type,
                              std::string_view prompt, const agent::ChunkEmitter& emit) {
  model::response::CommandDispatch dispatch;
  dispatch.cli_type = cli_type;
  dispatch.permission_mode = "FULL_ACCESS";
  dispatch.working_directory = "proj";
  dispatch.prompt = prompt;
  return agent::ExecuteTurn(agent::Executor(), toolkit::Context::Background(),
                            agent::TurnPlan::FromDispatch(config, dispatch), emit);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string WriteScript(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Runs argv to its end through the toolkit, as the agent starts a CLI but
// without the agent's layer above it; the time it took.
double RunAndWait(std::vector<std::string> argv) {
  auto start = Clock::now();
  (void)toolkit::RunChild(toolkit::Context::Background(), {.argv = std::move(argv)});
  return Seconds(Clock::now() - start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Realistic Codex event lines, in the shapes the real CLI prints.
std::string EventLines(int i) {
  std::string output;
  for (int k = 0; k < 40; k++) {
    output += "src/module_" + std::to_string(k) + ".rs:" + std::to_string(i) +
              ":    let value = compute(&input, options.clone());\\n";
  }
  std::string id = std::to_string(i);
  return R"({"type":"item.completed","item":{"id":"item_)" + id +
         R"(","type":"reasoning","text":"**Inspecting the failing test** I need to look at the module before changing it."}})"
         "\n"
         R"({"type":"item.started","item":{"id":"item_)" +
         id +
         R"(","type":"command_execution","command":"/bin/bash -lc 'rg -n compute src'","aggregated_output":"","exit_code":null,"status":"in_progress"}})"
         "\n"
         R"({"type":"item.completed","item":{"id":"item_)" +
         id +
         R"(","type":"command_execution","command":"/bin/bash -lc 'rg -n compute src'","aggregated_output":")" +
         output +
         R"(","exit_code":0,"status":"completed"}})"
         "\n"
         R"({"type":"item.completed","item":{"id":"item_)" +
         id +
         R"(","type":"agent_message","text":"I looked at the module and the failing test; the fix is to clone the options before computing."}})"
         "\n";
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/ra-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/root/proj");
  agent::Config config;
  config.workspace_root = dir + "/root";
  config.claude_args = {"-p"};
  config.codex_args = {"exec", "--json", "-"};
  uint64_t emitted = 0;
  agent::ChunkEmitter count = [&emitted](std::string_view d) { emitted += d.size(); };

  // 1. Drain of 1 GiB on standard output, and peak memory while flooding.
  const std::string flood = "head -c 1073741824 /dev/zero";
  std::string flood_cli = WriteScript(dir, "flood", flood);
  double cat_s = RunAndWait({"/bin/sh", "-c", flood + " | cat > /dev/null"});
  config.claude_command = flood_cli;
  auto start = Clock::now();
  agent::TurnResult r = ExecuteTurn(config, "CLAUDE", "", count);
  double drain_s = Seconds(Clock::now() - start);
  std::printf("drain 1 GiB:      ExecuteTurn %.0f MB/s, baseline cat %.0f MB/s (%.0f %%)%s\n",
              1073.741824 / drain_s, 1073.741824 / cat_s, 100 * cat_s / drain_s,
              r.success ? "" : " [turn failed]");

  // One 100 MB line without a newline, through both CLIs' writers.
  std::string line_cli = WriteScript(dir, "line", "head -c 100000000 /dev/zero | tr '\\0' a");
  config.claude_command = line_cli;
  config.codex_command = line_cli;
  ExecuteTurn(config, "CLAUDE", "", count);
  ExecuteTurn(config, "CODEX", "", count);
  std::printf(
      "peak RSS:         %.1f MiB after 1 GiB flood and 100 MB single lines (Claude, Codex)\n",
      PeakRssKiB() / 1024.0);

  // 2. Codex stream writer over a large file of event lines.
  std::string events = dir + "/events.jsonl";
  {
    std::ofstream out(events, std::ios::binary);
    size_t written = 0;
    for (int i = 0; written < (256u << 20); i++) {
      std::string lines = EventLines(i);
      out << lines;
      written += lines.size();
    }
  }
  size_t file_size = std::filesystem::file_size(events);
  std::vector<char> buffer(64 * 1024);
  auto read_all = [&](const std::function<void(std::string_view)>& sink) {
    toolkit::UniqueFd fd(::open(events.c_str(), O_RDONLY | O_CLOEXEC));
    ssize_t n;
    while ((n = toolkit::ReadRetry(fd.get(), buffer.data(), buffer.size())) > 0) {
      sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
  };
  start = Clock::now();
  size_t seen = 0;
  read_all([&seen](std::string_view d) { seen += d.size(); });
  double read_s = Seconds(Clock::now() - start);
  agent::CodexJSONStreamWriter writer(count);
  start = Clock::now();
  read_all([&writer](std::string_view d) { writer.Write(d); });
  writer.Close();
  double writer_s = Seconds(Clock::now() - start);
  std::printf(
      "codex stream:     writer %.0f MB/s over %.0f MB of event lines, plain read %.0f MB/s\n",
      file_size / 1e6 / writer_s, file_size / 1e6, seen / 1e6 / read_s);
  std::filesystem::remove(events);

  // 3. Overhead of ExecuteTurn over spawning and waiting for /bin/true.
  config.claude_command = "/bin/true";
  std::vector<double> direct, turn;
  for (int i = 0; i < 200; i++) {
    direct.push_back(RunAndWait({"/bin/true"}));
    auto t0 = Clock::now();
    ExecuteTurn(config, "CLAUDE", "hello", count);
    turn.push_back(Seconds(Clock::now() - t0));
  }
  std::printf(
      "trivial turn:     ExecuteTurn %.2f ms, direct spawn+wait %.2f ms (adds %.2f ms; medians)\n",
      Median(turn) * 1e3, Median(direct) * 1e3, (Median(turn) - Median(direct)) * 1e3);
  std::filesystem::remove_all(dir);
  return 0;
}
