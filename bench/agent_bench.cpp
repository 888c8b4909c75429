// agent_bench: what the whole agent costs, measured on the real binary
// against the local controller on loopback. Prints figures; asserts nothing.
//   - idle resident memory and CPU time over a fixed idle period;
//   - turn overhead: command handed out to result received, for a CLI that
//     exits at once, beside spawning that CLI directly;
//   - output latency: a CLI prints a time-stamped line, the controller holds it;
//   - cancel to death: the cancel request set to the CLI's exit.
// Runs the agent as uid 65534 when started as root (the agent refuses root).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/local_controller.h"
#include "model/cli_type.h"
#include "model/control_status.h"
#include "support/process.h"
#include "toolkit/child.h"
#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

using namespace std::chrono_literals;
using controller::CommandOrder;
using controller::LocalController;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kToken[] = "bench-registration-token";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Stats {
  double p50 = 0, p99 = 0, max = 0;
};
Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
  s.max = v.back();
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// Starts a program with both output streams in a file (created afresh).
toolkit::Result<toolkit::Child> Spawn(const toolkit::ContextPtr& ctx,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, const std::string& out) {
  toolkit::UniqueFd out_fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out_fd.valid()) return toolkit::Fail("cannot create " + out);
  return toolkit::Child::Start(ctx, {.argv = args,
                                     .env = env,
                                     .new_process_group = false,
                                     .stdout_fd = out_fd.get(),
                                     .stderr_fd = out_fd.get()});
}

// The agent's CPU time (user + system) in milliseconds and resident memory in bytes.
std::pair<double, int64_t> Usage(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  std::istringstream statm(ReadFile("/proc/" + std::to_string(pid) + "/statm"));
  long size = 0, resident = 0;
  statm >> size >> resident;
  return {1000.0 * (utime + stime) / sysconf(_SC_CLK_TCK), resident * sysconf(_SC_PAGESIZE)};
}

const char kTimestampCli[] = R"SH(#!/bin/sh
# Prints 40 lines, each with the wall-clock time in nanoseconds, 50 ms apart.
cat > /dev/null
i=0
while [ $i -lt 40 ]; do
  echo "t=$(date +%s%N)"
  sleep 0.05
  i=$((i + 1))
done
)SH";

