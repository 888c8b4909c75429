// The real agent binary, as an unprivileged user, against the local
// controller on loopback, with a fake CLI. The product's own pauses apply
// (3 s after a failed poll, 5 s between result reports, 2 s between upload
// retries, 750 ms between control polls).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/build_info.h"
#include "agent/service/process_info.h"
#include "agent/service/token_fingerprint.h"
#include "controller/local_controller.h"
#include "e2e/agent_process.h"
#include "e2e/scenario.h"
#include "toolkit/fd.h"

using namespace std::chrono_literals;
using controller::CommandOrder;
using controller::Endpoint;
using controller::Fault;
using controller::Json;
using controller::LocalController;
using controller::QueuedCommand;
using e2e::AgentProcess;
using e2e::kToken;
using e2e::Lines;
using e2e::LogHas;
using e2e::Scenario;

TEST(AgentEndToEnd, RegistersHeartbeatsAndDisconnects) {
  Scenario s(/*heartbeat_seconds=*/1);
  s.StartRegistered();
  // With a one-second interval, two heartbeats take about two seconds after registration.
  ASSERT_TRUE(s.controller->WaitFor([&] { return s.controller->Heartbeats().size() >= 2; }));

  auto registers = s.controller->Requests(Endpoint::kRegister);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].Header("X-Agent-Registration-Token"), kToken);
  // Registration authenticates with the registration token alone; the Bearer token is checked on
  // heartbeats below.
  EXPECT_EQ(registers[0].Header("Authorization"), std::nullopt);
  const Json& body = *registers[0].json;
  EXPECT_EQ(body["agentKey"], "e2e-agent");
  EXPECT_FALSE(body["hostname"].get<std::string>().empty());
  EXPECT_EQ(body["operatingSystem"], "linux");
  EXPECT_EQ(body["architecture"], std::string(agent::BuildArchitecture()));
  EXPECT_EQ(body["cpuInfo"], std::to_string(agent::LogicalCpuCount()) + " logical CPUs");
  EXPECT_EQ(body["memoryTotal"], 0);
  EXPECT_EQ(body["codexVersion"], "fake-codex 1.2.3");
  EXPECT_EQ(body["agentVersion"], "1.0.0");
  EXPECT_FALSE(body.contains("currentMessageId")) << "idle: no running turn";

  auto beats = s.controller->Requests(Endpoint::kHeartbeat);
  ASSERT_GE(beats.size(), 2u);
  // The 100 ms slack under the one-second interval allows for timer jitter.
  EXPECT_GE(beats[0].time - registers[0].time, 900ms) << "the first beat waits one interval";
  const Json& beat = *beats[0].json;
  EXPECT_EQ(beat["busy"], false);
  EXPECT_EQ(beat["codexVersion"], "fake-codex 1.2.3");
  EXPECT_GT(beat["memoryUsed"].get<int64_t>(), 0);
  // The token from registration is now used as a Bearer credential.
  EXPECT_TRUE(beats[0].Header("Authorization").value_or("").starts_with("Bearer "));

  EXPECT_EQ(s.Stop(), 0) << s.agent->ReadStderr();
  EXPECT_EQ(s.controller->Disconnects(), 1);
  std::string log = s.agent->ReadLog();
  EXPECT_FALSE(LogHas(log, kToken)) << "the registration token is never logged";
  // Only a fingerprint of the token identifies it in the log, computed by the same agent function
  // the test links.
  EXPECT_TRUE(LogHas(log, "registration-token-fingerprint=" + agent::TokenFingerprint(kToken)));
  EXPECT_TRUE(LogHas(log, "registered agent e2e-name as ")) << log;
  EXPECT_TRUE(LogHas(log, "codex execution policy agent-version=1.0.0 executable=\"" +
                              s.agent->dir() +
                              "/bin/fake-cli\" args=[\"--dangerously-bypass-"
                              "approvals-and-sandbox\" \"exec\" \"--json\" \"--skip-git-repo-"
                              "check\" \"-\"] sandbox=danger-full-access network-access=default"))
      << log;
  // Every line, including multi-line messages, must carry the program prefix.
  for (const auto& line : Lines(log)) {
    EXPECT_TRUE(line.starts_with("remote-agent ")) << line;
  }
}

