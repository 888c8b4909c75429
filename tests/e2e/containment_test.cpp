// What turns leave running, on the real agent binary as uid 65534, in both
// modes: in a cgroup v2 directory the test makes under the mounted
// hierarchy and delegates to that user as systemd's Delegate=yes does
// (owner and the user.delegate mark), and without one (the subreaper
// alone). The start-up line and -check say which is in force.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/agent_process.h"
#include "e2e/scenario.h"
#include "support/process.h"
#include "support/test_cgroup.h"
#include "toolkit/cgroup.h"
#include "toolkit/process_sweep.h"
#include "toolkit/reaper.h"

using namespace std::chrono_literals;
using e2e::AgentSetup;
using e2e::LogHas;
using e2e::Scenario;
using ::testing::HasSubstr;

namespace {

// The turn's "left ... ; ended them" line names the process. Beside it may
// stand a process of the CLI's own group that a cancel or stop killed but
// that had not exited yet when the turn's leftovers were read.
void ExpectLeftNames(const std::string& log, const std::string& id, pid_t pid) {
  const size_t at = log.find("conversation turn " + id + " left ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  const std::string entry = std::to_string(pid) + " ";
  EXPECT_TRUE(line.find("(" + entry) != std::string::npos ||
              line.find(", " + entry) != std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("); ended them")) << line;
}

// A cgroup v2 directory below the test's own, delegated to uid 65534.
class DelegatedCgroup : public test_support::TestCgroup {
 public:
  DelegatedCgroup() : TestCgroup("e2e-contain", test_support::kNobody) {}
};

std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Whether a process runs (a zombie counts as gone: the next check is for those).
bool Runs(pid_t pid) {
  auto stat = toolkit::ReadProcessStat(pid);
  return stat && stat->state != 'Z';
}

// The agent's children that are zombies: none may stay.
std::vector<pid_t> Zombies(pid_t agent) {
  std::vector<pid_t> zombies;
  for (pid_t child : toolkit::ChildrenOf(agent)) {
    auto stat = toolkit::ReadProcessStat(child);
    if (stat && stat->state == 'Z') zombies.push_back(child);
  }
  return zombies;
}

// The turns both modes run: every kind of leftover after a success, what
// escaped the CLI's group after a cancel, then a stop during a turn.
void RunLeakyTurns(Scenario& s, const std::string& cgroup) {
  s.StartRegistered();
  auto& agent = *s.agent;
  const std::string mode =
      cgroup.empty()
          ? "turn containment: processes a turn leaves are found through "
            "the subreaper only ("
          : "turn containment: each turn in a cgroup of its own under \"" + cgroup + "\"";
  ASSERT_TRUE(agent.WaitLog(mode, 15s)) << agent.ReadLog();
  std::string log = agent.ReadLog();
  EXPECT_LT(log.find("codex execution policy"), log.find("turn containment: ")) << log;
  EXPECT_TRUE(LogHas(log, "; what a turn leaves is ended (SIGTERM, SIGKILL 5 s later)")) << log;

  auto turn = s.Queue("CLAUDE", "bg setsid double group fifty forker exit0");
  std::string id = turn.assistant_message_id.String();
  ASSERT_TRUE(agent.WaitLog("conversation turn " + id + " used ", 30s)) << agent.ReadLog();
  auto result = s.WaitResult(turn);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["success"], true);
  EXPECT_EQ((*result)["content"], "done\n");
  std::vector<pid_t> leaked = Pids(agent.ReadWorkspaceFile("leaked-pids.txt"));
  ASSERT_EQ(leaked.size(), 55u);
  for (pid_t pid : leaked) EXPECT_FALSE(Runs(pid)) << pid;
  log = agent.ReadLog();
  std::string left = "conversation turn " + id + " left ";
  ASSERT_TRUE(LogHas(log, left)) << log;
  size_t at = log.find(left);
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr(" processes running ("));
  EXPECT_THAT(line, HasSubstr(" sleep, "));
  EXPECT_THAT(line, HasSubstr(" more); ended them"));
  // Nothing of the turn is left as the agent's child either, not even a
  // zombie (the forker's sleeps, say).
  EXPECT_EQ(toolkit::ChildrenOf(agent.pid()), std::vector<pid_t>{});
  EXPECT_LT(log.find("finished conversation turn " + id),
            log.find("conversation turn " + id + " used "));
  if (!cgroup.empty()) {
    EXPECT_FALSE(std::filesystem::exists(cgroup + "/turn-" + id));
    std::ifstream procs(cgroup + "/agent/cgroup.procs");
    std::stringstream text;
    text << procs.rdbuf();
    EXPECT_EQ(Pids(text.str()), std::vector<pid_t>{agent.pid()}) << "the agent alone in its leaf";
  }

  auto cancelled = s.Queue("CLAUDE", "setsid noterm hang");
  ASSERT_TRUE(s.WaitText(cancelled, "started")) << agent.ReadLog();
  s.controller->SetControlStatus(cancelled.command_id, "CANCELLED");
  id = cancelled.assistant_message_id.String();
  ASSERT_TRUE(agent.WaitLog("conversation turn " + id + " used ", 30s)) << agent.ReadLog();
  leaked = Pids(agent.ReadWorkspaceFile("leaked-pids.txt"));
  ASSERT_EQ(leaked.size(), 57u);
  for (pid_t pid : leaked) EXPECT_FALSE(Runs(pid)) << pid;
  // The daemon deaf to SIGTERM is named.
  ExpectLeftNames(agent.ReadLog(), id, leaked[55]);

