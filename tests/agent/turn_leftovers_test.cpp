// What a turn's CLI leaves running ends with the turn: the Runner in-process
// against the local controller, with this test process as the agent (a
// child subreaper), in both modes: through the subreaper alone, and with
// each turn in a cgroup of its own under a cgroup v2 directory the test
// makes (as root, below the mounted hierarchy). The leftovers' grace is
// shortened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/cli/containment.h"
#include "agent/runner.h"
#include "controller/local_controller.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_cgroup.h"
#include "support/unit_runner.h"
#include "toolkit/cgroup.h"
#include "toolkit/process_sweep.h"
#include "toolkit/reaper.h"

using namespace std::chrono_literals;
using controller::CommandOrder;
using controller::LocalController;
using controller::QueuedCommand;
using toolkit::Context;

namespace {

enum class Mode { kSubreaper, kCgroup };

class Lines : public toolkit::Logger {
 public:
  void Print(std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message);
    cv_.notify_all();
  }
  // The first line containing needle, once there is one ("" after 30 s).
  std::string Wait(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait_for(lock, 30s, [&] { return !(found = FindLocked(needle)).empty(); });
    return found;
  }
  // A new controller numbers its turns from the start again.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  std::string Find(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    return FindLocked(needle);
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::string FindLocked(const std::string& needle) {
    for (const auto& line : lines_) {
      if (line.find(needle) != std::string::npos) return line;
    }
    return "";
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<pid_t> ReadPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadText(path));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Waits until the process has exited and been reaped (its /proc entry is
// gone): woken by its pidfd for the exit, then checking for the reaping.
bool WaitReaped(pid_t pid) {
  if (!test_support::ProcessEndsWithin(pid, std::chrono::milliseconds(30s))) return false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    if (!toolkit::ReadProcessStat(pid)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// This process's children that nobody registered (adopted, or their
// zombies), less those that were there before.
std::vector<pid_t> Adopted(const toolkit::ProcessSweep::Excluded& before) {
  std::vector<pid_t> now;
  for (pid_t pid : toolkit::Reaper::Get().Unregistered()) {
    auto stat = toolkit::ReadProcessStat(pid);
    if (stat && !before.contains({pid, stat->start_time})) now.push_back(pid);
  }
  return now;
}

class LeftoversTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam() == Mode::kCgroup && cgroup_.path().empty()) {
      GTEST_SKIP() << "needs root and a mounted cgroup v2 hierarchy";
    }
    bin_ = tmp_.Make("bin");
    workspace_ = tmp_.Make("ws");
    cli_ = bin_ + "/leaky-cli";
    std::filesystem::copy_file(std::string(TEST_FIXTURES_DIR) + "/runner/leaky-cli.sh", cli_);
    before_ = toolkit::ProcessSweep::Snapshot([] { return toolkit::Reaper::Get().Unregistered(); });
  }

  void TearDown() override {
    Stop();
    // Nothing a test left may outlive it.
    for (pid_t pid : Adopted(before_)) kill(pid, SIGKILL);
  }

  void Start(bool keep = false, int64_t turn_timeout_seconds = 0) {
    Stop();
    logger_.Clear();
    controller::Options options;
    options.registration_token = "unit-registration-token";
    options.heartbeat_interval_seconds = 1;  // 50 ms here: the idle slot shows soon
    auto started = LocalController::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    controller_ = std::move(*started);

    agent::Config config = test_support::UnitRunnerConfig(controller_->BaseUrl(), workspace_, cli_);
    config.turn_timeout_seconds = turn_timeout_seconds;
    config.keep_turn_processes = keep;

    agent::RunnerOptions runner_options = test_support::FastRunnerOptions();
    agent::ContainmentOptions contain{.keep = keep, .grace = 100ms};
    if (GetParam() == Mode::kCgroup) contain.cgroup_base = cgroup_.path();
    containment_ = agent::Containment::Start(contain);
    ASSERT_TRUE(toolkit::Reaper::Get().sweeping()) << containment_->description();
    runner_options.containment = containment_;
    runner_ = agent::NewRunner(config, logger_, runner_options);
    root_ = Context::WithCancel(Context::Background());
    thread_ = std::thread([this] { runner_->Run(root_); });
    ASSERT_TRUE(controller_->WaitFor([&] { return !controller_->Registrations().empty(); }));
  }

  void Stop() {
    if (!thread_.joinable()) return;
    root_->Cancel();
    thread_.join();
    runner_->WaitForTasks();
  }

  // Queues a turn whose CLI leaves what kinds name and ends as outcome
  // says ("success", "failure", or, once it runs, "cancel" or "pause"; a
  // "time limit" turn hangs until the runner's limit ends it), and waits
  // until the turn is over: its CPU line is its last.
  QueuedCommand RunTurn(const std::string& kinds, const std::string& outcome) {
    std::filesystem::remove(workspace_ + "/leaked-pids.txt");
    std::string last = outcome == "success" ? "exit0" : outcome == "failure" ? "exit3" : "hang";
    CommandOrder order;
    order.cli_type = "CLAUDE";
    order.permission_mode = "FULL_ACCESS";
    order.prompt = kinds + " " + last;
    order.working_directory = ".";
    QueuedCommand turn = controller_->QueueCommand(order);
    if (outcome == "cancel" || outcome == "pause") {
      EXPECT_TRUE(controller_->WaitFor([&] {
        return controller_->MessageText(turn.assistant_message_id).find("started") !=
               std::string::npos;
      })) << logger_.All();
      controller_->SetControlStatus(turn.command_id, outcome == "cancel" ? "CANCELLED" : "PAUSED");
    }
    std::string id = turn.assistant_message_id.String();
    EXPECT_NE(logger_.Wait("conversation turn " + id + " used "), "") << logger_.All();
    // The slot is free just after that line: the next turn must not come
    // before (it would be ignored).
    auto since = std::chrono::system_clock::now();
    EXPECT_TRUE(controller_->WaitFor([&] {
      auto beats = controller_->Requests(controller::Endpoint::kHeartbeat);
      return !beats.empty() && beats.back().time > since && beats.back().json &&
             (*beats.back().json)["busy"] == false;
    }));
    return turn;
  }

  std::vector<pid_t> Leaked() const { return ReadPids(workspace_ + "/leaked-pids.txt"); }

  test_support::TestCgroup cgroup_{"leftovers-test"};
  testutil::TempDir tmp_;
  std::string bin_, workspace_, cli_;
  toolkit::ProcessSweep::Excluded before_;
  Lines logger_;
  std::unique_ptr<LocalController> controller_;
  std::shared_ptr<agent::Containment> containment_;
  std::shared_ptr<agent::Runner> runner_;
  toolkit::ContextPtr root_;
  std::thread thread_;
};

const char* const kKinds[] = {"bg", "setsid", "double", "noterm", "group", "fifty", "forker"};

// Every kind of leftover, after every way a turn can end: afterwards nothing
// the turn started runs or waits to be reaped, and the log names what was
// ended. A cancel, a pause or the time limit kills the CLI's own process
// group at once, as before; what escaped it is ended as after a success.
TEST_P(LeftoversTest, NothingATurnLeavesOutlivesIt) {
  for (const char* outcome : {"success", "failure", "cancel", "pause", "time limit"}) {
    const bool limited = std::string(outcome) == "time limit";
    Start(/*keep=*/false, limited ? 1 : 0);
    for (const char* kind : kKinds) {
      SCOPED_TRACE(std::string(kind) + " / " + outcome);
      QueuedCommand turn = RunTurn(kind, outcome);
      std::string id = turn.assistant_message_id.String();
      std::vector<pid_t> leaked = Leaked();
      ASSERT_FALSE(leaked.empty());
      for (pid_t pid : leaked) EXPECT_FALSE(toolkit::ReadProcessStat(pid)) << pid << " runs";
      EXPECT_EQ(Adopted(before_), std::vector<pid_t>{}) << "left running or unreaped";
      std::string left = logger_.Find("conversation turn " + id + " left ");
      // What escaped the CLI's group is always left to be ended; after the
      // CLI's own end, everything it started is.
      const bool escaped = std::string(kind) == "setsid" || std::string(kind) == "group";
      const bool ended_by_cli =
          std::string(outcome) == "success" || outcome == std::string("failure");
      if (escaped || ended_by_cli) {
        EXPECT_TRUE(left.ends_with("); ended them")) << logger_.All();
        // The line names the processes it ended.
        bool named = false;
        for (pid_t pid : leaked)
          named |= left.find("(" + std::to_string(pid) + " ") != std::string::npos;
        EXPECT_TRUE(named) << left;
      }
      if (std::string(kind) == "fifty" && ended_by_cli) {
        EXPECT_NE(left.find(" left 50 processes running ("), std::string::npos) << left;
        EXPECT_NE(left.find(", and 40 more); ended them"), std::string::npos) << left;
      }
      if (GetParam() == Mode::kCgroup) {
        EXPECT_FALSE(std::filesystem::exists(cgroup_.path() + "/turn-" + id));
      }
      auto result = controller_->Results(turn.assistant_message_id);
      ASSERT_EQ(result.size(), 1u);
      EXPECT_EQ(result[0]["success"], std::string(outcome) == "success") << result[0].dump();
    }
  }
}

// A long run of leaky turns of every kind and several outcomes leaves
// nothing running and no zombie behind.
TEST_P(LeftoversTest, HundredLeakyTurnsLeaveNothing) {
  Start();
  const char* const outcomes[] = {"success", "failure", "cancel", "pause"};
  for (int i = 0; i < 100; i++) {
    RunTurn(kKinds[i % 7], outcomes[i % 4]);
    for (pid_t pid : Leaked()) ASSERT_FALSE(toolkit::ReadProcessStat(pid)) << "turn " << i;
  }
  EXPECT_EQ(Adopted(before_), std::vector<pid_t>{});
  // The sweep reaps an adopted process just after its exit: a zombie may be
  // seen for a moment, but none may stay.
  auto zombies = [] {
    std::vector<pid_t> found;
    for (pid_t pid : toolkit::ChildrenOf(getpid())) {
      auto stat = toolkit::ReadProcessStat(pid);
      if (stat && stat->state == 'Z') found.push_back(pid);
    }
    return found;
  };
  EXPECT_EQ(test_support::EmptyWithin(zombies, std::chrono::seconds(10)), std::vector<pid_t>{});
}

// A process the CLI's --version probe left (at registration, before any
// turn) is no turn's: it keeps running through a turn's clean-up.
TEST_P(LeftoversTest, TheVersionProbesChildIsLeftAlone) {
  std::ofstream(bin_ + "/probe-leaks").close();
  Start();
  pid_t probe_child = ReadPids(bin_ + "/probe-pid.txt").at(0);
  RunTurn("bg setsid", "success");
  EXPECT_NE(logger_.Find(" left 2 processes running"), "") << logger_.All();
  auto stat = toolkit::ReadProcessStat(probe_child);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->state, 'Z');
  kill(probe_child, SIGKILL);
  EXPECT_TRUE(WaitReaped(probe_child)) << "the sweep reaps it once it ends";
}