TEST(AgentEndToEnd, ClaudeTurnStreamsWhileTheCLIRunsAndReportsItsOutput) {
  Scenario s(/*heartbeat_seconds=*/1);
  s.StartRegistered();
  auto turn = s.Queue("CLAUDE", "stream");
  // The first chunk reaches the controller before the CLI exits, which shows the output is
  // streamed rather than sent at the end.
  ASSERT_TRUE(s.WaitText(turn, "first\n")) << s.agent->ReadLog();
  EXPECT_TRUE(s.controller->Results(turn.assistant_message_id).empty()) << "the CLI still runs";
  ASSERT_TRUE(s.controller->WaitFor([&] {
    auto beats = s.controller->Heartbeats();
    return !beats.empty() && beats.back()["busy"] == true;
  })) << "heartbeats say busy during a turn";
  // Created only after the streaming text and a busy heartbeat have been seen, so those checks ran
  // while the CLI was still going.
  s.agent->CreateWorkspaceFile("release");

  auto result = s.WaitResult(turn);
  ASSERT_TRUE(result) << s.agent->ReadLog();
  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["content"], "first\nsecond\n");
  EXPECT_EQ((*result)["errorMessage"], "");
  EXPECT_FALSE(result->contains("paused"));
  EXPECT_FALSE(result->contains("cancelled"));
  EXPECT_EQ(s.controller->MessageText(turn.assistant_message_id), "first\nsecond\n");
  // Without a requested start, chunk numbering begins at 1; the codex test sets it to 7.
  EXPECT_EQ(s.controller->Chunks(turn.assistant_message_id).front().sequence, 1);
  // The fake CLI records its arguments one per line; FULL_ACCESS adds
  // --dangerously-skip-permissions after "-p".
  EXPECT_EQ(s.agent->ReadWorkspaceFile("cli-args.txt"), "-p\n--dangerously-skip-permissions\n");
  // Only the turn's command is acknowledged.
  EXPECT_EQ(s.controller->Acknowledged(), std::vector<controller::ID>{turn.command_id});
  ASSERT_TRUE(s.controller->WaitFor([&] {
    auto beats = s.controller->Heartbeats();
    // Read from the last heartbeat; the earlier busy wait guarantees the list is not empty.
    return beats.back()["busy"] == false;
  })) << "idle again after the turn";

  EXPECT_EQ(s.Stop(), 0);
  std::string log = s.agent->ReadLog();
  std::string id = turn.assistant_message_id.String();
  EXPECT_TRUE(LogHas(log, "starting conversation turn " + id +
                              " cli=CLAUDE permission-mode=FULL_ACCESS executable=\"" +
                              s.agent->dir() +
                              "/bin/fake-cli\" args=[\"-p\" \"--dangerously-skip-"
                              "permissions\"] workspace-root=\"" +
                              s.agent->workspace() +
                              "\" working-directory=\".\" sandbox=n/a network-access=n/a "
                              "agent-version=1.0.0"))
      << log;
  EXPECT_TRUE(LogHas(log, "finished conversation turn " + id + " success=true")) << log;
}

