// The operator's turn control, on the real agent binary: a drain on SIGQUIT,
// the turn time limit, and the reason of a failed turn in the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "controller/local_controller.h"
#include "e2e/agent_process.h"
#include "e2e/scenario.h"

using namespace std::chrono_literals;
using controller::Endpoint;
using controller::Fault;
using e2e::AgentProcess;
using e2e::AgentSetup;
using e2e::LogHas;
using e2e::Scenario;

namespace {

// Position of needle in the log, for checking the order of lines.
size_t Where(const std::string& log, const std::string& needle) { return log.find(needle); }

pid_t ReadPid(AgentProcess& agent, const std::string& file) {
  return static_cast<pid_t>(std::stol(agent.ReadWorkspaceFile(file)));
}

}  // namespace

// Idle, the long poll is cut short (it would last 25 s) without a failure
// line and the disconnect follows; before the first registration the agent
// ends at once without one.
TEST(TurnControlEndToEnd, SigquitWhileIdleOrUnregisteredEndsAtOnce) {
  Scenario idle(30, AgentSetup{.poll_wait_seconds = 25});
  Scenario unregistered;
  Fault down;
  down.times = -1;
  down.http_status = 503;
  unregistered.controller->InjectFault(Endpoint::kRegister, down);
  idle.StartRegistered();
  unregistered.agent->Start();
  ASSERT_TRUE(idle.controller->WaitFor(
      [&] { return !idle.controller->Requests(Endpoint::kNextCommand).empty(); }));
  ASSERT_TRUE(unregistered.controller->WaitFor(
      [&] { return !unregistered.controller->Requests(Endpoint::kRegister).empty(); }));

  idle.agent->Signal(SIGQUIT);
  unregistered.agent->Signal(SIGQUIT);
  EXPECT_EQ(idle.agent->Wait(15s), 0) << idle.agent->ReadStderr() << idle.agent->ReadLog();
  EXPECT_EQ(unregistered.agent->Wait(15s), 0) << unregistered.agent->ReadStderr();

  std::string log = idle.agent->ReadLog();
  EXPECT_TRUE(LogHas(log, "draining: no more commands, no turn is running")) << log;
  EXPECT_TRUE(LogHas(log, "drained: reporting the disconnect")) << log;
  EXPECT_FALSE(LogHas(log, "command poll failed")) << log;
  EXPECT_EQ(idle.controller->Requests(Endpoint::kNextCommand).size(), 1u);
  EXPECT_EQ(idle.controller->Disconnects(), 1);

  EXPECT_TRUE(LogHas(unregistered.agent->ReadLog(), "draining: not registered yet, stopping"));
  EXPECT_EQ(unregistered.controller->Disconnects(), 0);
}

// The running CLI is left alone, heartbeats go on, a second SIGQUIT changes
// nothing; the result is reported, then the disconnect, and no poll is made
// after the drain began.
TEST(TurnControlEndToEnd, SigquitDuringATurnLetsItFinishThenDisconnects) {
  Scenario s(/*heartbeat_seconds=*/1);
  s.StartRegistered();
  auto turn = s.Queue("CLAUDE", "stream");
  ASSERT_TRUE(s.WaitText(turn, "first\n")) << s.agent->ReadLog();
  pid_t cli = ReadPid(*s.agent, "cli-pid.txt");
  std::string id = turn.assistant_message_id.String();

  s.agent->Signal(SIGQUIT);
  ASSERT_TRUE(s.agent->WaitLog(
      "draining: no more commands, waiting for conversation turn " + id + " to finish", 15s))
      << s.agent->ReadLog();
  size_t polls = s.controller->Requests(Endpoint::kNextCommand).size();
  s.agent->Signal(SIGQUIT);
  size_t beats = s.controller->Heartbeats().size();
  ASSERT_TRUE(s.controller->WaitFor([&] { return s.controller->Heartbeats().size() > beats; }))
      << "heartbeats go on during a drain";
  EXPECT_EQ(s.controller->Heartbeats().back()["busy"], true);
  EXPECT_EQ(s.agent->Wait(0ms), std::nullopt) << "the agent waits for the turn";
  EXPECT_FALSE(e2e::ProcessEnded(cli)) << "the CLI is not killed";

  s.agent->CreateWorkspaceFile("release");
  auto result = s.WaitResult(turn);
  ASSERT_TRUE(result) << s.agent->ReadLog();
  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["content"], "first\nsecond\n");
  EXPECT_EQ(s.agent->Wait(15s), 0) << s.agent->ReadStderr() << s.agent->ReadLog();

  EXPECT_EQ(s.controller->Disconnects(), 1);
  auto completes = s.controller->Requests(Endpoint::kComplete);
  auto disconnects = s.controller->Requests(Endpoint::kDisconnect);
  ASSERT_EQ(completes.size(), 1u);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_LE(completes[0].time, disconnects[0].time);
  EXPECT_EQ(s.controller->Requests(Endpoint::kNextCommand).size(), polls)
      << "no poll after the drain began";
  std::string log = s.agent->ReadLog();
  EXPECT_FALSE(LogHas(log, "command poll failed")) << log;
  EXPECT_LT(Where(log, "finished conversation turn " + id + " success=true"),
            Where(log, "drained: reporting the disconnect"))
      << log;
}

