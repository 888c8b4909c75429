// Black-box tests of the agent binary's start-up and shutdown, run as the
// unprivileged user 65534 (the agent refuses root).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "support/process.h"
#include "toolkit/fd.h"

using namespace std::chrono_literals;
using test_support::Process;
using test_support::Scratch;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// How often text occurs in s.
int Count(const std::string& s, const std::string& text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
  return n;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A controller nobody listens on: until the agent runs its lifecycle, start-up
// needs only a syntactically valid address.
std::string ConfigText(const std::string& log_file) {
  return "controller-url: http://127.0.0.1:9\n"
         "registration-token: start-up-token\n"
         "workspace-root: ws\n"
         "log-file: " +
         log_file + "\n";
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { agent_ = scratch_.InstallAgent(); }

  std::unique_ptr<Process> Start(std::vector<std::string> args, bool as_nobody = true) {
    args.insert(args.begin(), agent_);
    Process::Options opts;
    opts.as_nobody = as_nobody;
    opts.cwd = scratch_.dir();
    return std::make_unique<Process>(args, opts);
  }

  // Runs to completion (the cases that must not start).
  int RunToEnd(Process& p) {
    auto status = p.Wait(20s);
    EXPECT_TRUE(status.has_value());
    return status.value_or(-1);
  }

  // Waits until standard output holds text at least n times.
  bool WaitStdoutCount(Process& p, const std::string& text, int n) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(p.Stdout(), text) >= n) return true;
      if (test_support::ProcessEnded(p.pid())) return Count(p.Stdout(), text) >= n;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Scratch scratch_;
  std::string agent_;
};

TEST_F(StartupTest, RootIsRefusedBeforeTheConfigurationIsRead) {
  auto p = Start({"-c", scratch_.Path("does-not-exist.yaml")}, /*as_nobody=*/false);
  EXPECT_EQ(RunToEnd(*p), 1);
  EXPECT_EQ(p->Stdout(), "");
  std::string err = p->Stderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d remote agent must not run as root\n)")))
      << err;
}

TEST_F(StartupTest, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"-x"}, 2, "-x"},   {{"--unknown=1"}, 2, "unknown"},
      {{"-c"}, 2, "-c"},   {{"---c", "x"}, 2, "---c"},
      {{"-h"}, 0, ""},     {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& tc : cases) {
    auto p = Start(tc.args);
    EXPECT_EQ(RunToEnd(*p), tc.status) << tc.args[0];
    std::string err = p->Stderr();
    EXPECT_THAT(err, HasSubstr("-c")) << tc.args[0];
    EXPECT_THAT(err, HasSubstr("remote agent configuration file")) << tc.args[0];
    EXPECT_THAT(err, HasSubstr("remote-agent.yaml")) << tc.args[0];
    EXPECT_THAT(err, HasSubstr(tc.message)) << tc.args[0];
    EXPECT_EQ(p->Stdout(), "");
  }
}

// -version answers before anything else: the configuration (missing here) is
// not read, and root is not refused.
TEST_F(StartupTest, VersionIsOneLineWithoutConfigurationOrUserCheck) {
  const std::vector<std::vector<std::string>> forms = {
      {"-version"}, {"--version"}, {"-c", "does-not-exist.yaml", "-version"}};
  const std::regex line(R"(remote-agent 1\.0\.0 \(linux/[a-z0-9]+, [^\n]+\)\n)");
  for (const auto& args : forms) {
    for (bool as_nobody : {false, true}) {
      auto p = Start(args, as_nobody);
      std::string where = args.back() + (as_nobody ? " as 65534" : " as root");
      EXPECT_EQ(RunToEnd(*p), 0) << where;
      EXPECT_TRUE(std::regex_match(p->Stdout(), line)) << where << ": " << p->Stdout();
      EXPECT_EQ(p->Stderr(), "") << where;
    }
  }
}