// With claude-args asking for stream-json, the CLI's events reach the
// controller as readable text while the CLI runs, and the result is the
// stream's answer. The fake CLI replays a captured run and stops half-way
// until the test lets it go on.
TEST(AgentEndToEnd, ClaudeStreamJSONTurnShowsProgressWhileTheCLIRuns) {
  e2e::AgentSetup setup;
  setup.claude_args = {"-p", "--output-format", "stream-json", "--verbose"};
  Scenario s(30, setup);
  std::ifstream capture(std::string(TEST_FIXTURES_DIR) +
                        "/claude/claude_mock_bash_stream_json_acceptEdits.jsonl");
  s.agent->CreateWorkspaceFile("capture.jsonl",
                               std::string(std::istreambuf_iterator<char>(capture), {}));
  // Opened for reading and writing, the FIFO never blocks the test; the CLI's
  // read waits until the line below is written.
  const std::string fifo = s.agent->workspace() + "/go";
  // mkfifo's mode is masked by the umask; the chmod below sets 0666 so the CLI, possibly running
  // as nobody, can open it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  // Kept open until the end of the test so the FIFO always has a writer and the CLI's read blocks
  // instead of seeing end of file.
  toolkit::UniqueFd go(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(go.valid());
  s.StartRegistered();

  auto turn = s.Queue("CLAUDE", "replay capture.jsonl 3");
  const std::string first = "I'll run the command.\n$ echo conformance-cmd-output\n";
  // This text comes from the first part of the stream-json capture and is already readable text.
  ASSERT_TRUE(s.WaitText(turn, first)) << s.agent->ReadLog();
  EXPECT_EQ(s.controller->MessageText(turn.assistant_message_id), first);
  EXPECT_TRUE(s.controller->Results(turn.assistant_message_id).empty()) << "the CLI still runs";
  // Three bytes, "go\n", let the fake CLI read its line and replay the rest of the capture.
  ASSERT_EQ(::write(go.get(), "go\n", 3), 3);

  auto result = s.WaitResult(turn);
  ASSERT_TRUE(result) << s.agent->ReadLog();
  EXPECT_EQ((*result)["success"], true);
  // The content is the stream's final answer alone; the message text below also holds the earlier
  // tool output.
  EXPECT_EQ((*result)["content"], "I ran the command and it printed conformance-cmd-output.");
  EXPECT_EQ((*result)["errorMessage"], "");
  EXPECT_EQ(s.controller->MessageText(turn.assistant_message_id),
            first +
                "conformance-cmd-output\nI ran the command and it printed "
                "conformance-cmd-output.\n");
  // The configured claude-args come first, then the flag for the default FULL_ACCESS mode.
  EXPECT_EQ(s.agent->ReadWorkspaceFile("cli-args.txt"),
            "-p\n--output-format\nstream-json\n--verbose\n--dangerously-skip-permissions\n");
  EXPECT_EQ(s.Stop(), 0);
  std::string log = s.agent->ReadLog();
  EXPECT_TRUE(LogHas(log, " cli=CLAUDE permission-mode=FULL_ACCESS executable=\"" + s.agent->dir() +
                              "/bin/fake-cli\" args=[\"-p\" \"--output-format\" \"stream-json\" "
                              "\"--verbose\" \"--dangerously-skip-permissions\"] workspace-root="))
      << log;
}

TEST(AgentEndToEnd, CodexTurnReportsTheAgentMessages) {
  Scenario s;
  s.StartRegistered();
  CommandOrder order;
  order.cli_type = "codex";
  order.permission_mode = "AUTO_EDIT";
  // The fake CLI writes cli-args.txt into its working directory, so reading it under this path
  // shows the turn ran there.
  order.working_directory = ".tovrel/conversations/77";
  order.prompt = "echo hello codex";
  // The first uploaded chunk must carry sequence 7, as checked below.
  order.next_chunk_sequence = 7;
  auto turn = s.controller->QueueCommand(order);
  auto result = s.WaitResult(turn);
  ASSERT_TRUE(result) << s.agent->ReadLog();
  EXPECT_EQ((*result)["success"], true);
  // The result content has no trailing newline while the streamed text has one.
  EXPECT_EQ((*result)["content"], "echo: hello codex");
  EXPECT_EQ(s.controller->MessageText(turn.assistant_message_id), "echo: hello codex\n");
  EXPECT_EQ(s.controller->Chunks(turn.assistant_message_id).front().sequence, 7);
  // AUTO_EDIT maps to a workspace-write sandbox with network access turned on, plus approval set
  // to never.
  EXPECT_EQ(s.agent->ReadWorkspaceFile(".tovrel/conversations/77/cli-args.txt"),
            "--ask-for-approval\nnever\nexec\n--json\n--sandbox\nworkspace-write\n-c\n"
            "sandbox_workspace_write.network_access=true\n--skip-git-repo-check\n-\n");
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_TRUE(LogHas(s.agent->ReadLog(), " cli=codex permission-mode=AUTO_EDIT "));
  EXPECT_TRUE(LogHas(s.agent->ReadLog(), " sandbox=workspace-write network-access=true "));
}

TEST(AgentEndToEnd, PauseAndCancelStopTheCLI) {
  // One agent per control status, side by side (the slot of a finished turn
  // is freed only after its report, so turns one after another would race).
  struct Case {
    const char* status;
    const char* flag;
    Scenario s;
    QueuedCommand turn;
  } cases[] = {{"PAUSE_REQUESTED", "paused", {}, {}},
               {"PAUSED", "paused", {}, {}},
               {"CANCELLED", "cancelled", {}, {}}};
  for (auto& c : cases) {
    c.s.StartRegistered();
    // All three turns start before any wait, so the three waits below overlap.
    c.turn = c.s.Queue("CLAUDE", "hang");
  }
  for (auto& c : cases) {
    ASSERT_TRUE(c.s.WaitText(c.turn, "started")) << c.s.agent->ReadLog();
    // The status is set only after "started" shows the CLI is running and streaming.
    c.s.controller->SetControlStatus(c.turn.command_id, c.status);
  }
  for (auto& c : cases) {
    // Read before the wait so the CLI's pid can be checked for exit once the report is in.
    pid_t cli = std::stoi(c.s.agent->ReadWorkspaceFile("cli-pid.txt"));
    auto result = c.s.WaitResult(c.turn, 10s);
    ASSERT_TRUE(result) << c.status;
    EXPECT_TRUE(e2e::ProcessEnded(cli)) << c.status;
    EXPECT_EQ((*result)["success"], false);
    EXPECT_EQ((*result)[c.flag], true) << c.status;
    // With success, content, errorMessage and one flag, a report carrying both flags would not fit
    // this count.
    EXPECT_EQ(result->size(), 5u) << "only one of paused and cancelled: " << result->dump();
    EXPECT_EQ((*result)["errorMessage"], "");
    // The text streamed before the stop is kept as the content even though the turn did not
    // succeed.
    EXPECT_EQ((*result)["content"], "started\n");
  }
  for (auto& c : cases) EXPECT_EQ(c.s.Stop(), 0);
}

TEST(AgentEndToEnd, ResultReportIsRetriedUntilAccepted) {
  Scenario s;
  s.StartRegistered();
  Fault refuse;
  refuse.http_status = 500;
  refuse.msg = "result store down";
  // Refuses the result report with HTTP 500 and that message.
  s.controller->InjectFault(Endpoint::kComplete, refuse);
  auto turn = s.Queue("CLAUDE", "echo once");
  auto result = s.WaitResult(turn, 20s);
  ASSERT_TRUE(result) << s.agent->ReadLog();
  EXPECT_EQ((*result)["content"], "echo: once\n");
  auto reports = s.controller->Requests(Endpoint::kComplete);
  // Exactly two reports: the refused one and one accepted repeat.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body, reports[1].body) << "the same report again";
  // 500 ms under the five-second pause between reports, to allow for timing slack.
  EXPECT_GE(reports[1].time - reports[0].time, 4500ms);
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_TRUE(LogHas(s.agent->ReadLog(), "report conversation result failed: result store down"));
}

// Two agents side by side, one per fault, so neither waits on the other's retries.
TEST(AgentEndToEnd, UploadsAreRetriedOn503AndGivenUpOn400) {
  Scenario retrying, refusing;
  retrying.StartRegistered();
  refusing.StartRegistered();
  Fault unavailable;
  unavailable.http_status = 503;
  retrying.controller->InjectFault(Endpoint::kUploadChunks, unavailable);
  Fault refused;
  refused.http_status = 400;
  refused.msg = "chunk rejected";
  refusing.controller->InjectFault(Endpoint::kUploadChunks, refused);
  auto retried = retrying.Queue("CLAUDE", "echo twice sent");
  auto given_up = refusing.Queue("CLAUDE", "echo dropped");

  auto result = retrying.WaitResult(retried);
  ASSERT_TRUE(result) << retrying.agent->ReadLog();
  EXPECT_EQ((*result)["success"], true);
  auto uploads = retrying.controller->Requests(Endpoint::kUploadChunks);
  ASSERT_EQ(uploads.size(), 2u);
  // The retry sends the same bytes, so chunk sequences do not move on between tries.
  EXPECT_EQ(uploads[0].body, uploads[1].body) << "the very same batch";
  // 500 ms under the two-second retry pause.
  EXPECT_GE(uploads[1].time - uploads[0].time, 1500ms);
  EXPECT_EQ(retrying.controller->MessageText(retried.assistant_message_id), "echo: twice sent\n");

  result = refusing.WaitResult(given_up);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["success"], false);
  // A 400 is not retried; the turn fails with the controller's message, and the content is still
  // reported.
  EXPECT_EQ((*result)["errorMessage"], "upload assistant response: chunk rejected");
  EXPECT_EQ((*result)["content"], "echo: dropped\n");
  EXPECT_EQ(refusing.controller->Requests(Endpoint::kUploadChunks).size(), 1u);
  EXPECT_EQ(retrying.Stop(), 0);
  EXPECT_EQ(refusing.Stop(), 0);
}

