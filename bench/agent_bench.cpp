// agent_bench: what the whole agent costs, measured on the real binary
// against the local controller on loopback, each figure beside a baseline
// taken in the same run. Prints figures; asserts nothing.
//   - idle: resident memory (all and anonymous) and CPU time over 20 s at a
//     5 s heartbeat, beside bare_program (the same libraries, one request to
//     the same controller, then asleep) idling over the same 20 s;
//   - overhead: command handed out to result received, for a CLI that exits
//     at once, beside spawning that CLI directly, the two controller round
//     trips on the turn's path (acknowledge, then the result) made back to
//     back, and the same turn's exchanges made by a bare client that waits
//     in a long poll between turns as the agent does;
//   - output: a CLI prints a time-stamped line, the controller holds it;
//   - cancel: the cancel request set to the CLI's exit.
//   agent_bench [idle] [overhead] [output] [cancel]   (none named: all)
// Runs the agent and the bare program as uid 65534 when started as root (the
// agent refuses root).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/client.h"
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

// A process's CPU time (user + system) and memory as /proc tells them.
struct Usage {
  double cpu_ms = 0;     // in clock ticks (10 ms), threads that ended included
  double run_ms = 0;     // to the nanosecond, the threads alive now only
  int64_t rss_kib = 0;   // VmRSS
  int64_t anon_kib = 0;  // RssAnon
  int threads = 0;
};
Usage UsageOf(pid_t pid) {
  Usage u;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.rfind(')') == std::string::npos) return u;
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  u.cpu_ms = 1000.0 * (utime + stime) / sysconf(_SC_CLK_TCK);
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream schedstat(ReadFile(task.path() / "schedstat"));
    int64_t run_ns = 0;
    if (schedstat >> run_ns) u.run_ms += run_ns / 1e6;
  }
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    int64_t value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") u.rss_kib = value;
    if (key == "RssAnon:") u.anon_kib = value;
    if (key == "Threads:") u.threads = static_cast<int>(value);
  }
  return u;
}

double MiB(int64_t kib) { return kib / 1024.0; }
double Ratio(int64_t a, int64_t b) { return b > 0 ? static_cast<double>(a) / b : 0; }