TEST_F(StartupTest, BadConfigurationsFailWithoutStarting) {
  scratch_.Write("garbage.yaml", std::string("\x00\x01\xff\xfe\n\t: [", 8));
  scratch_.Write("list.yaml", "- a\n- b\n");
  scratch_.Write("deep.yaml", std::string(200000, '[') + std::string(200000, ']'));
  scratch_.Write("tabs.yaml", "controller-url: http://x\n\tregistration-token: t\n");
  scratch_.Write("unknown.yaml", ConfigText("agent.log") + "hostname: other\n");
  scratch_.Write("secret.yaml", ConfigText("agent.log"), 0600);  // root-owned, unreadable
  std::filesystem::create_directory(scratch_.Path("adir.yaml"));
  mkfifo(scratch_.Path("fifo.yaml").c_str(), 0666);  // no writer: must not block start-up
  scratch_.Write("nested.yaml",
                 ConfigText("agent.log") + "name: " + std::string(1 << 20, '[') + "\n");
  scratch_.Write("crlf-token.yaml",
                 "controller-url: http://127.0.0.1:9\n"
                 "registration-token: \"tok\\r\\nX-Injected: 1\"\n"
                 "log-file: agent.log\n");
  struct Case {
    std::string file, message;
  } cases[] = {
      {"missing.yaml", "missing.yaml"},
      {"garbage.yaml", "yaml"},
      {"list.yaml", "line 1"},
      {"deep.yaml", "yaml"},
      {"tabs.yaml", "line 2"},
      {"unknown.yaml", "line 5"},
      {"secret.yaml", "permission denied"},
      {"adir.yaml", "adir.yaml"},
      {"fifo.yaml", "controller-url"},
      {"/dev/zero", "/dev/zero"},
      {"nested.yaml", "line 5"},
      {"crlf-token.yaml", "registration-token holds a character other than visible ASCII"},
  };
  for (const auto& tc : cases) {
    auto p = Start({"-c", tc.file});
    EXPECT_EQ(RunToEnd(*p), 1) << tc.file;
    std::string err = p->Stderr();
    EXPECT_THAT(Lower(err), HasSubstr(Lower(tc.message))) << tc.file << ": " << err;
    EXPECT_EQ(p->Stdout(), "") << tc.file;
    EXPECT_FALSE(std::filesystem::exists(scratch_.Path("agent.log"))) << tc.file;
    EXPECT_FALSE(std::filesystem::exists(scratch_.Path("remote-agent.log"))) << tc.file;
  }
}

TEST_F(StartupTest, EveryFormOfTheConfigOptionStartsTheAgent) {
  const std::vector<std::vector<std::string>> forms = {
      {"-c", "one.yaml"}, {"--c", "two.yaml"}, {"-c=three.yaml"}, {"--c=four.yaml", "ignored"}};
  for (const auto& args : forms) {
    std::string name =
        args[0].find('=') != std::string::npos ? args[0].substr(args[0].find('=') + 1) : args[1];
    scratch_.Write(name, ConfigText("logs/" + name + ".log"));
    auto p = Start(args);
    ASSERT_TRUE(p->WaitSignalsCaptured(20s)) << name << p->Stderr();
    // Signals are blocked before the log opens; the first line means it is open.
    ASSERT_TRUE(p->WaitStdout("starting with config=", 20s)) << name << p->Stderr();
    EXPECT_TRUE(std::filesystem::exists(scratch_.Path("logs/" + name + ".log"))) << name;
    p->Signal(SIGTERM);
    EXPECT_EQ(RunToEnd(*p), 0) << name << p->Stderr();
  }
}