const char kHangCli[] = R"SH(#!/bin/sh
# Prints its process id, then sleeps as this very process until killed.
cat > /dev/null
echo "pid=$$"
exec sleep 60
)SH";

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string agent_binary = std::filesystem::path(self).parent_path() / "remote-agent";
  if (!std::filesystem::exists(agent_binary)) {
    std::fprintf(stderr, "agent binary not found beside the benchmark: %s\n", agent_binary.c_str());
    return 1;
  }

  // Filled by the controller's worker threads, read by this one.
  struct {
    toolkit::Mutex mu;
    std::vector<double> ms GUARDED_BY(mu);
  } output_latency;
  std::atomic<pid_t> hang_pid{0};
  controller::Options options;
  options.registration_token = kToken;
  options.heartbeat_interval_seconds = 30;
  options.on_chunk = [&](const controller::ChunkEvent& chunk) {
    int64_t now = NowNanos();
    std::istringstream lines(*chunk.content);
    std::string line;
    toolkit::MutexLock lock(&output_latency.mu);
    while (std::getline(lines, line)) {
      if (line.rfind("t=", 0) == 0 && !chunk.duplicate) {
        output_latency.ms.push_back((now - std::stoll(line.substr(2))) / 1e6);
      } else if (line.rfind("pid=", 0) == 0) {
        hang_pid = std::stoi(line.substr(4));
      }
    }
  };
  auto started = LocalController::Start(options);
  if (!started) {
    std::fprintf(stderr, "local controller: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& ctl = **started;

  char tmpl[] = "/tmp/agent-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  chmod(dir.c_str(), 0755);
  bool root = geteuid() == 0;
  for (const char* sub : {"/ws", "/home", "/logs"}) {
    std::string p = dir + sub;
    mkdir(p.c_str(), 0755);
    if (root && chown(p.c_str(), 65534, 65534) != 0) return 1;
  }
  std::filesystem::copy_file(agent_binary, dir + "/remote-agent");
  chmod((dir + "/remote-agent").c_str(), 0755);
  WriteFile(dir + "/timestamps.sh", kTimestampCli, 0755);
  WriteFile(dir + "/hang.sh", kHangCli, 0755);
  WriteFile(dir + "/agent.yaml",
            "controller-url: " + ctl.BaseUrl() + "\nregistration-token: " + kToken +
                "\nworkspace-root: " + dir + "/ws\nlog-file: " + dir + "/logs/agent.log\n" +
                "claude-command: /bin/true\ncodex-command: " + dir + "/timestamps.sh\n" +
                "codex-args: [\"-\"]\n",
            0644);
  std::vector<std::string> args;
  if (root) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  args.insert(args.end(), {dir + "/remote-agent", "-c", dir + "/agent.yaml"});
  auto background = toolkit::Context::Background();
  auto started_agent =
      Spawn(background, args, {"HOME=" + dir + "/home", "PATH=/usr/bin:/bin"}, dir + "/out.txt");
  pid_t agent = started_agent ? started_agent->pid() : -1;
  auto cleanup = [&] {
    if (started_agent) {
      started_agent->Signal(SIGTERM);
      (void)started_agent->Wait();
    }
    std::filesystem::remove_all(dir);
  };
  if (agent < 0 || !ctl.WaitFor([&] { return !ctl.Registrations().empty(); })) {
    std::fprintf(stderr, "the agent did not register:\n%s", ReadFile(dir + "/out.txt").c_str());
    cleanup();
    return 1;
  }

  // Idle: registered, waiting in 25-second long polls, heartbeat every 30 s.
  std::this_thread::sleep_for(1s);
  auto [cpu_before, rss_before] = Usage(agent);
  const auto idle = 10s;
  std::this_thread::sleep_for(idle);
  auto [cpu_after, rss_after] = Usage(agent);
  std::printf(
      "idle agent: resident memory %.1f MB (after %.0f s idle: %.1f MB), CPU time over "
      "%.0f s idle: %.1f ms\n",
      rss_before / 1e6, std::chrono::duration<double>(idle).count(), rss_after / 1e6,
      std::chrono::duration<double>(idle).count(), cpu_after - cpu_before);
  std::printf(
      "  reference: a bare program with the same libraries after one HTTPS request "
      "holds about 15 MB; target <= 1.2x that, and no CPU between beats and polls\n");

  // Turn overhead: a Claude turn whose CLI (/bin/true) exits at once.
  std::vector<double> turns;
  for (int i = 0; i < 20; ++i) {
    CommandOrder order;
    order.cli_type = model::kClaudeCli;
    order.working_directory = ".";
    order.prompt = "x";
    auto start = Clock::now();
    auto turn = ctl.QueueCommand(order);
    ctl.WaitFor([&] { return !ctl.Results(turn.assistant_message_id).empty(); }, 20s);
    turns.push_back(Ms(Clock::now() - start));
    // The slot is freed just after the report is accepted; a command offered
    // before that would be refused.
    std::this_thread::sleep_for(100ms);
  }
  std::vector<double> spawns;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    auto cli = Spawn(background, {"/bin/true"}, {}, "/dev/null");
    if (cli) (void)cli->Wait();
    spawns.push_back(Ms(Clock::now() - start));
  }
  Stats t = Summarise(turns), sp = Summarise(spawns);
  std::printf(
      "turn overhead: command handed out to result received p50 %.2f ms p99 %.2f ms; "
      "spawning the CLI directly p50 %.2f ms; difference p50 %.2f ms (target <= 5 ms)\n",
      t.p50, t.p99, sp.p50, t.p50 - sp.p50);

  // Output latency: the Codex command prints time-stamped lines.
  {
    CommandOrder order;
    order.cli_type = model::kCodexCli;
    order.working_directory = ".";
    order.prompt = "x";
    auto turn = ctl.QueueCommand(order);
    ctl.WaitFor([&] { return !ctl.Results(turn.assistant_message_id).empty(); }, 30s);
    std::this_thread::sleep_for(100ms);
    toolkit::MutexLock lock(&output_latency.mu);
    Stats o = Summarise(output_latency.ms);
    std::printf(
        "output latency: line printed to chunk held, %zu lines, p50 %.1f ms p99 %.1f ms "
        "max %.1f ms (target p99 <= 300 ms)\n",
        output_latency.ms.size(), o.p50, o.p99, o.max);
  }

  // Cancel to death: a hanging CLI, cancelled once it has said its pid.
  WriteFile(dir + "/timestamps.sh", kHangCli, 0755);
  std::vector<double> cancels;
  for (int i = 0; i < 10; ++i) {
    hang_pid = 0;
    CommandOrder order;
    order.cli_type = model::kCodexCli;
    order.working_directory = ".";
    order.prompt = "x";
    auto turn = ctl.QueueCommand(order);
    if (!ctl.WaitFor([&] { return hang_pid.load() != 0; }, 20s)) break;
    pid_t cli = hang_pid;
    auto start = Clock::now();
    ctl.SetControlStatus(turn.command_id, std::string(model::kStatusCancelled));
    if (!test_support::ProcessEndsWithin(cli, 10s)) break;
    cancels.push_back(Ms(Clock::now() - start));
    ctl.WaitFor([&] { return !ctl.Results(turn.assistant_message_id).empty(); }, 20s);
    std::this_thread::sleep_for(100ms);
  }
  Stats c = Summarise(cancels);
  std::printf(
      "cancel to death: %zu cancels, p50 %.1f ms p99 %.1f ms max %.1f ms "
      "(target p99 <= 800 ms)\n",
      cancels.size(), c.p50, c.p99, c.max);

  cleanup();
  return 0;
}
