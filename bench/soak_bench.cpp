// soak_bench: hundreds of conversation turns back to back through the real
// agent against the local controller on loopback, in a random but seeded mix
// of normal turns (Codex and Claude), cancels, pauses, refused uploads, bad
// working directories, failed polls and result retries (the last four by the
// controller's fault injection). Prints the agent's resident memory, open
// descriptors, threads and child processes at the start, every 100 turns and
// at the end, then its CPU time while idle. Each turn's outcome is checked
// against its kind; mismatches are counted and shown.
//
//   soak_bench [--turns N] [--seed S] [--idle-seconds S] [--every N]
//
// Defaults: 500 turns, a fresh seed (printed, so that a run can be
// repeated), 60 s idle, a report every 100 turns. Failed polls and result
// retries cost the agent's fixed pauses (3 s and 5 s), so 500 turns take
// several minutes. Runs the agent as uid 65534 when started as root.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "controller/local_controller.h"
#include "model/cli_type.h"
#include "model/control_status.h"
#include "model/permission_mode.h"
#include "support/process.h"

using namespace std::chrono_literals;
using controller::CommandOrder;
using controller::Endpoint;
using controller::Fault;
using controller::ID;
using controller::Json;
using controller::LocalController;

namespace {

// Passed both to the controller's options and into the agent's YAML, so the agent registers with
// the token the controller was started with.
constexpr char kToken[] = "soak-registration-token";

// One fake CLI for both types; the prompt's first word picks what it does.
//   "hang"             prints "ready" and sleeps until killed
//   "answer N LINES"   prints LINES plain lines, then Codex events ending in
//                      the agent message "answer N"
constexpr char kCli[] = R"SH(#!/bin/sh
prompt=$(cat)
set -- $prompt
case "$1" in
  hang)
    printf 'ready\n'
    exec sleep 600 ;;
esac
n=$2
i=0
while [ "$i" -lt "$3" ]; do
  printf 'output line %s of turn %s: the quick brown fox jumps over the lazy dog\n' "$i" "$n"
  i=$((i + 1))
done
printf '{"type":"thread.started","thread_id":"soak-%s"}\n' "$n"
printf '{"type":"item.started","item":{"type":"command_execution","command":"echo %s"}}\n' "$n"
printf '{"type":"item.completed","item":{"type":"command_execution","aggregated_output":"%s","exit_code":0}}\n' "$n"
printf '{"type":"item.completed","item":{"type":"agent_message","text":"answer %s"}}\n' "$n"
printf '{"type":"turn.completed"}\n'
)SH";

// The kinds of turn the soak mixes; kKinds is their count and sizes the arrays below, so
// kKindNames and kWeights must list their entries in this same order.
enum Kind {
  kCodex,
  kClaude,
  kCancel,
  kPause,
  kRefusedUpload,
  kBadDirectory,
  kFailedPoll,
  kResultRetry,
  kKinds
};
// Indexed by Kind, for the mismatch lines on stderr and the final mix summary.
constexpr std::array<const char*, kKinds> kKindNames = {
    "codex",          "claude",        "cancel",      "pause",
    "refused-upload", "bad-directory", "failed-poll", "result-retry"};
// Weights of the mix; the slow kinds (failed polls, result retries) rarer.
constexpr std::array<int, kKinds> kWeights = {30, 15, 10, 10, 10, 10, 7, 8};

// One reading of the agent from /proc: resident and peak resident memory in MB, open descriptors,
// threads, direct children and user plus system CPU in milliseconds.
struct Snapshot {
  double rss_mb = 0;
  double hwm_mb = 0;
  int fds = 0;
  int threads = 0;
  int children = 0;
  double cpu_ms = 0;
};

// A file that cannot be opened gives an empty string, which StatFields then turns into no fields.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fields of /proc/PID/stat after the command name: state is index 0.
std::vector<std::string> StatFields(const std::string& stat) {
  // The command name sits in parentheses and may itself hold spaces or parentheses, so the split
  // starts after the last ')'; for "42 (sh) S 1 ..." the fields are "S", "1", ..., making index 1
  // the parent pid and 11 and 12 the user and system clock ticks.
  std::vector<std::string> fields;
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return fields;
  std::istringstream in(stat.substr(paren + 2));
  std::string f;
  while (in >> f) fields.push_back(f);
  return fields;
}

