// Figures for the CLI execution layer, each beside a baseline measured in
// the same run: draining a CLI that prints 1 GiB, the Codex stream writer's
// throughput, the time ExecuteTurn adds over the toolkit's spawn, and the peak
// resident memory while CLIs flood output. Prints; asserts nothing.
//   executor_bench [drain|peak|stream|turn]...   (no name: all of them)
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

#include "agent/cli/codex_stream.h"
#include "agent/cli/executor.h"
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

// User and system CPU time of who (RUSAGE_SELF, RUSAGE_CHILDREN, RUSAGE_THREAD).
double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

// With no arguments every figure is measured; else only those named
// (drain, peak, stream, turn), say to profile one.
bool Wanted(int argc, char** argv, std::string_view name) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; i++) {
    if (argv[i] == name) return true;
  }
  return false;
}

int main(int argc, char** argv) {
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

  // 1. Drain of 1 GiB of text lines on standard output, and peak memory
  // while flooding. The CLI is cat over a 64 MiB file of lines (in the page
  // cache), 16 times: it writes in large pieces, as fast as a pipe takes
  // them, so the reader sets the pace. Rounds alternate with the baseline,
  // so that a busy machine slows both alike; the medians are compared.
  if (Wanted(argc, argv, "drain")) {
    std::string lines = dir + "/lines.txt";
    {
      std::ofstream out(lines, std::ios::binary);
      const std::string line =
          "src/module_7.rs:12:    let value = compute(&input, options.clone());\n";
      for (size_t n = 0; n < (64u << 20); n += line.size()) out << line;
    }
    std::string flood = "exec cat";
    for (int i = 0; i < 16; i++) flood += " " + lines;
    // 16 x 64 MiB less the last line's cut: the exact size is the file's.
    double mb = 16 * std::filesystem::file_size(lines) / 1e6;
    config.claude_command = WriteScript(dir, "flood", flood);
    // Wall time of each run, and the CPU time of the CLI and its reader
    // together: the flood and the agent (this process), or the pipeline.
    // (The flood's share differs between the two: a larger pipe spares it
    // blocked writes; so only the sums compare.)
    std::vector<double> cat_runs, drain_runs, cat_cpu, drain_cpu, flood_cpu;
    bool drained = true;
    for (int round = 0; round < 3; round++) {
      double children = CpuSeconds(RUSAGE_CHILDREN);
      cat_runs.push_back(
          RunAndWait({"/bin/sh", "-c", config.claude_command + " | cat > /dev/null"}));
      cat_cpu.push_back(CpuSeconds(RUSAGE_CHILDREN) - children);
      children = CpuSeconds(RUSAGE_CHILDREN);
      double self = CpuSeconds(RUSAGE_SELF);
      auto start = Clock::now();
      drained = ExecuteTurn(config, "CLAUDE", "", count).success && drained;
      drain_runs.push_back(Seconds(Clock::now() - start));
      drain_cpu.push_back(CpuSeconds(RUSAGE_SELF) - self);
      flood_cpu.push_back(CpuSeconds(RUSAGE_CHILDREN) - children);
    }
    double cat_s = Median(cat_runs), drain_s = Median(drain_runs);
    std::printf(
        "drain 1 GiB:      ExecuteTurn %.0f MB/s, baseline cat %.0f MB/s (%.0f %%; medians of "
        "3)%s\n",
        mb / drain_s, mb / cat_s, 100 * cat_s / drain_s, drained ? "" : " [turn failed]");
    for (size_t i = 0; i < drain_cpu.size(); i++) drain_cpu[i] += flood_cpu[i];
    std::printf(
        "                  CPU of CLI + reader: agent %.3f s, baseline cat %.3f s (medians)\n",
        Median(drain_cpu), Median(cat_cpu));
    std::filesystem::remove(lines);
  }

  // One 100 MB line without a newline, through both CLIs' writers.
  if (Wanted(argc, argv, "peak")) {
    std::string line_cli = WriteScript(dir, "line", "head -c 100000000 /dev/zero | tr '\\0' a");
    config.claude_command = line_cli;
    config.codex_command = line_cli;
    ExecuteTurn(config, "CLAUDE", "", count);
    ExecuteTurn(config, "CODEX", "", count);
    std::printf(
        "peak RSS:         %.1f MiB after 1 GiB flood and 100 MB single lines (Claude, Codex)\n",
        PeakRssKiB() / 1024.0);
  }

  if (Wanted(argc, argv, "stream")) {
    // 2. Codex stream writer over a large file of event lines (read from the
    // page cache, so the baseline is the cost of the reads alone).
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
    // CPU time of this thread, which both the read and the writer run on.
    auto cpu_s = [] { return CpuSeconds(RUSAGE_THREAD); };
    std::vector<double> read_cpu, writer_cpu;
    for (int round = 0; round < 3; round++) {
      double cpu0 = cpu_s();
      size_t seen = 0;
      read_all([&seen](std::string_view d) { seen += d.size(); });
      double cpu1 = cpu_s();
      agent::CodexJsonStreamWriter writer(count);
      read_all([&writer](std::string_view d) { writer.Write(d); });
      writer.Close();
      double cpu2 = cpu_s();
      read_cpu.push_back((cpu1 - cpu0) * 1e8 / seen);
      writer_cpu.push_back((cpu2 - cpu1) * 1e8 / seen);
    }
    std::printf(
        "codex stream:     reading + writer %.3f s CPU per 100 MB of event lines (%.0f MB), "
        "baseline plain read %.3f s (medians of 3)\n",
        Median(writer_cpu), file_size / 1e6, Median(read_cpu));
    std::filesystem::remove(events);
  }

  // 3. Overhead of ExecuteTurn over spawning and waiting for /bin/true.
  if (Wanted(argc, argv, "turn")) {
    config.claude_command = "/bin/true";
    std::vector<double> direct, turn;
    for (int i = 0; i < 200; i++) {
      direct.push_back(RunAndWait({"/bin/true"}));
      auto t0 = Clock::now();
      ExecuteTurn(config, "CLAUDE", "hello", count);
      turn.push_back(Seconds(Clock::now() - t0));
    }
    std::printf(
        "trivial turn:     ExecuteTurn %.2f ms, direct spawn+wait %.2f ms (adds %.2f ms; "
        "medians)\n",
        Median(turn) * 1e3, Median(direct) * 1e3, (Median(turn) - Median(direct)) * 1e3);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
