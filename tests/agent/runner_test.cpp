// The Runner in-process against the local controller, with the fixed pauses
// shortened, and the fake CLI of tests/fixtures/runner.
#include "agent/runner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/client.h"
#include "agent/service/token_fingerprint.h"
#include "controller/local_controller.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/unit_runner.h"

using namespace std::chrono_literals;
using controller::CommandOrder;
using controller::Endpoint;
using controller::Fault;
using controller::Json;
using controller::LocalController;
using controller::QueuedCommand;
using toolkit::Context;

namespace {

// Keeps every line; lets a test wait for one to appear.
class CaptureLogger : public toolkit::Logger {
 public:
  void Print(std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& needle, int count = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return CountLocked(needle) >= count; });
  }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(needle);
  }
  // The line right after the first one containing needle; "" when none.
  std::string After(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i + 1 < lines_.size(); i++) {
      if (lines_[i].find(needle) != std::string::npos) return lines_[i + 1];
    }
    return "";
  }
  int CountStarting(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.starts_with(prefix);
    return n;
  }
  // The first line containing needle, or "".
  std::string Line(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(needle) != std::string::npos) return line;
    }
    return "";
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  int CountLocked(const std::string& needle) {
    int n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

using test_support::ProcessEndsWithin;

class RunnerTest : public ::testing::Test {
 protected:
  // before_run may prepare the controller before the runner's first call.
  // One heartbeat second is 50 ms here.
  void Start(long heartbeat_seconds = 1, std::function<void()> before_run = {},
             int64_t request_timeout_seconds = 5) {
    controller::Options options;
    options.registration_token = "unit-registration-token";
    options.heartbeat_interval_seconds = heartbeat_seconds;
    auto started = LocalController::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    controller_ = std::move(*started);

    workspace_ = tmp_.path();
    agent::Config config = test_support::UnitRunnerConfig(
        controller_->BaseUrl(), workspace_, std::string(TEST_FIXTURES_DIR) + "/runner/fake-cli.sh");
    config.request_timeout_seconds = request_timeout_seconds;
    config.turn_timeout_seconds = turn_timeout_seconds_;

    agent::RunnerOptions options_runner = test_support::FastRunnerOptions();
    options_runner.timings.poll_retry = poll_retry_;
    runner_ = agent::NewRunner(config, logger_, options_runner);
    if (before_run) before_run();
    root_ = Context::WithCancel(Context::Background());
    if (separate_polling_) {
      polling_ = Context::WithCancel(root_);
      thread_ = std::thread([this] { run_err_ = runner_->Run(root_, polling_); });
    } else {
      thread_ = std::thread([this] { run_err_ = runner_->Run(root_); });
    }
  }

  void TearDown() override {
    if (thread_.joinable()) Shutdown();
  }

  // Ends the root context and waits for Run and every thread it started.
  void Shutdown() {
    root_->Cancel();
    thread_.join();
    runner_->WaitForTasks();
    ASSERT_TRUE(run_err_);
    EXPECT_TRUE(run_err_->Same(toolkit::Canceled())) << run_err_->message();
  }

  QueuedCommand Queue(std::string cli, std::string prompt) {
    CommandOrder order;
    order.cli_type = std::move(cli);
    order.permission_mode = "FULL_ACCESS";
    order.prompt = std::move(prompt);
    order.working_directory = ".";
    return controller_->QueueCommand(order);
  }

  std::optional<Json> WaitResult(const QueuedCommand& turn) {
    if (!controller_->WaitFor(
            [&] { return !controller_->Results(turn.assistant_message_id).empty(); })) {
      return std::nullopt;
    }
    return controller_->Results(turn.assistant_message_id).front();
  }

  // Waits until a heartbeat sent after now says the slot is free: a finished
  // turn frees it only after its report has been accepted.
  void WaitIdle() {
    auto since = std::chrono::system_clock::now();
    ASSERT_TRUE(controller_->WaitFor([&] {
      auto beats = controller_->Requests(Endpoint::kHeartbeat);
      return !beats.empty() && beats.back().time > since && beats.back().json &&
             (*beats.back().json)["busy"] == false;
    }));
  }

  // Set before Start to hold the poll loop in its pause after a failed poll.
  std::chrono::milliseconds poll_retry_ = 20ms;
  int64_t turn_timeout_seconds_ = 0;  // set before Start
  // Set before Start to poll under a context derived from root, as the
  // agent's main does (polling_), instead of under root itself.
  bool separate_polling_ = false;
  CaptureLogger logger_;
  std::unique_ptr<LocalController> controller_;
  testutil::TempDir tmp_;
  std::string workspace_;
  std::shared_ptr<agent::Runner> runner_;
  toolkit::ContextPtr root_;
  toolkit::ContextPtr polling_;
  std::thread thread_;
  std::optional<toolkit::Error> run_err_;  // what Run returned
};

}  // namespace

