#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "support/fake_cli.h"
#include "support/swap_race.h"
#include "toolkit/subprocess.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using test_support::ProcessEndsWithin;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::ReadFile;
using testutil::ReadPid;

class ExecuteTurnTest : public ::testing::Test, public testutil::TurnFixture {};

TEST_F(ExecuteTurnTest, OutcomeTable) {
  struct Case {
    std::string name, script;
    bool success;
    std::string content, error, streamed;
  } cases[] = {
      {"plain answer", "echo hello", true, "hello\n", "", "hello\n"},
      {"exit 2, no stderr", "printf partial; exit 2", false, "partial", "exit status 2", "partial"},
      {"stderr is the error", "echo out; echo '  boom  ' >&2; exit 1", false, "out\n", "boom", ""},
      {"stderr on success", "echo warn >&2", true, "", "", "warn\n"},
      {"segfault", "kill -SEGV $$", false, "", "signal: segmentation fault", ""},
      {"terminated", "kill -TERM $$", false, "", "signal: terminated", ""},
      {"aborted", "kill -ABRT $$", false, "", "signal: aborted", ""},
      {"prompt echoed without added newline", "cat", true, "line one\nline two", "",
       "line one\nline two"},
  };
  for (const auto& c : cases) {
    testutil::TurnFixture f;
    TurnResult r = f.RunTurn(f.WithClaude(c.script), "line one\nline two");
    EXPECT_EQ(r.success, c.success) << c.name;
    EXPECT_EQ(r.content, c.content) << c.name;
    EXPECT_EQ(r.error_message, c.error) << c.name;
    if (!c.streamed.empty()) {
      EXPECT_EQ(f.recorder_.Text(), c.streamed) << c.name;
    }
  }
}

TEST_F(ExecuteTurnTest, ChildSeesArgumentsDirectoryAndEnvironment) {
  ::setenv("RA_TEST_MARKER", "inherited", 1);
  TurnResult r = RunTurn(WithClaude("printf '%s\\n' \"$0\" \"$@\"; pwd; echo \"$RA_TEST_MARKER\""));
  ::unsetenv("RA_TEST_MARKER");
  ASSERT_TRUE(r.success) << r.error_message;
  EXPECT_EQ(r.content, config_.claude_command + "\n-p\n--permission-mode\nacceptEdits\n" +
                           project_ + "\ninherited\n");
}

TEST_F(ExecuteTurnTest, PromptFeedingNeverBlocksTheTurn) {
  const std::string big(2 << 20, 'p');
  // Never reads its input.
  EXPECT_TRUE(RunTurn(WithClaude("echo done"), big).success);
  // Closes its input early.
  TurnResult closed = RunTurn(WithClaude("exec 0<&-; sleep 0.1; echo closed"), big);
  EXPECT_TRUE(closed.success) << closed.error_message;
  EXPECT_EQ(closed.content, "closed\n");
  // Reads it all while printing it back: feeding and draining overlap.
  const std::string medium(600 * 1024, 'm');
  TurnResult echoed = RunTurn(WithClaude("cat"), medium);
  EXPECT_TRUE(echoed.success);
  EXPECT_EQ(echoed.content, medium);
}

TEST_F(ExecuteTurnTest, OutputLimits) {
  // Standard output: the first 1 MiB kept and streamed, in order; the CLI runs to its end.
  TurnResult r = RunTurn(
      WithClaude("i=0; while [ $i -lt 1500 ]; do printf '%07d%0993d\\n' $i 0; i=$((i+1)); done; "
                 "touch \"$0.finished\""));
  ASSERT_TRUE(r.success);
  ASSERT_EQ(r.content.size(), 1u << 20);
  EXPECT_EQ(r.content.substr(0, 8), "00000000");
  EXPECT_EQ(r.content.substr(1001 * 1000, 7), "0001000");
  EXPECT_EQ(recorder_.Text(), r.content);
  EXPECT_EQ(ReadFile(config_.claude_command + ".finished"), "");
  EXPECT_EQ(::access((config_.claude_command + ".finished").c_str(), F_OK), 0);

  // Standard error: the first 64 KiB streamed and, trimmed, the error.
  testutil::TurnFixture f;
  TurnResult e = f.RunTurn(f.WithClaude("head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1"));
  EXPECT_FALSE(e.success);
  EXPECT_EQ(e.error_message, std::string(65536, 'e'));
  EXPECT_EQ(f.recorder_.Text(), std::string(65536, 'e'));
}