// keep-turn-processes: what a turn leaves keeps running, and is still
// reaped when it ends.
TEST_P(LeftoversTest, KeptProcessesRunOnAndAreReaped) {
  Start(/*keep=*/true);
  QueuedCommand turn = RunTurn("bg setsid", "success");
  std::vector<pid_t> leaked = Leaked();
  ASSERT_EQ(leaked.size(), 2u);
  for (pid_t pid : leaked) {
    auto stat = toolkit::ReadProcessStat(pid);
    ASSERT_TRUE(stat) << pid;
    EXPECT_NE(stat->state, 'Z');
  }
  EXPECT_EQ(logger_.Find(" left "), "");
  EXPECT_NE(logger_.Find("used "), "");
  for (pid_t pid : leaked) {
    kill(pid, SIGTERM);
    EXPECT_TRUE(WaitReaped(pid)) << pid;
  }
  if (GetParam() == Mode::kCgroup) {
    // A kept turn's cgroup goes once it is empty, at a later turn's end.
    RunTurn("", "success");
    EXPECT_FALSE(
        std::filesystem::exists(cgroup_.path() + "/turn-" + turn.assistant_message_id.String()));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LeftoversTest, ::testing::Values(Mode::kSubreaper, Mode::kCgroup),
                         [](const auto& info) {
                           return info.param == Mode::kCgroup ? "Cgroup" : "Subreaper";
                         });

}  // namespace