TEST_F(StartupTest, LogFileAndDirectoriesAreCreatedPrivate) {
  scratch_.Write("agent.yaml", ConfigText("a/b/c/agent.log"));
  auto p = Start({"-c", "agent.yaml"});
  ASSERT_TRUE(p->WaitSignalsCaptured(20s)) << p->Stderr();
  ASSERT_TRUE(p->WaitStdout("starting with config=", 20s)) << p->Stderr();
  struct stat st;
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    ASSERT_EQ(stat(scratch_.Path(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
    EXPECT_EQ(st.st_uid, test_support::kNobody);
  }
  ASSERT_EQ(stat(scratch_.Path("a/b/c/agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  p->Signal(SIGINT);
  EXPECT_EQ(RunToEnd(*p), 0);
}

TEST_F(StartupTest, LogFileThatCannotBeOpenedFailsStartUp) {
  std::filesystem::create_directory(scratch_.Path("locked"));
  chmod(scratch_.Path("locked").c_str(), 0755);  // root-owned: 65534 cannot write there
  scratch_.Write("agent.yaml", ConfigText("locked/sub/agent.log"));
  auto p = Start({"-c", "agent.yaml"});
  EXPECT_EQ(RunToEnd(*p), 1);
  EXPECT_THAT(p->Stderr(), HasSubstr("locked/sub"));
  EXPECT_EQ(p->Stdout(), "");
}

// Only a regular file or /dev/null can be the log. Anything else at the path,
// also through a link, stops the start at once with status 1 (a FIFO nobody
// reads must not hold it up), before anything is logged.
TEST_F(StartupTest, ALogPathThatIsNotARegularFileFailsStartUp) {
  ASSERT_EQ(mkfifo(scratch_.Path("fifo.log").c_str(), 0600), 0);
  scratch_.GiveToNobody("fifo.log");  // planted by the agent's own user
  std::filesystem::create_symlink(scratch_.Path("fifo.log"), scratch_.Path("link.log"));
  struct Case {
    std::string log_file, kind;
  } cases[] = {{"fifo.log", "a FIFO"}, {"link.log", "a FIFO"}, {"/dev/zero", "a character device"}};
  for (const Case& tc : cases) {
    scratch_.Write("agent.yaml", ConfigText(tc.log_file));
    auto p = Start({"-c", "agent.yaml"});
    EXPECT_EQ(RunToEnd(*p), 1) << tc.log_file;
    std::string path = tc.log_file[0] == '/' ? tc.log_file : scratch_.Path(tc.log_file);
    EXPECT_THAT(p->Stderr(), HasSubstr("log file " + path + " is " + tc.kind +
                                       ": the log file must be a regular file or /dev/null\n"));
    EXPECT_EQ(p->Stdout(), "") << tc.log_file;
  }
}

// With /dev/null as the log file the lines go to standard output alone, and
// any number of agents may use it.
TEST_F(StartupTest, DevNullAsTheLogFileIsSharedByAgents) {
  scratch_.Write("agent.yaml", ConfigText("/dev/null"));
  auto first = Start({"-c", "agent.yaml"});
  auto second = Start({"-c", "agent.yaml"});
  for (Process* p : {first.get(), second.get()}) {
    ASSERT_TRUE(p->WaitStdout("starting with config=", 20s)) << p->Stderr();
    p->Signal(SIGHUP);
    ASSERT_TRUE(p->WaitStdout("reopened log file /dev/null\n", 20s)) << p->Stdout();
    p->Signal(SIGTERM);
    EXPECT_EQ(RunToEnd(*p), 0);
  }
}

// Every line the agent writes goes identically to standard output and to the
// file, with the UTC stamp; a restart appends and keeps what was there.
TEST_F(StartupTest, RestartAppendsAndLinesMatchStandardOutput) {
  const std::string earlier = "remote-agent 2020/01/01 00:00:00 earlier line\n";
  scratch_.Write("agent.log", earlier, 0600);
  scratch_.GiveToNobody("agent.log");
  scratch_.Write("agent.yaml", ConfigText("agent.log"));
  std::string printed;
  for (int run = 0; run < 2; run++) {
    auto p = Start({"-c", "agent.yaml"});
    ASSERT_TRUE(p->WaitSignalsCaptured(20s)) << p->Stderr();
    p->Signal(SIGTERM);
    EXPECT_EQ(RunToEnd(*p), 0);
    printed += p->Stdout();
  }
  std::string file = scratch_.Read("agent.log");
  EXPECT_EQ(file, earlier + printed);
  std::regex line(R"(remote-agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  std::istringstream in(printed);
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(StartupTest, LaterSignalsAreAbsorbed) {
  scratch_.Write("agent.yaml", ConfigText("agent.log"));
  auto p = Start({"-c", "agent.yaml"});
  ASSERT_TRUE(p->WaitSignalsCaptured(20s)) << p->Stderr();
  p->Signal(SIGINT);
  p->Signal(SIGTERM);
  p->Signal(SIGINT);
  EXPECT_EQ(RunToEnd(*p), 0);
}

}  // namespace

// One agent per log file: a second agent whose log is the same file (by the
// same path or another one) stops at start-up, before anything is logged or
// registered, naming the file and the agent that holds it; the first goes on.
TEST_F(StartupTest, SecondAgentOnTheSameLogFileIsRefused) {
  scratch_.Write("first.yaml", ConfigText("logs/agent.log"));
  auto first = Start({"-c", "first.yaml"});
  ASSERT_TRUE(first->WaitSignalsCaptured(20s)) << first->Stderr();
  ASSERT_TRUE(first->WaitStdout("starting with config=", 20s)) << first->Stderr();
  std::filesystem::create_symlink(scratch_.Path("logs/agent.log"), scratch_.Path("link.log"));
  struct Case {
    std::string log_file;
  } cases[] = {{"logs/agent.log"}, {"link.log"}};
  for (const auto& tc : cases) {
    scratch_.Write("second.yaml", ConfigText(tc.log_file));
    auto second = Start({"-c", "second.yaml"});
    EXPECT_EQ(RunToEnd(*second), 1) << tc.log_file;
    std::string err = second->Stderr();
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log file .* is locked by another )"
                        R"(process \(pid \d+\): only one agent may write to a log file\n)")))
        << err;
    EXPECT_THAT(err, HasSubstr("log file " + scratch_.Path(tc.log_file) + " is locked"));
    EXPECT_THAT(err, HasSubstr("(pid " + std::to_string(first->pid()) + ")"));
    EXPECT_EQ(second->Stdout(), "") << tc.log_file;
  }
  first->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*first), 0);
  EXPECT_EQ(scratch_.Read("logs/agent.log"), first->Stdout()) << "only the first agent's lines";
}