TEST(RunnerHelpers, TokenFingerprintIgnoresSurroundingBlanks) {
  std::string plain = agent::TokenFingerprint("secret-token");
  EXPECT_EQ(plain.size(), 12u);
  EXPECT_EQ(plain.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(agent::TokenFingerprint("  secret-token\n"), plain);
  EXPECT_NE(agent::TokenFingerprint("secret-tokem"), plain);
  // SHA-256("") begins e3b0c44298fc.
  EXPECT_EQ(agent::TokenFingerprint(" "), "e3b0c44298fc");
}

TEST_F(RunnerTest, RetriesRegistrationUntilAccepted) {
  Fault refuse;
  refuse.times = 2;
  refuse.http_status = 500;
  refuse.msg = "try later";
  Start(1, [&] { controller_->InjectFault(Endpoint::kRegister, refuse); });
  ASSERT_TRUE(controller_->WaitFor([&] { return !controller_->Registrations().empty(); }));
  ASSERT_TRUE(logger_.WaitFor("registered agent unit-name as "));
  Shutdown();
  int failures = logger_.Count("registration failed for agent-key \"unit-agent\" at " +
                               controller_->BaseUrl() +
                               " using config \"/etc/remote-agent/unit.yaml\": try later");
  EXPECT_EQ(failures, 2) << logger_.All();
  EXPECT_EQ(controller_->Requests(Endpoint::kRegister).size(), 3u);
  EXPECT_EQ(controller_->Disconnects(), 1);
}

TEST_F(RunnerTest, HeartbeatIntervalOfZeroUsesTheDefault) {
  Start(/*heartbeat_seconds=*/0);
  ASSERT_TRUE(controller_->WaitFor([&] { return controller_->Heartbeats().size() >= 3; }));
  Shutdown();
}

// A controller's absurd interval must neither overflow the period (undefined
// behaviour, caught by the sanitizer build) nor stop the agent from serving.
TEST_F(RunnerTest, HugeHeartbeatIntervalIsServedWithoutOverflow) {
  Start(/*heartbeat_seconds=*/std::numeric_limits<long>::max());
  auto turn = Queue("CLAUDE", "still served");
  ASSERT_TRUE(WaitResult(turn).has_value());
  EXPECT_TRUE(controller_->Heartbeats().empty());
  Shutdown();
}

// The request time-out has no upper bound; the largest one must not overflow
// into a result report that is past its deadline before it is sent.
TEST_F(RunnerTest, HugeRequestTimeOutStillReportsTheResult) {
  Start(1, {}, std::numeric_limits<int64_t>::max());
  auto turn = Queue("CLAUDE", "huge time-out");
  ASSERT_TRUE(WaitResult(turn).has_value());
  Shutdown();
}

TEST_F(RunnerTest, AcknowledgeFailureLeavesTheAgentIdle) {
  Start();
  Fault refuse;
  refuse.http_status = 409;
  refuse.msg = "already taken";
  controller_->InjectFault(Endpoint::kAcknowledge, refuse);
  auto dropped = Queue("CLAUDE", "echo dropped");
  ASSERT_TRUE(logger_.WaitFor("acknowledge conversation command failed: already taken"));
  auto taken = Queue("CLAUDE", "echo taken");
  auto result = WaitResult(taken);
  ASSERT_TRUE(result) << logger_.All();
  EXPECT_EQ((*result)["success"], true);
  EXPECT_TRUE(controller_->Results(dropped.assistant_message_id).empty());
  // The dropped turn's thread may have read its plan beside the refused
  // acknowledgement, but it showed and started nothing.
  EXPECT_EQ(
      logger_.All().find("starting conversation turn " + dropped.assistant_message_id.String()),
      std::string::npos)
      << logger_.All();
  Shutdown();
}

TEST_F(RunnerTest, TurnOutcomes) {
  Start();
  struct Case {
    std::string cli, prompt;
    bool success;
    std::string content, error, log_tail, reason;
  } cases[] = {
      {"CLAUDE", "fail", false, "partial\n", "boom", "", "failed: boom"},
      {"GEMINI", "echo x", false, "", "unsupported CLI type: GEMINI",
       "cli=GEMINI permission-mode=FULL_ACCESS executable=\"\" args=[] ",
       "failed: unsupported CLI type: GEMINI"},
      {" codex", "echo blank", true, "echo: blank", "", "sandbox=n/a network-access=n/a", ""},
  };
  for (const auto& c : cases) {
    auto turn = Queue(c.cli, c.prompt);
    auto result = WaitResult(turn);
    ASSERT_TRUE(result) << c.cli << logger_.All();
    EXPECT_EQ((*result)["success"], c.success) << c.cli;
    EXPECT_EQ((*result)["content"], c.content) << c.cli;
    EXPECT_EQ((*result)["errorMessage"], c.error) << c.cli;
    ASSERT_TRUE(logger_.WaitFor("finished conversation turn " + turn.assistant_message_id.String() +
                                (c.success ? " success=true" : " success=false")));
    std::string start =
        logger_.Line("starting conversation turn " + turn.assistant_message_id.String() + " ");
    EXPECT_NE(start.find(" cli=" + c.cli + " "), std::string::npos) << start;
    EXPECT_NE(start.find(c.log_tail), std::string::npos) << start;
    // The reason follows the finish line at once, and only for a failure.
    std::string id = turn.assistant_message_id.String();
    if (c.reason.empty()) {
      EXPECT_EQ(logger_.CountStarting("conversation turn " + id), 0) << logger_.All();
    } else {
      std::string reason = "conversation turn " + id + " " + c.reason;
      ASSERT_TRUE(logger_.WaitFor(reason)) << logger_.All();
      EXPECT_EQ(logger_.After("finished conversation turn " + id + " "), reason);
    }
    WaitIdle();
  }
  Shutdown();
}

// A cancel before the time limit wins: the turn is reported as cancelled,
// and the limit, once passed, changes nothing.
TEST_F(RunnerTest, CancelBeforeTheTimeLimitWins) {
  turn_timeout_seconds_ = 30;
  Start();
  auto turn = Queue("CLAUDE", "hang");
  ASSERT_TRUE(controller_->WaitFor(
      [&] { return controller_->MessageText(turn.assistant_message_id) == "started\n"; }));
  controller_->SetControlStatus(turn.command_id, "CANCELLED");
  auto result = WaitResult(turn);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["cancelled"], true);
  EXPECT_EQ((*result)["errorMessage"], "");
  std::string id = turn.assistant_message_id.String();
  ASSERT_TRUE(logger_.WaitFor("conversation turn " + id + " cancelled"));
  Shutdown();
  EXPECT_EQ(logger_.Count("timed out"), 0) << logger_.All();
}

