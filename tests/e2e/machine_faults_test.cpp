// Faults of the machine under the running agent (the real binary, as an
// unprivileged user, against the local controller): each row breaks
// something while the agent is idle between turns, runs a Claude and a Codex
// turn while it is broken, repairs it and runs one more turn. The agent must
// stay up, fail each broken turn with an error that names the cause (or serve
// it, when the fault is not the turn's), recover once the machine is whole,
// and hold no more descriptors than before.
//
// Resource limits are changed on the running agent with prlimit, which needs
// no mount and no privilege beyond the agent's own user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/scenario.h"

using namespace std::chrono_literals;
using controller::Json;
using controller::QueuedCommand;
using e2e::Scenario;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

std::string Show(const std::map<std::string, int>& kinds) {
  std::string out;
  for (const auto& [kind, n] : kinds) out += "  " + std::to_string(n) + " x " + kind + "\n";
  return out;
}

// The inodes of the sockets of one kind in the process's network namespace,
// from /proc/PID/net/FILE (the inode is field number inode_field).
std::set<std::string> SocketInodes(pid_t pid, const std::string& file, int inode_field) {
  std::set<std::string> inodes;
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + file);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < inode_field && fields >> field; i++) {
    }
    if (fields) inodes.insert(field);
  }
  return inodes;
}

// The process's open descriptors by what they refer to, without inode
// numbers: a file's path, "pipe", "anon_inode", "unix socket", "tcp socket".
std::map<std::string, int> Descriptors(pid_t pid) {
  std::set<std::string> unix_sockets = SocketInodes(pid, "unix", 7);
  std::set<std::string> tcp_sockets = SocketInodes(pid, "tcp", 10);
  tcp_sockets.merge(SocketInodes(pid, "tcp6", 10));
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec) continue;  // closed meanwhile
    std::smatch m;
    if (std::regex_match(target, m, std::regex(R"((\w+):\[(\d+)\])"))) {
      target = m[1];
      if (target == "socket") {
        target = unix_sockets.count(m[2])  ? "unix socket"
                 : tcp_sockets.count(m[2]) ? "tcp socket"
                                           : "other socket";
      }
    }
    kinds[target]++;
  }
  return kinds;
}

// Nothing leaked between two counts of the descriptors of an idle agent: the
// same files, pipes and the like; sockets only as the agent's HTTP handles
// hold them. Each handle keeps a wake-up pair and at most one connection, and
// the pool of handles only grows with the most exchanges seen at once, up to
// the idle handles it keeps plus the command poll's.
void ExpectNoLeak(const std::map<std::string, int>& before,
                  const std::map<std::string, int>& after) {
  constexpr int kMaxHandles = 8 + 1;
  auto without_sockets = [](std::map<std::string, int> kinds) {
    kinds.erase("unix socket");
    kinds.erase("tcp socket");
    return kinds;
  };
  auto count = [](const std::map<std::string, int>& kinds, const std::string& kind) {
    auto it = kinds.find(kind);
    return it == kinds.end() ? 0 : it->second;
  };
  std::string shown = "before:\n" + Show(before) + "after:\n" + Show(after);
  EXPECT_EQ(without_sockets(after), without_sockets(before)) << shown;
  int pairs = count(after, "unix socket") / 2;
  EXPECT_EQ(count(after, "unix socket") % 2, 0) << shown;
  EXPECT_LE(count(after, "tcp socket"), pairs) << shown;
  EXPECT_LE(pairs, kMaxHandles) << shown;
}

// The lowest descriptor number the process has free: the next one it opens.
int LowestFreeDescriptor(pid_t pid) {
  std::vector<bool> used;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    size_t n = std::stoul(entry.path().filename().string());
    if (used.size() <= n) used.resize(n + 1);
    used[n] = true;
  }
  int free = 0;
  while (static_cast<size_t>(free) < used.size() && used[free]) free++;
  return free;
}