  // A stop ends the running turn's leftovers (one deaf to SIGTERM) before
  // the disconnect is reported.
  auto stopped = s.Queue("CLAUDE", "setsid noterm hang");
  ASSERT_TRUE(s.WaitText(stopped, "started")) << agent.ReadLog();
  leaked = Pids(agent.ReadWorkspaceFile("leaked-pids.txt"));
  pid_t agent_pid = agent.pid();
  EXPECT_EQ(test_support::EmptyWithin([&] { return Zombies(agent_pid); }, 10s),
            std::vector<pid_t>{});
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.ReadStderr() << agent.ReadLog();
  for (pid_t pid : leaked) EXPECT_FALSE(Runs(pid)) << pid;
  EXPECT_EQ(s.controller->Disconnects(), 1);
  // The CLI's group (the SIGTERM-deaf one in it) died with the cancel; the
  // one in its own session was ended after it.
  ExpectLeftNames(agent.ReadLog(), stopped.assistant_message_id.String(),
                  leaked[leaked.size() - 2]);
}

TEST(ContainmentEndToEnd, CgroupMode) {
  DelegatedCgroup cgroup;
  if (cgroup.path().empty()) GTEST_SKIP() << "needs root and a mounted cgroup v2 hierarchy";
  Scenario s(30, AgentSetup{.cli_fixture = "leaky-cli.sh", .cgroup = cgroup.path()});
  RunLeakyTurns(s, cgroup.path());
}

TEST(ContainmentEndToEnd, SubreaperMode) {
  Scenario s(30, AgentSetup{.cli_fixture = "leaky-cli.sh"});
  RunLeakyTurns(s, "");
}

// A hundred turns that each leave processes behind (the SIGTERM-deaf kinds
// aside, whose 5 s grace the in-process tests shorten): nothing stays
// running, no zombie stays.
TEST(ContainmentEndToEnd, HundredLeakyTurnsInBothModes) {
  DelegatedCgroup cgroup;
  std::vector<std::string> modes = {""};
  if (!cgroup.path().empty()) modes.push_back(cgroup.path());
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode.empty() ? "subreaper" : "cgroup");
    // A turn queued just before the slot is free is ignored; the short
    // acknowledgement time-out hands it out again soon after.
    Scenario s(30, AgentSetup{.cli_fixture = "leaky-cli.sh", .cgroup = mode}, 200ms);
    s.StartRegistered();
    const char* const kinds[] = {"bg", "setsid", "double", "group", "fifty"};
    std::vector<pid_t> all;
    for (int i = 0; i < 100; i++) {
      auto turn = s.Queue("CLAUDE", std::string(kinds[i % 5]) + (i % 2 ? " exit3" : " exit0"));
      ASSERT_TRUE(s.agent->WaitLog(
          "conversation turn " + turn.assistant_message_id.String() + " used ", 30s))
          << s.agent->ReadLog();
      for (pid_t pid : Pids(s.agent->ReadWorkspaceFile("leaked-pids.txt"))) all.push_back(pid);
    }
    for (pid_t pid : all) EXPECT_FALSE(Runs(pid)) << pid;
    // A zombie may be seen for a moment before the agent's sweep reaps it.
    EXPECT_EQ(test_support::EmptyWithin([&] { return Zombies(s.agent->pid()); }, 10s),
              std::vector<pid_t>{});
    EXPECT_EQ(s.Stop(), 0);
  }
}

// -check tells which containment the agent would have where it runs.
TEST(ContainmentEndToEnd, CheckReportsTheContainment) {
  DelegatedCgroup cgroup;
  struct Case {
    std::string cgroup, line;
  } cases[] = {
      {"", "warning: the agent's cgroup \"" + toolkit::OwnCgroupDirectory().value_or("?") +
               "\" is not delegated (systemd Delegate=yes)"},
      {cgroup.path(), "ok: turns run in cgroups under \"" + cgroup.path() + "\""},
  };
  for (const Case& c : cases) {
    if (&c != &cases[0] && c.cgroup.empty()) continue;  // no cgroup mode here
    e2e::AgentProcess agent(AgentSetup{.controller_url = "http://127.0.0.1:9",
                                       .registration_token = "check-token",
                                       .keep_turn_processes = true,
                                       .cgroup = c.cgroup});
    test_support::Process::Options opts;
    opts.as_nobody = geteuid() == 0;
    opts.cwd = agent.dir();
    toolkit::UniqueFd fd;
    if (!c.cgroup.empty()) {
      fd.reset(open(c.cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      opts.cgroup_fd = fd.get();
    }
    test_support::Process check({agent.dir() + "/remote-agent", "-check", "-c", "agent.yaml"},
                                opts);
    ASSERT_TRUE(check.Wait(60s).has_value());
    EXPECT_THAT(check.Stdout(), HasSubstr(c.line));
    EXPECT_THAT(check.Stdout(),
                HasSubstr("ok: keep-turn-processes is true: processes a turn leaves keep running"));
  }
}

}  // namespace