TEST_F(ExecuteTurnTest, CodexTurnUsesTheEventStream) {
  tmp_.Write("events.jsonl",
             ReadFile(std::string(TEST_FIXTURES_DIR) + "/codex/codex_mock_cmd.jsonl"));
  TurnResult r = RunTurn(
      WithCodex("cat >/dev/null; cat " + tmp_.Path("events.jsonl") + "; echo 'WARNING: noise' >&2"),
      "say hello", "codex");
  ASSERT_TRUE(r.success) << r.error_message;
  EXPECT_EQ(r.content, "I ran `echo hello` and it printed hello.");
  std::string streamed = recorder_.Text();
  EXPECT_THAT(streamed, HasSubstr("$ /bin/bash -lc 'echo hello'\nhello\n"));
  EXPECT_THAT(streamed, HasSubstr("WARNING: noise\n"));

  testutil::TurnFixture f;
  TurnResult failed = f.RunTurn(f.WithCodex("cat " + std::string(TEST_FIXTURES_DIR) +
                                            "/codex/not_logged_in.stderr >&2; exit 1"),
                                "x", "CODEX");
  EXPECT_FALSE(failed.success);
  EXPECT_THAT(failed.error_message, StartsWith("WARNING: proceeding"));
  EXPECT_THAT(failed.error_message, ::testing::EndsWith("or set CODEX_API_KEY."));
  EXPECT_EQ(failed.content, "");
}

// Claude's stream-json output is read as events only when the configured
// arguments ask for it; otherwise standard output is the answer as it is.
TEST_F(ExecuteTurnTest, ClaudeStreamJSONTurnsReadTheEventStream) {
  const std::string fixtures = std::string(TEST_FIXTURES_DIR) + "/claude/";
  const std::vector<std::string> kStreamJson = {"-p", "--output-format", "stream-json",
                                                "--verbose"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string script;
    bool success;
    std::string content, error, streamed_start;
  } cases[] = {
      {"refused tool call", kStreamJson,
       "cat >/dev/null; cat " + fixtures + "claude_mock_bashask_stream_json_acceptEdits.jsonl",
       true, "The tool call did not succeed.", "",
       "I'll run the command.\n$ python3 -c 'print(\"conformance-cmd-output\")'\n"},
      {"API failure after the retries",
       {"-p", "--output-format=stream-json", "--verbose"},
       "cat " + fixtures + "claude_mock_long_401_stream_json.jsonl; exit 1",
       false,
       "Invalid API key \xC2\xB7 Fix external API key",
       "Invalid API key \xC2\xB7 Fix external API key",
       "Claude: API request failed (401 authentication_failed); retry 1/10 in 0.6 s\n"},
      {"stream cut short", kStreamJson,
       "head -n 3 " + fixtures + "claude_mock_500_stream_json_acceptEdits.jsonl", false, "",
       "claude stream ended without a result", "Claude: API request failed (500 server_error)"},
      {"standard error comes first", kStreamJson,
       "echo 'Error: --output-format=stream-json requires --verbose' >&2; exit 1", false, "",
       "Error: --output-format=stream-json requires --verbose", "Error: --output-format"},
      // A launcher that fails before the CLI starts says why on standard output.
      {"plain text from a launcher", kStreamJson,
       "cat >/dev/null; echo '  /usr/bin/env: node: No such file or directory  '; exit 127", false,
       "", "/usr/bin/env: node: No such file or directory",
       "/usr/bin/env: node: No such file or directory\n"},
      {"not opted in",
       {"-p", "--output-format", "json"},
       "cat " + fixtures + "claude_mock_hello_stream_json.jsonl",
       true,
       ReadFile(fixtures + "claude_mock_hello_stream_json.jsonl"),
       "",
       "{\"type\":\"system\""},
  };
  for (const auto& c : cases) {
    testutil::TurnFixture f;
    f.config_.claude_args = c.args;
    TurnResult r = f.RunTurn(f.WithClaude(c.script), "say hello");
    EXPECT_EQ(r.success, c.success) << c.name;
    EXPECT_EQ(r.content, c.content) << c.name;
    EXPECT_EQ(r.error_message, c.error) << c.name;
    EXPECT_THAT(f.recorder_.Text(), StartsWith(c.streamed_start)) << c.name;
  }
}