// Waits up to `limit` for a line from the child on `fd`; the line, or "".
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = Clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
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

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::set<std::string> kFigures = {"idle", "overhead", "output", "cancel"};
  std::set<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    if (kFigures.count(argv[i]) == 0) {
      std::fprintf(stderr, "usage: agent_bench [idle] [overhead] [output] [cancel]\n");
      return 2;
    }
    chosen.insert(argv[i]);
  }
  if (chosen.empty()) chosen = kFigures;
  auto wanted = [&](const char* figure) { return chosen.count(figure) != 0; };

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string bin_dir = std::filesystem::path(self).parent_path();
  std::string agent_binary = bin_dir + "/remote-agent";
  std::string bare_binary = bin_dir + "/bare_program";
  for (const auto& binary : {agent_binary, wanted("idle") ? bare_binary : agent_binary}) {
    if (!std::filesystem::exists(binary)) {
      std::fprintf(stderr, "program not found beside the benchmark: %s\n", binary.c_str());
      return 1;
    }
  }

  // Filled by the controller's worker threads, read by this one.
  struct {
    toolkit::Mutex mu;
    std::vector<double> ms GUARDED_BY(mu);
  } output_latency;
  std::atomic<pid_t> hang_pid{0};
  controller::Options options;
  options.registration_token = kToken;
  options.heartbeat_interval_seconds = 5;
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
  auto background = toolkit::Context::Background();

  // The two round trips a turn makes to the controller on its path
  // (acknowledge, then the result), timed with the agent's own client on a
  // kept connection before the agent starts, so that no poll of the agent's
  // takes the commands offered here.
  std::vector<double> round_trips;
  std::vector<double> idle_wire;
  if (wanted("overhead")) {
    agent::Config config;
    config.controller_url = ctl.BaseUrl();
    config.registration_token = kToken;
    config.request_timeout_seconds = 10;
    agent::Client client(config);
    model::request::RegisterRequest registration;
    registration.agent_key = "bench-round-trips";
    registration.hostname = "bench";
    registration.operating_system = "linux";
    registration.architecture = "amd64";
    auto registered = client.Register(background, registration);
    for (int i = 0; registered && i < 21; ++i) {
      auto queued = ctl.QueueCommand(CommandOrder{});
      auto next = client.NextCommand(background, 5);
      if (!next || !*next) break;
      auto start = Clock::now();
      bool ok =
          client.Acknowledge(background, queued.command_id).has_value() &&
          client.Complete(background, {queued.assistant_message_id, true, false, false, "", ""})
              .has_value();
      if (!ok) break;
      // The first pair opens the connection, which a turn finds open.
      if (i > 0) round_trips.push_back(Ms(Clock::now() - start));
    }
    if (round_trips.empty()) std::fprintf(stderr, "round trips: the client could not finish\n");
    // The whole wire of a turn as the agent meets it: a client waiting in a
    // long poll gets the command, acknowledges it and reports at once, after
    // the same pause between turns as below. This includes waking the
    // controller and the client from idle, which the hot round trips do not.
    std::thread responder([&] {
      for (int i = 0; registered && i < 21; ++i) {
        auto next = client.NextCommand(background, 5);
        if (!next || !*next) break;
        const auto& command = **next;
        if (!client.Acknowledge(background, command.command_id) ||
            !client.Complete(background,
                             {command.assistant_message_id, true, false, false, "", ""})) {
          break;
        }
      }
    });
    for (int i = 0; registered && i < 21; ++i) {
      std::this_thread::sleep_for(100ms);
      auto start = Clock::now();
      auto queued = ctl.QueueCommand(CommandOrder{});
      if (!ctl.WaitFor([&] { return !ctl.Results(queued.assistant_message_id).empty(); }, 5s)) {
        break;
      }
      if (i > 0) idle_wire.push_back(Ms(Clock::now() - start));
    }
    responder.join();
    (void)client.Disconnect(background);
  }
  const size_t registrations_before = ctl.Registrations().size();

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
  std::vector<std::string> as_nobody;
  if (root) {
    as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  std::vector<std::string> args = as_nobody;
  args.insert(args.end(), {dir + "/remote-agent", "-c", dir + "/agent.yaml"});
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
  if (agent < 0 ||
      !ctl.WaitFor([&] { return ctl.Registrations().size() > registrations_before; })) {
    std::fprintf(stderr, "the agent did not register:\n%s", ReadFile(dir + "/out.txt").c_str());
    cleanup();
    return 1;
  }

  // Idle: registered, waiting in long polls, a heartbeat every 5 s; beside
  // it, over the same seconds, the bare program asleep after its request.
  if (wanted("idle")) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      cleanup();
      return 1;
    }
    toolkit::UniqueFd ready_read(pipe_fds[0]), ready_write(pipe_fds[1]);
    std::vector<std::string> bare_args = as_nobody;
    bare_args.insert(bare_args.end(), {bare_binary, ctl.BaseUrl()});
    auto bare =
        toolkit::Child::Start(background, {.argv = bare_args,
                                           .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                           .new_process_group = false,
                                           .stdout_fd = ready_write.get()});
    ready_write.reset();
    std::string ready = bare ? ReadLine(ready_read.get(), 10s) : "";
    if (ready.rfind("ready", 0) != 0) {
      std::fprintf(stderr, "the bare program did not get ready\n");
    }
    std::this_thread::sleep_for(1s);
    const pid_t bare_pid = bare ? bare->pid() : -1;
    size_t beats_before = ctl.Requests(controller::Endpoint::kHeartbeat).size();
    size_t requests_before = ctl.Requests().size();
    Usage agent_before = UsageOf(agent), bare_before = UsageOf(bare_pid);
    const auto idle = 20s;
    std::this_thread::sleep_for(idle);
    Usage agent_after = UsageOf(agent), bare_after = UsageOf(bare_pid);
    size_t beats = ctl.Requests(controller::Endpoint::kHeartbeat).size() - beats_before;
    size_t requests = ctl.Requests().size() - requests_before;
    if (bare) {
      bare->Signal(SIGKILL);
      (void)bare->Wait();
    }
    double seconds = std::chrono::duration<double>(idle).count();
    std::printf(
        "idle agent over %.0f s at a 5 s heartbeat (%zu heartbeats, %zu requests in all): "
        "resident %.1f MiB (anon %.1f MiB), %d threads, CPU %.2f ms (%.0f ms in ticks)\n",
        seconds, beats, requests, MiB(agent_after.rss_kib), MiB(agent_after.anon_kib),
        agent_after.threads, agent_after.run_ms - agent_before.run_ms,
        agent_after.cpu_ms - agent_before.cpu_ms);
    std::printf(
        "  baseline, bare program with the same libraries after one request, same %.0f s: "
        "resident %.1f MiB (anon %.1f MiB), %d threads, CPU %.2f ms (%.2f ms since its start)\n",
        seconds, MiB(bare_after.rss_kib), MiB(bare_after.anon_kib), bare_after.threads,
        bare_after.run_ms - bare_before.run_ms, bare_after.run_ms);
    std::printf(
        "  agent / bare: resident %.2fx (target <= 1.05x), anon %.2fx (target <= 1.2x); "
        "idle CPU %.2f ms (target <= 10 ms + 2 ms per request: %.0f ms)\n",
        Ratio(agent_after.rss_kib, bare_after.rss_kib),
        Ratio(agent_after.anon_kib, bare_after.anon_kib), agent_after.run_ms - agent_before.run_ms,
        10.0 + 2.0 * static_cast<double>(requests));
  }
  // Turn overhead: a Claude turn whose CLI (/bin/true) exits at once.
  if (wanted("overhead")) {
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
    // Back to back, and after the same pause as between the turns above: a
    // spawn on a machine that has just been idle takes longer.
    std::vector<double> spawns, paced_spawns;
    for (int i = 0; i < 40; ++i) {
      const bool paced = i % 2 == 1;
      if (paced) std::this_thread::sleep_for(100ms);
      auto start = Clock::now();
      auto cli = Spawn(background, {"/bin/true"}, {}, "/dev/null");
      if (cli) (void)cli->Wait();
      (paced ? paced_spawns : spawns).push_back(Ms(Clock::now() - start));
    }
    Stats t = Summarise(turns), sp = Summarise(spawns), paced = Summarise(paced_spawns),
          rt = Summarise(round_trips), wire = Summarise(idle_wire);
    std::printf(
        "turn overhead: command handed out to result received p50 %.2f ms p99 %.2f ms; "
        "less the direct spawn p50 %.2f ms (target <= 1 ms); less the paced direct spawn "
        "p50 %.2f ms\n",
        t.p50, t.p99, t.p50 - sp.p50, t.p50 - paced.p50);
    std::printf(
        "  baselines: spawning the CLI directly p50 %.2f ms p99 %.2f ms, after a 100 ms pause "
        "as between turns p50 %.2f ms p99 %.2f ms; two controller round trips (acknowledge + "
        "result, %zu pairs) p50 %.2f ms p99 %.2f ms\n",
        sp.p50, sp.p99, paced.p50, paced.p99, round_trips.size(), rt.p50, rt.p99);
    std::printf(
        "  the same turn without a CLI by a bare client waiting in a long poll (hand-out, "
        "acknowledge, result; %zu turns) p50 %.2f ms p99 %.2f ms; the turn less the paced "
        "direct spawn and that: p50 %.2f ms\n",
        idle_wire.size(), wire.p50, wire.p99, t.p50 - paced.p50 - wire.p50);
  }

  // Output latency: the Codex command prints time-stamped lines.
  if (wanted("output")) {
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
  if (wanted("cancel")) {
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
  }

  cleanup();
  return 0;
}