// Without a bound the largest limit would overflow into a deadline in the
// past and kill every turn at once.
TEST_F(RunnerTest, HugeTurnTimeLimitLetsTheTurnRun) {
  turn_timeout_seconds_ = std::numeric_limits<int64_t>::max();
  Start();
  auto turn = Queue("CLAUDE", "echo unhurried");
  auto result = WaitResult(turn);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["content"], "echo: unhurried\n");
  Shutdown();
}

TEST_F(RunnerTest, ControlPollFailuresAreLoggedAndTheTurnGoesOn) {
  Start();
  Fault refuse;
  refuse.times = 3;
  refuse.http_status = 500;
  refuse.msg = "status store down";
  controller_->InjectFault(Endpoint::kCommandStatus, refuse);
  auto turn = Queue("CLAUDE", "hang");
  ASSERT_TRUE(logger_.WaitFor("command control poll failed: status store down", 3));
  // The cancel must land after the CLI's first output, which on a busy machine
  // can come later than three failed control polls.
  ASSERT_TRUE(controller_->WaitFor(
      [&] { return controller_->MessageText(turn.assistant_message_id) == "started\n"; }));
  controller_->SetControlStatus(turn.command_id, "RUNNING");
  controller_->SetControlStatus(turn.command_id, "CANCELLED");
  auto result = WaitResult(turn);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["cancelled"], true);
  EXPECT_EQ((*result)["content"], "started\n");
  Shutdown();
}