TEST_F(ExecuteTurnTest, StartFailures) {
  // A bare name that is not on PATH is never taken from the project
  // directory, even when PATH lists "." and a project planted the file.
  tmp_.Write("root/proj/planted-cli", "#!/bin/sh\ntouch planted-ran\n", 0755);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (".::" + saved).c_str(), 1);
  config_.claude_command = "planted-cli";
  TurnResult planted = RunTurn(MakeExecutor());
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(planted.success);
  EXPECT_EQ(planted.error_message, "exec: \"planted-cli\": executable file not found in $PATH");
  EXPECT_NE(::access(tmp_.Path("root/proj/planted-ran").c_str(), F_OK), 0);

  // A relative command with "/" names a file below the project directory.
  config_.claude_command = "./planted-cli";
  TurnResult relative = RunTurn(MakeExecutor());
  EXPECT_TRUE(relative.success) << relative.error_message;
  EXPECT_EQ(::access(tmp_.Path("root/proj/planted-ran").c_str(), F_OK), 0);

  config_.claude_command = tmp_.Path("bin/missing");
  EXPECT_EQ(RunTurn(MakeExecutor()).error_message,
            "start " + tmp_.Path("bin/missing") + ": No such file or directory");
  config_.claude_command = tmp_.Write("bin/not-executable", "#!/bin/sh\n", 0644);
  EXPECT_EQ(RunTurn(MakeExecutor()).error_message,
            "start " + tmp_.Path("bin/not-executable") + ": Permission denied");

  // A directory that cannot be entered is named, not the program, which
  // exists. It is judged by its descriptor: removed, or not a directory.
  struct Case {
    std::string name, path, error;
    bool remove;
  } cases[] = {
      {"removed", tmp_.Make("gone"), "No such file or directory", true},
      {"a file", tmp_.Path("bin/not-executable"), "Not a directory", false},
  };
  for (const auto& c : cases) {
    toolkit::UniqueFd dir(::open(c.path.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(dir.valid()) << c.name;
    if (c.remove) {
      ASSERT_EQ(::rmdir(c.path.c_str()), 0);
    }
    auto child = toolkit::Subprocess::Spawn({.program = "/bin/true",
                                             .argv = {"/bin/true"},
                                             .directory_fd = dir.get(),
                                             .directory_name = c.path});
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().message(), "chdir " + c.path + ": " + c.error) << c.name;
  }
}

TEST_F(ExecuteTurnTest, FailuresBeforeAnyProcess) {
  agent::Executor executor = WithClaude("touch \"$0.ran\"");
  auto cancelled = toolkit::Context::WithCancel(toolkit::Context::Background());
  cancelled->Cancel();
  EXPECT_EQ(RunTurn(executor, "", "CLAUDE", cancelled).error_message, "context canceled");
  auto expired = toolkit::Context::WithTimeout(toolkit::Context::Background(), 0s);
  EXPECT_EQ(RunTurn(executor, "", "CLAUDE", expired).error_message, "context deadline exceeded");
  EXPECT_NE(::access((config_.claude_command + ".ran").c_str(), F_OK), 0);

  auto ctx = toolkit::Context::WithCancel(toolkit::Context::Background());
  TurnResult bad_type = Execute(executor, ctx, "gemini", ".tovrel/conversations/9", nullptr);
  EXPECT_EQ(bad_type.error_message, "unsupported CLI type: gemini");
  EXPECT_EQ(::access((root_ + "/.tovrel/conversations/9").c_str(), F_OK), 0);
  TurnResult escape = Execute(executor, ctx, "CLAUDE", "../x", nullptr);
  EXPECT_EQ(escape.error_message, "project directory escapes workspace-root");
  EXPECT_FALSE(escape.success);
}

// A process that can write in the workspace keeps exchanging the project
// directory with a link to a directory outside the root while turns run:
// each turn either starts its CLI in the project directory or is refused,
// and neither a CLI nor a write probe ever touches the outside directory.
// However the exchanges fall, no outcome may reach outside, so the test
// cannot fail by timing; on a fast machine it may merely miss the window.
TEST_F(ExecuteTurnTest, ProjectSwappedForALinkNeverStartsTheCLIOutside) {
  const std::string outside = tmp_.Make("outside");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/decoy").c_str()), 0);
  agent::Executor executor = WithClaude(": > \"ran-$$\"");
  TurnResult calm = RunTurn(executor);
  ASSERT_TRUE(calm.success) << calm.error_message;

  testutil::CreationWatch watch(outside);
  int started = 0, refused = 0;
  {
    testutil::ExchangeLoop swap(root_, "proj", "decoy");
    for (int turn = 0; turn < 300; turn++) {
      TurnResult r = RunTurn(executor);
      if (r.success) {
        started++;
      } else {
        refused++;
        EXPECT_EQ(r.error_message, "project directory escapes workspace-root") << "turn " << turn;
      }
    }
  }
  EXPECT_THAT(watch.Names(), IsEmpty()) << started << " turns started, " << refused << " refused";
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(ExecuteTurnTest, NoDescriptorLeaksIntoTheChild) {
  // As libcurl's sockets are: open without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  TurnResult r = RunTurn(WithClaude("exec ls /proc/self/fd"));
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.content, "0\n1\n2\n3\n");  // 3 is ls's own listing
}