// A soft limit as /proc/PID/limits shows it ("1024", "unlimited").
std::string SoftLimit(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) {
      std::istringstream fields(line.substr(name.size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return "";
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A fault's lifetime: what apply saw that repair needs.
struct Machine {
  Scenario& s;
  std::string saved;
};

struct MachineFault {
  const char* name;
  // Each returns "" or what went wrong.
  std::function<std::string(Machine&)> apply;
  std::function<std::string(Machine&)> repair;
  // What each turn's error holds while the fault lasts, in any letter case
  // ("{ws}" and "{cli}" stand for the workspace root and the CLI); none:
  // turns still succeed.
  std::vector<std::string> error_has;
  // Set when the fault may keep the turn's report from the controller too:
  // the agent logs each failed attempt, which must hold this text, and
  // retries until the machine is whole again.
  std::string report_failure_has;
  // More checks, once the agent has ended.
  std::function<void(Scenario&)> after_stop;
};

void PrintTo(const MachineFault& row, std::ostream* os) { *os << row.name; }

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? "" : Errno("rename " + from);
}

// Changes a mode, keeping the old one to put back.
std::string Chmod(Machine& m, const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Errno("stat " + path);
  m.saved = std::to_string(st.st_mode & 07777);
  return chmod(path.c_str(), mode) == 0 ? "" : Errno("chmod " + path);
}

std::string RestoreMode(Machine& m, const std::string& path) {
  mode_t mode = static_cast<mode_t>(std::stoul(m.saved));
  return chmod(path.c_str(), mode) == 0 ? "" : Errno("chmod " + path);
}

// The log file after a full spell: every line whole, each one standard
// output's, in order, and the ones left out counted once writing worked again.
void CheckLogResumedWhole(Scenario& s) {
  std::string file = s.agent->ReadLog();
  std::vector<std::string> in_file = Lines(file);
  std::vector<std::string> missing;
  size_t at = 0;
  for (const auto& line : Lines(s.agent->ReadStdout())) {
    if (at < in_file.size() && in_file[at] == line) {
      at++;
    } else {
      missing.push_back(line);
    }
  }
  EXPECT_EQ(at, in_file.size()) << "the file's lines are standard output's, in order:\n" << file;
  ASSERT_FALSE(in_file.empty());
  EXPECT_EQ(in_file.back(), Lines(s.agent->ReadStdout()).back()) << "the file took lines again";
  ASSERT_FALSE(missing.empty()) << "the limit left nothing out:\n" << file;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(file, m, std::regex(R"(could not write (\d+) lines? to the log file)")))
      << file;
  EXPECT_EQ(std::stoul(m[1]), missing.size()) << file;
}

const MachineFault kFaults[] = {
    {"LogFileSystemFull",
     [](Machine& m) {
       // Room for part of one more line: from then on the file takes nothing.
       struct stat st;
       std::string log = m.s.agent->dir() + "/logs/agent.log";
       if (stat(log.c_str(), &st) != 0) return Errno("stat " + log);
       return test_support::SetSoftLimit(m.s.agent->pid(), "fsize",
                                         std::to_string(st.st_size + 20));
     },
     [](Machine& m) { return test_support::SetSoftLimit(m.s.agent->pid(), "fsize", "unlimited"); },
     {},
     "",
     CheckLogResumedWhole},
    {"WorkspaceRootRemoved",
     [](Machine& m) { return Rename(m.s.agent->workspace(), m.s.agent->workspace() + ".gone"); },
     [](Machine& m) { return Rename(m.s.agent->workspace() + ".gone", m.s.agent->workspace()); },
     {"{ws}", "No such file or directory"},
     "",
     {}},
    {"WorkspaceRootNotAccessible",
     [](Machine& m) { return Chmod(m, m.s.agent->workspace(), 0); },
     [](Machine& m) { return RestoreMode(m, m.s.agent->workspace()); },
     {"{ws}", "Permission denied"},
     "",
     {}},
    {"WorkspaceRootReplacedByAFile",
     [](Machine& m) {
       std::string ws = m.s.agent->workspace();
       if (auto err = Rename(ws, ws + ".gone"); !err.empty()) return err;
       std::ofstream(ws) << "not a directory\n";
       return std::string();
     },
     [](Machine& m) {
       std::string ws = m.s.agent->workspace();
       if (unlink(ws.c_str()) != 0) return Errno("unlink " + ws);
       return Rename(ws + ".gone", ws);
     },
     {"not a directory"},
     "",
     {}},
    {"CLIRemoved",
     [](Machine& m) { return Rename(m.s.agent->cli(), m.s.agent->cli() + ".gone"); },
     [](Machine& m) { return Rename(m.s.agent->cli() + ".gone", m.s.agent->cli()); },
     {"{cli}", "No such file or directory"},
     "",
     {}},
    {"CLINotExecutable",
     [](Machine& m) { return Chmod(m, m.s.agent->cli(), 0644); },
     [](Machine& m) { return RestoreMode(m, m.s.agent->cli()); },
     {"{cli}", "Permission denied"},
     "",
     {}},
    {"DescriptorsExhausted",
     [](Machine& m) {
       pid_t pid = m.s.agent->pid();
       m.saved = SoftLimit(pid, "Max open files");
       if (m.saved.empty()) return std::string("no open-files limit in /proc/PID/limits");
       // Idle, the agent holds its descriptors steady: from the lowest free
       // one on, it can open none.
       return test_support::SetSoftLimit(pid, "nofile", std::to_string(LowestFreeDescriptor(pid)));
     },
     [](Machine& m) { return test_support::SetSoftLimit(m.s.agent->pid(), "nofile", m.saved); },
     {"Too many open files"},
     "Too many open files",
     {}},
};

class MachineFaultTest : public testing::TestWithParam<MachineFault> {};

// Waits until condition() holds (checked every few milliseconds).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST_P(MachineFaultTest, AgentFailsClearlyAndRecovers) {
  const MachineFault& row = GetParam();
  Scenario s;
  s.StartRegistered();
  pid_t pid = s.agent->pid();
  std::vector<QueuedCommand> turns;
  auto finished = [&](const QueuedCommand& turn) {
    return "finished conversation turn " + turn.assistant_message_id.String();
  };

  // One turn first, so that what a turn leaves open (kept connections) is
  // there before the descriptors are counted.
  turns.push_back(s.Queue("CLAUDE", "echo before"));
  auto result = s.WaitResult(turns.back());
  ASSERT_TRUE(result) << s.agent->ReadStdout();
  ASSERT_EQ((*result)["success"], true) << result->dump();
  ASSERT_TRUE(s.agent->WaitStdout(finished(turns.back()), 15s));
  auto descriptors = Descriptors(pid);

  // What a turn run while the machine is broken must report.
  auto check_broken_turn = [&](const std::string& cli, const Json& result) {
    SCOPED_TRACE(cli + " turn while broken: " + result.dump());
    if (row.error_has.empty()) {
      EXPECT_EQ(result["success"], true);
      EXPECT_THAT(result["content"].get<std::string>(), HasSubstr("echo: during"));
      return;
    }
    EXPECT_EQ(result["success"], false);
    std::string error = Lower(result["errorMessage"]);
    for (std::string want : row.error_has) {
      want = std::regex_replace(want, std::regex(R"(\{ws\})"), s.agent->workspace());
      want = std::regex_replace(want, std::regex(R"(\{cli\})"), s.agent->cli());
      EXPECT_THAT(error, HasSubstr(Lower(want)));
    }
  };

  Machine machine{s, ""};
  ASSERT_EQ(row.apply(machine), "");
  const std::string report_failed = "report conversation result failed: ";
  std::optional<std::pair<std::string, QueuedCommand>> held;  // its report waits for the repair
  for (const char* cli : {"CLAUDE", "CODEX"}) {
    int report_failures = Count(s.agent->ReadStdout(), report_failed);
    turns.push_back(s.Queue(cli, "echo during"));
    const QueuedCommand& turn = turns.back();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return !s.controller->Results(turn.assistant_message_id).empty() ||
                 Count(s.agent->ReadStdout(), report_failed) > report_failures;
        },
        15s))
        << cli << "\n"
        << s.agent->ReadStdout();
    auto results = s.controller->Results(turn.assistant_message_id);
    if (results.empty()) {
      ASSERT_FALSE(row.report_failure_has.empty()) << s.agent->ReadStdout();
      std::string out = s.agent->ReadStdout();
      std::string line = out.substr(out.rfind(report_failed));
      EXPECT_THAT(line.substr(0, line.find('\n')), HasSubstr(row.report_failure_has));
      held = {cli, turn};  // the agent stays busy with it: no more turns now
      break;
    }
    check_broken_turn(cli, results.front());
    ASSERT_TRUE(s.agent->WaitStdout(finished(turn), 15s));
  }
  ASSERT_FALSE(test_support::ProcessEnded(pid)) << s.agent->ReadStderr();
  ASSERT_EQ(row.repair(machine), "");

  if (held) {
    // The next attempt, some seconds on, gets through.
    auto late = s.WaitResult(held->second, 20s);
    ASSERT_TRUE(late) << s.agent->ReadStdout();
    check_broken_turn(held->first, *late);
    ASSERT_TRUE(s.agent->WaitStdout(finished(held->second), 15s));
  }
  turns.push_back(s.Queue("CLAUDE", "echo after"));
  result = s.WaitResult(turns.back());
  ASSERT_TRUE(result) << s.agent->ReadStdout();
  EXPECT_EQ((*result)["success"], true) << "recovered: " << result->dump();
  EXPECT_EQ((*result)["content"], "echo: after\n");
  ASSERT_TRUE(s.agent->WaitStdout(finished(turns.back()), 15s));
  ExpectNoLeak(descriptors, Descriptors(pid));

  EXPECT_EQ(s.Stop(), 0) << s.agent->ReadStderr();
  std::string out = s.agent->ReadStdout();
  for (const auto& turn : turns) {
    EXPECT_THAT(out, HasSubstr(finished(turn))) << "standard output has every line";
  }
  for (const auto& line : Lines(s.agent->ReadLog())) {
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(remote-agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)")))
        << "torn: " << line;
  }
  if (row.after_stop) row.after_stop(s);
}

INSTANTIATE_TEST_SUITE_P(E2E, MachineFaultTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<MachineFault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