// SIGTERM during a drain stops the agent as it always does: the turn's CLI
// is killed and the disconnect reported.
TEST(TurnControlEndToEnd, SigtermDuringADrainCancelsTheTurn) {
  Scenario s;
  s.StartRegistered();
  auto turn = s.Queue("CLAUDE", "hang");
  ASSERT_TRUE(s.WaitText(turn, "started"));
  pid_t cli = ReadPid(*s.agent, "cli-pid.txt");
  s.agent->Signal(SIGQUIT);
  ASSERT_TRUE(s.agent->WaitLog("draining: no more commands, waiting for conversation turn", 15s))
      << s.agent->ReadLog();
  s.agent->Signal(SIGTERM);
  EXPECT_EQ(s.agent->Wait(15s), 0) << s.agent->ReadStderr() << s.agent->ReadLog();
  EXPECT_TRUE(e2e::ProcessEndsWithin(cli, 5s)) << "the CLI does not outlive the agent";
  EXPECT_EQ(s.controller->Disconnects(), 1);
  EXPECT_FALSE(LogHas(s.agent->ReadLog(), "drained:"));
}

// A CLI that never ends is killed at the limit with its whole process group
// and the turn fails with a fixed text; a limit not reached (here the
// largest, which must not overflow) changes nothing.
TEST(TurnControlEndToEnd, TurnTimeLimit) {
  Scenario limited(30, AgentSetup{.turn_timeout_seconds = 1});
  Scenario unlimited(30, AgentSetup{.turn_timeout_seconds = std::numeric_limits<int64_t>::max()});
  limited.StartRegistered();
  unlimited.StartRegistered();
  auto endless = limited.Queue("CLAUDE", "hang-group");
  auto quick = unlimited.Queue("CLAUDE", "echo in time");

  ASSERT_TRUE(limited.WaitText(endless, "started")) << limited.agent->ReadLog();
  pid_t cli = ReadPid(*limited.agent, "cli-pid.txt");
  pid_t child = ReadPid(*limited.agent, "child-pid.txt");
  auto result = limited.WaitResult(endless);
  ASSERT_TRUE(result) << limited.agent->ReadLog();
  EXPECT_EQ((*result)["success"], false);
  EXPECT_EQ((*result)["errorMessage"], "turn timed out after 1 seconds");
  EXPECT_EQ((*result)["content"], "started\n");
  EXPECT_FALSE(result->contains("paused")) << result->dump();
  EXPECT_FALSE(result->contains("cancelled")) << result->dump();
  EXPECT_TRUE(e2e::ProcessEndsWithin(cli, 5s));
  EXPECT_TRUE(e2e::ProcessEndsWithin(child, 5s)) << "the whole group is killed";
  auto acks = limited.controller->Requests(Endpoint::kAcknowledge);
  auto reports = limited.controller->Requests(Endpoint::kComplete);
  ASSERT_EQ(acks.size(), 1u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GE(reports[0].time - acks[0].time, 1s) << "not before the limit";

  std::string id = endless.assistant_message_id.String();
  ASSERT_TRUE(limited.agent->WaitLog(
      "conversation turn " + id + " failed: turn timed out after 1 seconds", 15s))
      << limited.agent->ReadLog();
  std::string log = limited.agent->ReadLog();
  size_t timed_out = Where(log, "conversation turn " + id + " timed out after 1 seconds");
  size_t finished = Where(log, "finished conversation turn " + id + " success=false");
  ASSERT_NE(timed_out, std::string::npos) << log;
  ASSERT_NE(finished, std::string::npos) << log;
  EXPECT_LT(timed_out, finished) << log;

  result = unlimited.WaitResult(quick);
  ASSERT_TRUE(result) << unlimited.agent->ReadLog();
  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["content"], "echo: in time\n");
  EXPECT_EQ((*result)["errorMessage"], "");

  EXPECT_EQ(limited.Stop(), 0);
  EXPECT_EQ(unlimited.Stop(), 0);
  EXPECT_FALSE(LogHas(unlimited.agent->ReadLog(), "timed out"));
}

