// Black-box tests of the agent binary's start-up and shutdown, run as the
// unprivileged user 65534 (the agent refuses root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "support/agent_process.h"

using namespace std::chrono_literals;
using test_support::Process;
using test_support::Scratch;
using ::testing::HasSubstr;

namespace {

// Lowercases byte by byte. The unsigned char cast keeps bytes above 127 from reaching tolower as
// negative values. The error-message checks use it so that letter case does not matter.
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
  // Each test gets its own scratch directory and its own copy of the agent inside it, so uid 65534
  // can run the binary and create files there.
  void SetUp() override { agent_ = scratch_.InstallAgent(); }

  // Puts the agent's path first as argv[0] and runs the child in the scratch directory, so
  // relative config and log paths resolve there. With as_nobody false there is no setpriv, and the
  // child runs as the test runner's own user.
  std::unique_ptr<Process> Start(std::vector<std::string> args, bool as_nobody = true) {
    args.insert(args.begin(), agent_);
    Process::Options opts;
    opts.as_nobody = as_nobody;
    opts.cwd = scratch_.dir();
    return std::make_unique<Process>(args, opts);
  }

  // Runs to completion (the cases that must not start).
  int RunToEnd(Process& p) {
    // A time-out fails the expectation and returns -1. No expected status equals -1, so a hung
    // agent fails the test instead of passing it.
    auto status = p.Wait(20s);
    EXPECT_TRUE(status.has_value());
    return status.value_or(-1);
  }

  Scratch scratch_;
  std::string agent_;
};

TEST_F(StartupTest, RootIsRefusedBeforeTheConfigurationIsRead) {
  auto p = Start({"-c", scratch_.Path("does-not-exist.yaml")}, /*as_nobody=*/false);
  EXPECT_EQ(RunToEnd(*p), 1);
  EXPECT_EQ(p->Stdout(), "");
  std::string err = p->Stderr();
  // regex_match needs the whole of stderr to be this one stamped line. Any complaint about the
  // missing configuration would fail the match, which shows the user check comes first.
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
  // Every case, help included, must print the usage text on stderr: the -c option, its description
  // and the default file name. An error case must also name the bad argument. Help cases use "",
  // which HasSubstr always matches.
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
  // All of stdout must be this single line: name, version, linux/architecture, then any text up to
  // one newline.
  const std::regex line(R"(remote-agent 1\.0\.0 \(linux/[a-z0-9]+, [^\n]+\)\n)");
  for (const auto& args : forms) {
    for (bool as_nobody : {false, true}) {
      auto p = Start(args, as_nobody);
      // Labels a failure with the last argument and the user, for example "-version as root".
      std::string where = args.back() + (as_nobody ? " as 65534" : " as root");
      EXPECT_EQ(RunToEnd(*p), 0) << where;
      EXPECT_TRUE(std::regex_match(p->Stdout(), line)) << where << ": " << p->Stdout();
      EXPECT_EQ(p->Stderr(), "") << where;
    }
  }
}

TEST_F(StartupTest, BadConfigurationsFailWithoutStarting) {
  // The explicit length of 8 keeps the leading NUL byte and the bytes after it. Without the
  // length, the string would stop at that NUL.
  scratch_.Write("garbage.yaml", std::string("\x00\x01\xff\xfe\n\t: [", 8));
  scratch_.Write("list.yaml", "- a\n- b\n");
  scratch_.Write("deep.yaml", std::string(200000, '[') + std::string(200000, ']'));
  scratch_.Write("tabs.yaml", "controller-url: http://x\n\tregistration-token: t\n");
  scratch_.Write("unknown.yaml", ConfigText("agent.log") + "hostname: other\n");
  // Mode 0600 on a file owned by the test's user, so the agent running as 65534 cannot read it.
  scratch_.Write("secret.yaml", ConfigText("agent.log"), 0600);  // root-owned, unreadable
  std::filesystem::create_directory(scratch_.Path("adir.yaml"));
  mkfifo(scratch_.Path("fifo.yaml").c_str(), 0666);  // no writer: must not block start-up
  scratch_.Write("nested.yaml",
                 ConfigText("agent.log") + "name: " + std::string(1 << 20, '[') + "\n");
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
  };
  for (const auto& tc : cases) {
    auto p = Start({"-c", tc.file});
    EXPECT_EQ(RunToEnd(*p), 1) << tc.file;
    std::string err = p->Stderr();
    EXPECT_THAT(Lower(err), HasSubstr(Lower(tc.message))) << tc.file << ": " << err;
    EXPECT_EQ(p->Stdout(), "") << tc.file;
    // A configuration that fails must not leave a log file, neither at the configured name nor at
    // remote-agent.log.
    EXPECT_FALSE(std::filesystem::exists(scratch_.Path("agent.log"))) << tc.file;
    EXPECT_FALSE(std::filesystem::exists(scratch_.Path("remote-agent.log"))) << tc.file;
  }
}