TEST(AgentEndToEnd, ReRegistersWithTheRunningTurnWhenTheTokenIsRejected) {
  Scenario s;
  s.StartRegistered();
  auto turn = s.Queue("CLAUDE", "hang");
  ASSERT_TRUE(s.WaitText(turn, "started"));
  // After this the agent's next request with its old token is refused, which makes it register
  // again.
  s.controller->RevokeAgentTokens();
  ASSERT_TRUE(s.controller->WaitFor([&] { return s.controller->Registrations().size() >= 2; }))
      << s.agent->ReadLog();
  Json second = s.controller->Registrations()[1];
  // The second registration names the running turn so the controller can tie it to the same
  // message.
  EXPECT_EQ(second["currentMessageId"], turn.assistant_message_id.String());
  // The watcher now polls with the new token, so a cancel still gets through.
  s.controller->SetControlStatus(turn.command_id, "CANCELLED");
  auto result = s.WaitResult(turn, 15s);
  ASSERT_TRUE(result) << s.agent->ReadLog();
  EXPECT_EQ((*result)["cancelled"], true);
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_TRUE(LogHas(s.agent->ReadLog(), "command poll failed: invalid agent token"))
      << s.agent->ReadLog();
}

TEST(AgentEndToEnd, IgnoresOtherCommandTypesAndTurnsOfferedWhileBusy) {
  Scenario s;
  s.StartRegistered();
  auto running = s.Queue("CLAUDE", "hang");
  ASSERT_TRUE(s.WaitText(running, "started"));
  // Queued while the first turn runs; the agent must skip it rather than start a second CLI.
  auto offered = s.Queue("CLAUDE", "echo too late");
  CommandOrder other;
  // The lower-case spelling does not count as a conversation command, so the type match is
  // case-sensitive.
  other.type = "conversation_turn";
  other.working_directory = ".";
  auto lower = s.controller->QueueCommand(other);
  other.type = "SHELL";
  s.controller->QueueCommand(other);
  // Waits until the agent has fetched every queued command, so the log lines checked below exist
  // before the stop.
  ASSERT_TRUE(s.controller->WaitFor([&] {
    for (const auto& c : s.controller->Commands()) {
      if (!c.dispatched) return false;
    }
    return true;
  }));
  s.controller->SetControlStatus(running.command_id, "CANCELLED");
  ASSERT_TRUE(s.WaitResult(running));
  // Skipped commands are not acknowledged; only the turn that ran is.
  EXPECT_EQ(s.controller->Acknowledged(), std::vector<controller::ID>{running.command_id});
  EXPECT_TRUE(s.controller->Results(offered.assistant_message_id).empty());
  EXPECT_EQ(s.Stop(), 0);
  std::string log = s.agent->ReadLog();
  EXPECT_TRUE(LogHas(log, "ignored conversation command " + offered.command_id.String() +
                              " while another turn is running"))
      << log;
  EXPECT_TRUE(LogHas(log, "ignored unsupported command type \"conversation_turn\""));
  EXPECT_TRUE(LogHas(log, "ignored unsupported command type \"SHELL\""));
  (void)lower;
}