Snapshot Take(pid_t pid) {
  Snapshot s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream status(ReadFile(proc + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // /status gives kB, as in "VmRSS:     5120 kB"; stod skips the blanks and stops at " kB", so
    // 5120 becomes 5.0 MB.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_mb = std::stod(line.substr(6)) / 1024;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  // Every entry in the fd directory except "." and ".." is one open descriptor of the agent.
  if (DIR* d = opendir((proc + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') s.fds++;
    }
    closedir(d);
  }
  auto fields = StatFields(ReadFile(proc + "/stat"));
  // The size check keeps a short or empty stat from being indexed; ticks divided by _SC_CLK_TCK
  // give seconds, times 1000 milliseconds.
  if (fields.size() > 12) {
    s.cpu_ms = 1000.0 * (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
  }
  // Children: every process whose parent is the agent (zombies included).
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Only directories named by digits are processes; one that exits between readdir and the
      // read yields no fields and fails the size check below.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      auto f = StatFields(ReadFile(std::string("/proc/") + e->d_name + "/stat"));
      // f[1] is the parent pid, compared as text, so only direct children of the agent count, not
      // their descendants.
      if (f.size() > 1 && f[1] == std::to_string(pid)) s.children++;
    }
    closedir(d);
  }
  return s;
}

// Column widths match the header printed in main; the flush makes each row appear at once even
// when output goes to a pipe or file.
void PrintRow(const std::string& label, const Snapshot& s) {
  std::printf("%-8s %8.1f %8.1f %5d %8d %9d\n", label.c_str(), s.rss_mb, s.hwm_mb, s.fds, s.threads,
              s.children);
  std::fflush(stdout);
}

// One call answered with this HTTP status instead of being handled.
Fault StatusFault(int status) {
  Fault f;
  f.http_status = status;
  return f;
}

// The search resumes one past each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Accepts "--turns 5" and "--turns=5", stepping i past a separate value; returns false when
// argv[i] is another flag, or is this flag with no value after it, so main can try the next name
// or print usage. A non-number, trailing text or a negative value exits with status 2.
bool ParseFlag(int& i, int argc, char** argv, std::string_view name, long long& value) {
  std::string_view arg = argv[i];
  if (arg.rfind(name, 0) != 0) return false;
  std::string_view rest = arg.substr(name.size());
  std::string text;
  if (rest.empty() && i + 1 < argc) {
    text = argv[++i];
  } else if (!rest.empty() && rest[0] == '=') {
    text = std::string(rest.substr(1));
  } else {
    return false;
  }
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < 0) {
    std::fprintf(stderr, "bad value for %.*s: %s\n", static_cast<int>(name.size()), name.data(),
                 text.c_str());
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  long long turns = 500, idle_seconds = 60, every = 100;
  // Masked to 31 bits so the printed seed is non-negative and can be given back through --seed,
  // which refuses negatives.
  long long seed = static_cast<long long>(std::random_device{}() & 0x7fffffff);
  for (int i = 1; i < argc; i++) {
    if (ParseFlag(i, argc, argv, "--turns", turns) || ParseFlag(i, argc, argv, "--seed", seed) ||
        ParseFlag(i, argc, argv, "--idle-seconds", idle_seconds) ||
        ParseFlag(i, argc, argv, "--every", every)) {
      continue;
    }
    std::fprintf(stderr,
                 "usage: soak_bench [--turns N] [--seed S] [--idle-seconds S] [--every N]\n");
    return 2;
  }
  // Keeps the t % every test in the loop from dividing by zero.
  if (every < 1) every = 1;

  // The agent is looked for in the directory of this benchmark's own executable.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string built = (std::filesystem::path(self).parent_path() / "remote-agent").string();
  if (!std::filesystem::exists(built)) {
    std::fprintf(stderr, "agent binary not found beside the benchmark: %s\n", built.c_str());
    return 1;
  }

  controller::Options options;
  options.registration_token = kToken;
  options.heartbeat_interval_seconds = 30;
  options.max_recorded_requests = 2000;
  auto started = LocalController::Start(options);
  if (!started) {
    std::fprintf(stderr, "local controller: %s\n", started.error().message().c_str());
    return 1;
  }
  LocalController& ctl = **started;

  test_support::Scratch scratch;
  // As root, the agent runs as nobody, and the ws and logs directories are handed over so that it
  // can work and log there.
  const bool root = geteuid() == 0;
  std::string agent_path = scratch.InstallAgent(built);
  std::string cli = scratch.Write("cli.sh", kCli, 0755);
  std::filesystem::create_directories(scratch.Path("ws/sub"));
  // A regular file in the workspace, so that "file.txt" among the bad directories names something
  // that exists but is not a directory.
  scratch.Write("ws/file.txt", "not a directory\n");
  std::filesystem::create_directories(scratch.Path("logs"));
  if (root) {
    scratch.GiveToNobody("ws");
    scratch.GiveToNobody("logs");
  }
  scratch.Write("agent.yaml", "controller-url: " + ctl.BaseUrl() + "\nregistration-token: " +
                                  kToken + "\nworkspace-root: " + scratch.Path("ws") +
                                  "\nlog-file: " + scratch.Path("logs/agent.log") +
                                  "\ncodex-command: " + cli + "\nclaude-command: " + cli + "\n");

  test_support::Process::Options run;
  run.as_nobody = root;
  run.cwd = scratch.dir();
  test_support::Process agent({agent_path, "-c", scratch.Path("agent.yaml")}, run);
  // Registration is awaited for up to 30 s; on failure everything the agent printed is shown.
  if (agent.pid() <= 0 || !ctl.WaitFor([&] { return !ctl.Registrations().empty(); }, 30s)) {
    std::fprintf(stderr, "the agent did not register:\n%s%s", agent.Stdout().c_str(),
                 agent.Stderr().c_str());
    return 1;
  }

  std::printf("soak: seed %lld, %lld turns, report every %lld, idle %lld s (agent pid %d)\n", seed,
              turns, every, idle_seconds, agent.pid());
  std::printf("%-8s %8s %8s %5s %8s %9s\n", "turns", "rss(MB)", "hwm(MB)", "fds", "threads",
              "children");
  const Snapshot first = Take(agent.pid());
  PrintRow("start", first);
  std::vector<Snapshot> marks;

  // Only the order setup draws from rng, never the waits or re-offers, so one seed repeats the
  // same sequence of kinds, modes, directories and line counts.
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  // The weights sum to 100, so each is a percentage: codex turns come 30 times in 100, failed
  // polls 7.
  std::discrete_distribution<int> pick(kWeights.begin(), kWeights.end());
  std::array<int, kKinds> done{};
  int mismatches = 0, reoffered = 0;
  const char* kBadDirs[] = {"../outside", "/etc", "missing-dir/sub", "file.txt"};
  auto started_at = std::chrono::steady_clock::now();

  for (long long t = 1; t <= turns; t++) {
    Kind kind = static_cast<Kind>(pick(rng));
    CommandOrder order;
    order.cli_type = kind == kClaude ? model::kClaudeCli : model::kCodexCli;
    order.permission_mode = model::PermissionModeText(
        rng() % 2 ? model::PermissionMode::kAutoEdit : model::PermissionMode::kFullAccess);
    order.working_directory = rng() % 2 ? "." : "sub";
    // One turn in four prints 2000 plain lines, the rest 0 to 19.
    int lines = rng() % 4 == 0 ? 2000 : static_cast<int>(rng() % 20);
    order.prompt = "answer " + std::to_string(t) + " " + std::to_string(lines);
    // "hang" makes the CLI print ready and sleep, so it is still running when the cancel or pause
    // status arrives.
    if (kind == kCancel || kind == kPause) order.prompt = "hang";
    if (kind == kBadDirectory) order.working_directory = kBadDirs[rng() % 4];
    // Faults go in before the command is queued so they meet this turn's calls; only the upload
    // fault is cleared after the result.
    if (kind == kRefusedUpload) {
      Fault f = StatusFault(400);
      f.code_json = "\"400\"";
      f.msg = "chunk refused";
      ctl.InjectFault(Endpoint::kUploadChunks, f);
    }
    if (kind == kFailedPoll) ctl.InjectFault(Endpoint::kNextCommand, StatusFault(500));
    if (kind == kResultRetry) ctl.InjectFault(Endpoint::kComplete, StatusFault(503));

    auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "turn %lld (%s): %s\n", t, kKindNames[kind], what.c_str());
      mismatches++;
    };
    auto queued = ctl.QueueCommand(order);
    // Acknowledged, or refused because the slot was not yet free (then offer again).
    for (;;) {
      std::string ignored = "ignored conversation command " + queued.command_id.String();
      bool acked = ctl.WaitFor(
          [&] {
            for (ID id : ctl.Acknowledged()) {
              if (id == queued.command_id) return true;
            }
            return agent.Stdout().find(ignored) != std::string::npos;
          },
          30s);
      if (!acked) break;
      if (agent.Stdout().find(ignored) == std::string::npos) break;
      reoffered++;
      queued = ctl.QueueCommand(order);
    }
    ID message = queued.assistant_message_id;
    // Waiting for the first chunk, the CLI's "ready", proves it has started before its status is
    // changed.
    if (kind == kCancel || kind == kPause) {
      if (!ctl.WaitFor([&] { return !ctl.Chunks(message).empty(); }, 30s)) {
        fail("no output from the hanging CLI");
      }
      ctl.SetControlStatus(
          queued.command_id,
          std::string(kind == kCancel ? model::kStatusCancelled : model::kStatusPauseRequested));
    }
    // A missing result stops the soak; the last 2000 characters of the agent's output are shown
    // with the mismatch.
    if (!ctl.WaitFor([&] { return !ctl.Results(message).empty(); }, 60s)) {
      fail("no result within 60 s; agent output ends:\n" +
           agent.Stdout().substr(agent.Stdout().size() > 2000 ? agent.Stdout().size() - 2000 : 0));
      break;
    }
    // Only the first reported result is judged.
    Json r = ctl.Results(message).front();
    bool success = r.value("success", false);
    std::string error = r.value("errorMessage", "");
    std::string content = r.value("content", "");
    std::string want_answer = "answer " + std::to_string(t);
    // Failed polls and result retries run the Codex CLI, so like plain Codex turns they must end
    // with exactly "answer N"; Claude turns need only contain it.
    switch (kind) {
      case kCodex:
      case kFailedPoll:
      case kResultRetry:
        if (!success || content != want_answer) fail("result " + r.dump());
        break;
      case kClaude:
        if (!success || content.find(want_answer) == std::string::npos) fail("result " + r.dump());
        break;
      case kCancel:
        if (success || !r.value("cancelled", false)) fail("result " + r.dump());
        break;
      case kPause:
        if (success || !r.value("paused", false)) fail("result " + r.dump());
        break;
      case kRefusedUpload:
        if (success || error.rfind("upload assistant response: ", 0) != 0) {
          fail("result " + r.dump());
        }
        break;
      case kBadDirectory:
        if (success || error.empty()) fail("result " + r.dump());
        break;
      case kKinds:
        break;
    }
    // Failed-poll and result-retry faults are not cleared here.
    ctl.ClearFaults(Endpoint::kUploadChunks);
    // The slot is freed right after this line; the next command may come then.
    if (!agent.WaitStdout("finished conversation turn " + message.String(), 30s)) {
      fail("no finish line in the agent's log");
    }
    done[kind]++;
    // With the defaults, rows appear after turns 100 to 400 and one labelled "end" after turn 500.
    if (t % every == 0 || t == turns) {
      marks.push_back(Take(agent.pid()));
      PrintRow(t == turns ? "end" : std::to_string(t), marks.back());
    }
  }
  double soak_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();

  std::string out = agent.Stdout();
  std::printf("mix:");
  for (int k = 0; k < kKinds; k++) std::printf(" %s %d", kKindNames[k], done[k]);
  std::printf("\nturns: %lld in %.0f s; outcomes not as expected: %d; offered again: %d\n", turns,
              soak_seconds, mismatches, reoffered);
  std::printf("agent log: %zu \"command poll failed\", %zu \"report conversation result failed\"\n",
              Count(out, "command poll failed"), Count(out, "report conversation result failed"));

  // Idle: registered, long-polling, heartbeats every 30 s.
  Snapshot before = Take(agent.pid());
  // Measures the agent while it sits idle, long-polling and sending heartbeats.
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  Snapshot after = Take(agent.pid());
  // The CPU figure is the difference of the two readings' user plus system time.
  std::printf("idle %lld s: CPU time %.1f ms; resident memory %.1f MB before, %.1f MB after\n",
              idle_seconds, after.cpu_ms - before.cpu_ms, before.rss_mb, after.rss_mb);

  // The first report serves as a warmed-up baseline; there are no marks only when the loop stopped
  // before its first report.
  if (!marks.empty()) {
    const Snapshot& warm = marks.front();
    const Snapshot& last = marks.back();
    std::printf(
        "growth: start to end rss %+.1f MB, fds %+d, threads %+d, children %+d; "
        "first report to end rss %+.1f MB\n",
        last.rss_mb - first.rss_mb, last.fds - first.fds, last.threads - first.threads,
        last.children - first.children, last.rss_mb - warm.rss_mb);
  }
  // The agent is given 15 s after SIGTERM to exit; its status or the timeout is printed.
  agent.Signal(SIGTERM);
  auto status = agent.Wait(15s);
  std::printf("agent stopped: %s\n",
              status ? ("status " + std::to_string(*status)).c_str() : "did not stop within 15 s");
  // Any mismatch makes the exit status 1.
  return mismatches == 0 ? 0 : 1;
}