// After the finish line, the reason of every report that is not a success:
// the CLI's error text, or that the turn was paused or cancelled.
TEST(TurnControlEndToEnd, FailureReasonsFollowTheFinishLine) {
  struct Case {
    const char* prompt;
    const char* control;  // a control status to set once the CLI runs, or null
    std::string reason;
    Scenario s;
    controller::QueuedCommand turn;
  } cases[] = {
      {"fail", nullptr, "failed: boom", {}, {}},
      {"hang", "PAUSED", "paused", {}, {}},
      {"hang", "CANCELLED", "cancelled", {}, {}},
      {"echo fine", nullptr, "", {}, {}},
  };
  for (auto& c : cases) {
    c.s.StartRegistered();
    c.turn = c.s.Queue("CLAUDE", c.prompt);
  }
  for (auto& c : cases) {
    if (c.control == nullptr) continue;
    ASSERT_TRUE(c.s.WaitText(c.turn, "started")) << c.prompt;
    c.s.controller->SetControlStatus(c.turn.command_id, c.control);
  }
  for (auto& c : cases) {
    std::string id = c.turn.assistant_message_id.String();
    std::string finished = "finished conversation turn " + id + " success=";
    ASSERT_TRUE(c.s.agent->WaitLog(finished, 15s)) << c.s.agent->ReadLog();
    if (!c.reason.empty()) {
      ASSERT_TRUE(c.s.agent->WaitLog("conversation turn " + id + " " + c.reason, 15s))
          << c.s.agent->ReadLog();
    }
    EXPECT_EQ(c.s.Stop(), 0);
    auto lines = e2e::Lines(c.s.agent->ReadLog());
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(finished) == std::string::npos) continue;
      std::string next = i + 1 < lines.size() ? lines[i + 1] : "";
      if (c.reason.empty()) {
        // No reason: the turn's CPU line comes next.
        EXPECT_TRUE(next.ends_with(" s of CPU")) << next;
      } else {
        EXPECT_TRUE(next.ends_with(" conversation turn " + id + " " + c.reason)) << next;
      }
    }
  }
}

// The try-out story: a turn queued just after the agent was killed is handed
// to the dead agent's long poll. It is not lost: unacknowledged, it goes to
// the restarted agent's poll and runs there once.
TEST(TurnControlEndToEnd, LocalControllerRequeuesATurnLostWithAStoppedAgent) {
  Scenario s(30, AgentSetup{.poll_wait_seconds = 25}, /*ack_timeout=*/1s);
  s.StartRegistered();
  ASSERT_TRUE(s.controller->WaitFor(
      [&] { return !s.controller->Requests(Endpoint::kNextCommand).empty(); }));
  s.agent->Signal(SIGKILL);
  ASSERT_EQ(s.agent->Wait(15s), 128 + SIGKILL);
  auto turn = s.Queue("CLAUDE", "echo after restart");
  ASSERT_TRUE(s.controller->WaitFor([&] {
    return s.controller->ControlStatus(turn.command_id) == "DISPATCHED";
  })) << "handed to the dead agent's poll";

  s.agent->Start();
  auto result = s.WaitResult(turn, 30s);
  ASSERT_TRUE(result) << s.agent->ReadLog();
  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["content"], "echo: after restart\n");
  EXPECT_EQ(s.controller->Acknowledged(), std::vector<controller::ID>{turn.command_id});
  EXPECT_EQ(s.controller->Commands().front().dispatches, 2);
  EXPECT_EQ(s.Stop(), 0);
}