// Texts from the controller reach the log escaped and bounded: a refusal
// cannot forge a line of its own or send terminal escapes, and neither a
// megabyte reply nor a megabyte CLI type makes a line of megabytes.
TEST_F(RunnerTest, ControllerTextsInLogLinesAreEscapedAndBounded) {
  Start();
  ASSERT_TRUE(controller_->WaitFor([&] { return !controller_->Registrations().empty(); }));
  Fault forged;
  forged.http_status = 400;
  forged.msg = "refused\nremote-agent 2099/01/01 00:00:00 forged line\r\x1b[31m\x07\xC2\x9B";
  controller_->InjectFault(Endpoint::kNextCommand, forged);
  ASSERT_TRUE(logger_.WaitFor("command poll failed: refused")) << logger_.All();
  EXPECT_EQ(logger_.Line("command poll failed: refused"),
            "command poll failed: refused\\nremote-agent 2099/01/01 00:00:00 forged "
            "line\\r\\x1b[31m\\a\\u009b");

  CommandOrder order;
  order.cli_type = std::string(1 << 19, 'Z') + "\n";
  order.permission_mode = "FULL_ACCESS";
  order.prompt = "echo never";
  order.working_directory = std::string(1 << 19, 'w');
  auto odd = controller_->QueueCommand(order);
  auto result = WaitResult(odd);
  ASSERT_TRUE(result);
  EXPECT_LT((*result)["errorMessage"].get<std::string>().size(), 8192u);
  WaitIdle();

  Fault huge;
  huge.times = -1;
  huge.raw_body = "{\"code\":\"1\",\"data\":\"" + std::string(1 << 20, 'x');
  controller_->InjectFault(Endpoint::kCommandStatus, huge);
  auto turn = Queue("CLAUDE", "hang");
  ASSERT_TRUE(logger_.WaitFor("command control poll failed: ")) << logger_.All().substr(0, 4096);
  std::string start =
      logger_.Line("starting conversation turn " + odd.assistant_message_id.String() + " ");
  std::string control = logger_.Line("command control poll failed: ");
  for (const auto& line : {start, control}) {
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 1024);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("..."), std::string::npos) << line.substr(0, 1024);
  }
  controller_->ClearFaults();
  controller_->SetControlStatus(turn.command_id, "CANCELLED");
  ASSERT_TRUE(WaitResult(turn));
  Shutdown();
}

TEST_F(RunnerTest, RejectedReportsKeepTheSlotUntilShutdown) {
  Start();
  Fault refuse;
  refuse.times = -1;
  refuse.http_status = 500;
  refuse.msg = "results down";
  controller_->InjectFault(Endpoint::kComplete, refuse);
  auto turn = Queue("CLAUDE", "echo stuck");
  ASSERT_TRUE(logger_.WaitFor("report conversation result failed: results down", 3));
  auto refused = Queue("CLAUDE", "echo later");
  ASSERT_TRUE(logger_.WaitFor("ignored conversation command " + refused.command_id.String() +
                              " while another turn is running"));
  Shutdown();
  EXPECT_EQ(logger_.Count("finished conversation turn"), 0) << logger_.All();
  EXPECT_EQ(controller_->Acknowledged(), std::vector<controller::ID>{turn.command_id});
}

TEST_F(RunnerTest, ReRegistersWhenAPollMeetsARejectedToken) {
  Start();
  ASSERT_TRUE(controller_->WaitFor([&] { return !controller_->Registrations().empty(); }));
  controller_->RevokeAgentTokens();
  ASSERT_TRUE(controller_->WaitFor([&] { return controller_->Registrations().size() >= 2; }));
  EXPECT_FALSE(controller_->Registrations()[1].contains("currentMessageId")) << "idle";
  // Polls go on with the new token.
  size_t polls = controller_->Requests(Endpoint::kNextCommand).size();
  auto turn = Queue("CLAUDE", "echo after");
  ASSERT_TRUE(WaitResult(turn));
  EXPECT_GT(controller_->Requests(Endpoint::kNextCommand).size(), polls);
  Shutdown();
  EXPECT_GE(logger_.Count("command poll failed: invalid agent token"), 1) << logger_.All();
}