// SIGHUP, as logrotate sends it after moving the file away, reopens the log
// file at its path; a reopen that fails keeps the open file, and the next
// SIGHUP tries again. The agent never ends on SIGHUP.
TEST_F(StartupTest, HangupReopensTheLogFile) {
  namespace fs = std::filesystem;
  scratch_.Write("agent.yaml", ConfigText("logs/agent.log"));
  auto p = Start({"-c", "agent.yaml"});
  ASSERT_TRUE(p->WaitSignalsCaptured(20s)) << p->Stderr();
  ASSERT_TRUE(p->WaitStdout("starting with config=", 20s)) << p->Stderr();
  const std::string path = scratch_.Path("logs/agent.log");
  const std::string reopened = "reopened log file " + path + "\n";
  const std::string failed = "could not reopen log file: ";
  toolkit::UniqueFd held;  // a lock on the file at the path, held by this test
  struct Step {
    std::string name;
    std::function<void()> prepare;
    std::string expect;      // the line's message
    std::string written_to;  // the file that must end up with that line
  } steps[] = {
      {"file moved away", [&] { fs::rename(path, path + ".1"); }, reopened, "logs/agent.log"},
      {"directory moved away", [&] { fs::rename(scratch_.Path("logs"), scratch_.Path("old")); },
       reopened, "logs/agent.log"},
      {"path is a directory",
       [&] {
         fs::rename(path, path + ".2");
         fs::create_directory(path);
       },
       failed + "open " + path + ": Is a directory; writing on to the file open before\n",
       "logs/agent.log.2"},
      {"path is a FIFO",
       [&] {
         fs::remove(path);
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         scratch_.GiveToNobody("logs/agent.log");
       },
       failed + "log file " + path +
           " is a FIFO: the log file must be a regular file or /dev/null; writing on to the "
           "file open before\n",
       "logs/agent.log.2"},
      {"file locked by another process",
       [&] {
         fs::remove(path);
         scratch_.Write("logs/agent.log", "", 0600);
         scratch_.GiveToNobody("logs/agent.log");
         held.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
       },
       failed + "log file " + path + " is locked by another process (pid " +
           std::to_string(getpid()) +
           "): only one agent may write to a log file; writing on to the file open before\n",
       "logs/agent.log.2"},
      {"lock released", [&] { held.reset(); }, reopened, "logs/agent.log"},
  };
  int hangups = 0;
  for (auto& step : steps) {
    step.prepare();
    std::string before = p->Stdout();
    p->Signal(SIGHUP);
    hangups++;
    ASSERT_TRUE(WaitStdoutCount(*p, step.expect, Count(before, step.expect) + 1))
        << step.name << p->Stdout() << p->Stderr();
    EXPECT_THAT(scratch_.Read(step.written_to), HasSubstr(step.expect)) << step.name;
  }
  EXPECT_EQ(hangups, 6);

  // Each file has its stretch of lines and nothing else; the first began at
  // start-up, and the files created by a reopen are private.
  EXPECT_THAT(scratch_.Read("old/agent.log.1"), HasSubstr("starting with config="));
  EXPECT_THAT(scratch_.Read("old/agent.log.1"), Not(HasSubstr("reopened")));
  struct stat st;
  ASSERT_EQ(stat(scratch_.Path("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(scratch_.Path("logs/agent.log.2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, test_support::kNobody);
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0);
  EXPECT_EQ(scratch_.Read("old/agent.log.1") + scratch_.Read("old/agent.log") +
                scratch_.Read("logs/agent.log.2") + scratch_.Read("logs/agent.log"),
            p->Stdout())
      << "every line in exactly one file, in order";
}

// A file size limit reached while the agent runs (as a full disk would)
// neither kills the agent (SIGXFSZ) nor leaves a torn line: what could not be
// written whole is left out, and counted once writing works again.
TEST_F(StartupTest, LinesTheFileCannotTakeAreLeftOutWholeAndCounted) {
  scratch_.Write("agent.yaml", ConfigText("agent.log"));
  auto p = Start({"-c", "agent.yaml"});
  ASSERT_TRUE(p->WaitSignalsCaptured(20s)) << p->Stderr();
  ASSERT_TRUE(p->WaitStdout("starting with config=", 20s)) << p->Stderr();
  struct stat st;
  ASSERT_EQ(stat(scratch_.Path("agent.log").c_str(), &st), 0);
  // Room for part of one more line.
  auto set_limit = [&](const std::string& soft) {
    return test_support::SetSoftLimit(p->pid(), "fsize", soft);
  };
  ASSERT_EQ(set_limit(std::to_string(st.st_size + 20)), "");
  // Each SIGHUP logs a line ("reopened log file": the file was not moved).
  const std::string reopened = "reopened log file " + scratch_.Path("agent.log") + "\n";
  for (int i = 1; i <= 3; i++) {
    p->Signal(SIGHUP);
    ASSERT_TRUE(WaitStdoutCount(*p, reopened, i)) << p->Stdout() << p->Stderr();
  }
  ASSERT_EQ(set_limit("unlimited"), "");
  p->Signal(SIGHUP);
  ASSERT_TRUE(WaitStdoutCount(*p, reopened, 4)) << p->Stdout() << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*p), 0) << p->Stderr();

  std::string file = scratch_.Read("agent.log");
  std::regex line(R"(remote-agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  std::vector<std::string> in_file = SplitLines(file);
  for (const auto& l : in_file) EXPECT_TRUE(std::regex_match(l, line)) << "torn: " << l;
  // Standard output has every line; the file misses exactly the counted ones.
  std::vector<std::string> missing;
  size_t at = 0;
  for (const auto& l : SplitLines(p->Stdout())) {
    if (at < in_file.size() && in_file[at] == l) {
      at++;
    } else {
      missing.push_back(l);
    }
  }
  EXPECT_EQ(at, in_file.size()) << "the file's lines are standard output's, in order";
  ASSERT_GE(missing.size(), 3u) << file;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(file, m, std::regex(R"(could not write (\d+) lines to the log file)")))
      << file;
  EXPECT_EQ(std::stoul(m[1]), missing.size()) << file;
}