TEST(AgentEndToEnd, SigtermEndsTheAgentCleanlyInEveryPhase) {
  // Three agents side by side: waiting in a long poll, running a turn, and
  // still trying to register.
  Scenario polling, turning, registering;
  // Replaces the default agent with a 25-second long poll, so SIGTERM arrives while a poll is
  // still open.
  polling.agent = std::make_unique<AgentProcess>(
      e2e::AgentSetup{polling.controller->BaseUrl(), kToken, /*poll_wait_seconds=*/25, {}});
  polling.StartRegistered();
  turning.StartRegistered();
  Fault down;
  down.times = -1;
  down.http_status = 503;
  registering.controller->InjectFault(Endpoint::kRegister, down);
  registering.agent->Start();

  auto turn = turning.Queue("CLAUDE", "hang");
  ASSERT_TRUE(turning.WaitText(turn, "started"));
  // Read while the CLI runs, so it can be checked for exit after the agent is gone.
  pid_t cli = std::stoi(turning.agent->ReadWorkspaceFile("cli-pid.txt"));
  ASSERT_TRUE(polling.controller->WaitFor(
      [&] { return !polling.controller->Requests(Endpoint::kNextCommand).empty(); }));
  ASSERT_TRUE(registering.controller->WaitFor(
      [&] { return !registering.controller->Requests(Endpoint::kRegister).empty(); }));

  // All three get the signal before any wait, so the three shutdowns overlap.
  for (auto* s : {&polling, &turning, &registering}) s->agent->Signal(SIGTERM);
  for (auto* s : {&polling, &turning, &registering}) {
    EXPECT_EQ(s->agent->Wait(15s), 0) << s->agent->ReadStderr() << s->agent->ReadLog();
  }
  EXPECT_EQ(polling.controller->Disconnects(), 1);
  // The open long poll is cut short by the shutdown and logged as a failed poll.
  EXPECT_TRUE(LogHas(polling.agent->ReadLog(), "command poll failed: "));
  EXPECT_EQ(turning.controller->Disconnects(), 1);
  EXPECT_TRUE(e2e::ProcessEndsWithin(cli, 5s)) << "the CLI does not outlive the agent";
  EXPECT_EQ(registering.controller->Disconnects(), 0) << "never registered, so no disconnect";
  // The failure line names the agent key, the controller URL and the configuration file used.
  EXPECT_TRUE(LogHas(registering.agent->ReadLog(),
                     "registration failed for agent-key \"e2e-agent\" at " +
                         registering.controller->BaseUrl() + " using config \"" +
                         registering.agent->dir() + "/agent.yaml\": "));
}