// A registration reply whose agent token cannot go in a header (here it
// would add a header of its own to every later request) fails that attempt,
// which is logged and retried; no request ever carries the injected header.
TEST_F(RunnerTest, UnusableAgentTokenFailsTheRegistrationAttempt) {
  Start(1, [&] {
    Fault bad;
    bad.data_json =
        R"({"agentId":"5","agentToken":"tok\r\nX-Injected: yes","heartbeatIntervalSeconds":1})";
    controller_->InjectFault(Endpoint::kRegister, bad);
  });
  ASSERT_TRUE(logger_.WaitFor("registered agent unit-name as")) << logger_.All();
  EXPECT_EQ(logger_.Count("registration failed for agent-key \"unit-agent\""), 1) << logger_.All();
  EXPECT_NE(logger_.Line("registration failed")
                .find(": agent token from the controller holds a "
                      "character other than visible ASCII"),
            std::string::npos)
      << logger_.All();
  auto turn = Queue("CLAUDE", "echo registered");
  ASSERT_TRUE(WaitResult(turn));
  Shutdown();
  for (const auto& request : controller_->Requests()) {
    EXPECT_FALSE(request.Header("X-Injected")) << request.path;
  }
}

// Output past the chunk numbered with the largest sequence value ends the
// uploads; the turn reports it as an upload failure.
TEST_F(RunnerTest, ChunkSequenceExhaustionIsReportedAsAnUploadFailure) {
  Start();
  CommandOrder order;
  order.cli_type = "CLAUDE";
  order.permission_mode = "FULL_ACCESS";
  order.prompt = "big 100000";
  order.working_directory = ".";
  order.next_chunk_sequence = std::numeric_limits<int64_t>::max();
  auto turn = controller_->QueueCommand(order);
  auto result = WaitResult(turn);
  ASSERT_TRUE(result) << logger_.All();
  EXPECT_EQ((*result)["success"], false);
  EXPECT_EQ((*result)["errorMessage"], "upload assistant response: chunk sequence exhausted");
  auto chunks = controller_->Chunks(turn.assistant_message_id);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].sequence, std::numeric_limits<int64_t>::max());
  Shutdown();
}

// The pause after a failed poll, under polling derived from root as in the
// agent, wakes once root's end has reached polling, before the thread that
// ended root has reached the turn's context. Run must still have killed the
// turn's CLI when it returns: the process exits right after, and a CLI not
// yet killed would outlive the agent. So Run waits for root's end to reach
// every context derived from it, and has not returned (nor reported the
// disconnect) while the cancelling thread is held on its way to the turn.
TEST_F(RunnerTest, ShutdownInThePauseAfterAFailedPollKillsTheCLIBeforeRunReturns) {
  poll_retry_ = std::chrono::milliseconds(std::chrono::hours(1));
  separate_polling_ = true;
  Start();
  // Holds the cancelling thread in a callback of the root that runs after
  // polling's (derived earlier) and before the turn's context (derived
  // later) hears of the end.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_entered = false;
  bool gate_open = false;
  int disconnects_when_let_go = -1;
  auto hold = root_->OnDone([&] {
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_entered = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return gate_open; });
    disconnects_when_let_go = controller_->Disconnects();
  });
  auto turn = Queue("CLAUDE", "hang");
  ASSERT_TRUE(controller_->WaitFor([&] {
    return controller_->MessageText(turn.assistant_message_id) == "started\n";
  })) << logger_.All();
  std::ifstream pid_file(workspace_ + "/cli-pid.txt");
  pid_t cli = 0;
  pid_file >> cli;
  ASSERT_GT(cli, 0);
  Fault down;
  down.times = -1;
  down.http_status = 500;
  down.msg = "polls down";
  controller_->InjectFault(Endpoint::kNextCommand, down);
  ASSERT_TRUE(logger_.WaitFor("command poll failed: polls down")) << logger_.All();

  std::thread canceller([&] { root_->Cancel(); });
  {
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait(lock, [&] { return gate_entered; });
    gate_open = true;
  }
  gate_cv.notify_all();
  thread_.join();
  bool ended = ProcessEndsWithin(cli, 5s);
  canceller.join();
  runner_->WaitForTasks();
  EXPECT_EQ(disconnects_when_let_go, 0) << "Run returned before root's end reached the turn";
  EXPECT_TRUE(ended) << "the CLI still ran after Run returned";
  ASSERT_TRUE(run_err_);
  EXPECT_TRUE(run_err_->Same(toolkit::Canceled()));
  EXPECT_EQ(controller_->Disconnects(), 1);
}