TEST_F(ExecuteTurnTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // Ignored and blocked in the agent: SIGXFSZ (the log handles a full file
  // itself) and SIGHUP (taken by the signal thread).
  struct sigaction ignore {
  }, old_int{}, old_xfsz{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGXFSZ, &ignore, &old_xfsz);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  TurnResult interrupted = RunTurn(WithClaude("kill -INT $$; echo survived"));
  TurnResult mask = RunTurn(WithClaude("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGXFSZ, &old_xfsz, nullptr);
  EXPECT_EQ(interrupted.error_message, "signal: interrupt");
  EXPECT_EQ(mask.content, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ExecuteTurnTest, CancelKillsTheWholeGroupOfTheLauncher) {
  // Like the npm launcher: the real CLI is the launcher's child.
  agent::Executor executor =
      WithClaude("sh -c 'echo $$ > \"$0.child\"; echo started; exec sleep 300' \"$0\" & wait");
  auto ctx = toolkit::Context::WithCancel(toolkit::Context::Background());
  TurnResult r = Execute(executor, ctx, "CLAUDE", "proj", [&](std::string_view data) {
    if (data.find("started") != data.npos) ctx->Cancel();
  });
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_message, "signal: killed");
  EXPECT_EQ(r.content, "started\n");
  pid_t grandchild = ReadPid(config_.claude_command + ".child");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ProcessEndsWithin(grandchild, 5s));
}

TEST_F(ExecuteTurnTest, CancelWorksWhileTheEmitterBlocks) {
  agent::Executor executor = WithClaude("echo $$ > \"$0.pid\"; while :; do echo line; done");
  auto ctx = toolkit::Context::WithCancel(toolkit::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::thread turn;
  TurnResult r;
  turn = std::thread([&] {
    r = Execute(executor, ctx, "CLAUDE", "proj", [&](std::string_view) {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  ctx->Cancel();  // the emitter is still blocked
  pid_t child = ReadPid(config_.claude_command + ".pid");
  EXPECT_TRUE(ProcessEndsWithin(child, 5s));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  turn.join();
  EXPECT_EQ(r.error_message, "signal: killed");
  EXPECT_THAT(r.content, StartsWith("line\n"));
}

TEST_F(ExecuteTurnTest, OutputWaitingBehindABlockedEmitterIsNotLost) {
  // The CLI exits while its output sits in the pipe and the emitter is slow
  // for longer than both grace bounds: every byte still arrives.
  agent::Executor executor = WithClaude(
      "echo first; sleep 0.2; head -c 60000 /dev/zero | tr '\\0' x; echo $$ > \"$0.pid\"");
  std::atomic<bool> slowed{false};
  std::atomic<pid_t> exited_while_blocked{0};
  auto ctx = toolkit::Context::WithCancel(toolkit::Context::Background());
  std::string received;
  TurnResult r = Execute(executor, ctx, "CLAUDE", "proj", [&](std::string_view data) {
    received.append(data);
    if (!slowed.exchange(true)) {
      std::this_thread::sleep_for(2500ms);
      exited_while_blocked = ReadPid(config_.claude_command + ".pid");
    }
  });
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_GT(exited_while_blocked.load(), 0);
  EXPECT_EQ(r.content, "first\n" + std::string(60000, 'x'));
  EXPECT_EQ(received, r.content);
}

TEST_F(ExecuteTurnTest, EscapedProcessHoldingThePipesDoesNotHoldTheTurn) {
  struct Case {
    std::string name, loop;
  } cases[] = {
      {"silent", "exec sleep 300"},
      {"chatty", "while :; do echo tick; sleep 0.05; done"},
  };
  for (const auto& c : cases) {
    testutil::TurnFixture f;
    // A new session: out of reach of the group, holding stdin, stdout and stderr.
    agent::Executor executor =
        f.WithClaude("setsid sh -c 'echo $$ > \"$0.escaped\"; " + c.loop + "' \"$0\" & echo done");
    auto start = std::chrono::steady_clock::now();
    TurnResult r = f.RunTurn(executor, std::string(1 << 20, 'p'));
    auto took = std::chrono::steady_clock::now() - start;
    pid_t escaped = ReadPid(f.config_.claude_command + ".escaped");
    if (escaped > 0) ::kill(escaped, SIGKILL);
    EXPECT_TRUE(r.success) << c.name << ": " << r.error_message;
    // The escaped loop may print before the shell's own line: only presence is certain.
    EXPECT_THAT(r.content, HasSubstr("done\n")) << c.name;
    EXPECT_GT(escaped, 0) << c.name;
    // Bounded by the grace after the child's exit, far below the escaped process's life.
    EXPECT_LT(took, 60s) << c.name;
  }
}

}  // namespace
}  // namespace agent