// A standard output nobody reads (a stalled journal, a terminal on hold) must
// hold up neither polls nor turns nor the shutdown: the log file still gets
// every line.
TEST(AgentEndToEnd, StandardOutputNobodyReadsStopsNothing) {
  Scenario s;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The read end stays open for the whole test: with no reader the pipe would break instead of
  // filling up.
  toolkit::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Full before the agent starts, so that its very first line would block.
  ASSERT_TRUE(toolkit::SetNonBlocking(write_end.get(), true));
  const char byte = 'x';
  // Writes single bytes on the non-blocking end until the kernel buffer is full and write stops
  // succeeding.
  while (write(write_end.get(), &byte, 1) == 1) {
  }
  // EAGAIN tells that the pipe is full rather than failing for another reason.
  ASSERT_EQ(errno, EAGAIN);
  // Blocking again before the agent inherits it, so a write by the agent would block instead of
  // failing at once.
  ASSERT_TRUE(toolkit::SetNonBlocking(write_end.get(), false));
  s.agent->Start(write_end.get());
  // Closes the test's copy; the agent holds its own.
  write_end.reset();

  // Registration shows the agent got past startup logging even though its standard output is full.
  ASSERT_TRUE(s.controller->WaitFor([&] { return !s.controller->Registrations().empty(); }))
      << s.agent->ReadLog() << s.agent->ReadStderr();
  auto turn = s.Queue("CLAUDE", "echo unread");
  auto result = s.WaitResult(turn);
  ASSERT_TRUE(result) << s.agent->ReadLog();
  EXPECT_EQ((*result)["content"], "echo: unread\n");
  size_t polls = s.controller->Requests(Endpoint::kNextCommand).size();
  ASSERT_TRUE(s.controller->WaitFor([&] {
    // At least two more polls after the turn show the polling loop keeps going.
    return s.controller->Requests(Endpoint::kNextCommand).size() > polls + 1;
  })) << "polls go on";

  s.agent->Signal(SIGTERM);
  EXPECT_EQ(s.agent->Wait(5s), 0) << s.agent->ReadStderr();
  // The shutdown still reaches the controller despite the blocked output.
  EXPECT_EQ(s.controller->Disconnects(), 1);
  std::string log = s.agent->ReadLog();
  EXPECT_TRUE(LogHas(
      log, "finished conversation turn " + turn.assistant_message_id.String() + " success=true"))
      << log;
}