TEST_F(StartupTest, EveryFormOfTheConfigOptionStartsTheAgent) {
  const std::vector<std::vector<std::string>> forms = {
      {"-c", "one.yaml"}, {"--c", "two.yaml"}, {"-c=three.yaml"}, {"--c=four.yaml", "ignored"}};
  for (const auto& args : forms) {
    // Takes the file name after '=' when there is one, otherwise from the next argument. For
    // example, "-c=three.yaml" gives "three.yaml", and {"--c=four.yaml", "ignored"} gives
    // "four.yaml".
    std::string name =
        args[0].find('=') != std::string::npos ? args[0].substr(args[0].find('=') + 1) : args[1];
    scratch_.Write(name, ConfigText("logs/" + name + ".log"));
    auto p = Start(args);
    // Waits until SIGINT and SIGTERM are blocked. Only then does the SIGTERM below act as a
    // shutdown request with status 0, rather than a kill reported as 128+15.
    ASSERT_TRUE(p->WaitSignalsCaptured(20s)) << name << p->Stderr();
    EXPECT_TRUE(std::filesystem::exists(scratch_.Path("logs/" + name + ".log"))) << name;
    p->Signal(SIGTERM);
    EXPECT_EQ(RunToEnd(*p), 0) << name << p->Stderr();
  }
}

TEST_F(StartupTest, LogFileAndDirectoriesAreCreatedPrivate) {
  scratch_.Write("agent.yaml", ConfigText("a/b/c/agent.log"));
  auto p = Start({"-c", "agent.yaml"});
  ASSERT_TRUE(p->WaitSignalsCaptured(20s)) << p->Stderr();
  struct stat st;
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    ASSERT_EQ(stat(scratch_.Path(dir).c_str(), &st), 0) << dir;
    // Each directory level created for the log must be 0750 and owned by 65534. The 07777 mask
    // drops the file-type bits from st_mode.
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
  // Created by the test's user with mode 0755, so 65534 cannot create "sub" inside it. The error
  // must name that path.
  chmod(scratch_.Path("locked").c_str(), 0755);  // root-owned: 65534 cannot write there
  scratch_.Write("agent.yaml", ConfigText("locked/sub/agent.log"));
  auto p = Start({"-c", "agent.yaml"});
  EXPECT_EQ(RunToEnd(*p), 1);
  EXPECT_THAT(p->Stderr(), HasSubstr("locked/sub"));
  EXPECT_EQ(p->Stdout(), "");
}

// Every line the agent writes goes identically to standard output and to the
// file, with the UTC stamp; a restart appends and keeps what was there.
TEST_F(StartupTest, RestartAppendsAndLinesMatchStandardOutput) {
  const std::string earlier = "remote-agent 2020/01/01 00:00:00 earlier line\n";
  scratch_.Write("agent.log", earlier, 0600);
  // Hands the 0600 file to 65534 so the agent can append to it.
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
  // The file must hold the earlier line followed by exactly what both runs printed, in order. This
  // shows a restart appends and that file and stdout carry the same lines.
  EXPECT_EQ(file, earlier + printed);
  std::regex line(R"(remote-agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  std::istringstream in(printed);
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(StartupTest, LaterSignalsAreAbsorbed) {
  scratch_.Write("agent.yaml", ConfigText("agent.log"));
  auto p = Start({"-c", "agent.yaml"});
  ASSERT_TRUE(p->WaitSignalsCaptured(20s)) << p->Stderr();
  // The signals after the first must not kill the agent. A death by signal would be reported as
  // 130 or 143 rather than 0.
  p->Signal(SIGINT);
  p->Signal(SIGTERM);
  p->Signal(SIGINT);
  EXPECT_EQ(RunToEnd(*p), 0);
}

}  // namespace
