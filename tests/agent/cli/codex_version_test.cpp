/*
 * Tests Executor::CliVersion against fake Codex scripts. On a clean exit, the trimmed standard
 * output is the version. A non-zero exit, a signal, empty output or a command not on PATH all
 * yield no value. Further cases check that the deadline kills the probe's process group and ends
 * the read even when a process outside that group keeps the pipe open.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "support/fake_cli.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

class CodexVersionTest : public ::testing::Test, public testutil::TurnFixture {
 protected:
  // A missing version is mapped to "", so failures compare as an empty string.
  std::string Version(const std::string& script, toolkit::Clock::duration deadline = 5s) {
    Executor executor = WithCodex(script);
    return executor
        .CliVersion(toolkit::Context::WithTimeout(toolkit::Context::Background(), deadline),
                    config_.codex_command)
        .value_or("");
  }
};

TEST_F(CodexVersionTest, Outcomes) {
  EXPECT_EQ(Version("[ \"$1\" = --version ] && echo 'codex-cli 0.177.3'; echo W1 >&2"),
            "codex-cli 0.177.3");
  // Leading spaces and trailing blank lines are trimmed away; the inner newline is kept.
  EXPECT_EQ(Version("printf '  a\\nb\\n\\n'"), "a\nb");
  EXPECT_EQ(Version("echo 1.0; exit 1"), "");
  EXPECT_EQ(Version("echo 1.0; kill -TERM $$"), "");
  EXPECT_EQ(Version("echo only-stderr >&2"), "");
  // Reads nothing from a closed input, in the agent's own directory.
  EXPECT_EQ(Version("cat; pwd"), std::filesystem::current_path().string());

  // A bare name not on PATH gives no version and no error value.
  config_.codex_command = "no-such-codex-cli";
  EXPECT_EQ(
      MakeExecutor().CliVersion(toolkit::Context::Background(), config_.codex_command).value_or(""),
      "");
}

// setsid moves the escaped case into a new session, out of reach of the group kill. The test
// therefore kills that process itself.
TEST_F(CodexVersionTest, DeadlineKillsTheProbeGroupAndEndsTheRead) {
  struct Case {
    std::string name, script;
  } cases[] = {
      {"launcher child holds the pipe",
       "sh -c 'echo $$ > \"$0.held\"; exec sleep 300' \"$0\" & echo 1.0; wait"},
      // Out of reach of the group kill: the read must still end at the deadline.
      {"escaped process holds the pipe",
       "setsid sh -c 'echo $$ > \"$0.held\"; exec sleep 300' \"$0\" & sleep 300"},
  };
  for (const auto& c : cases) {
    testutil::TurnFixture f;
    Executor executor = f.WithCodex(c.script);
    auto start = std::chrono::steady_clock::now();
    std::string got =
        executor
            .CliVersion(toolkit::Context::WithTimeout(toolkit::Context::Background(), 300ms),
                        f.config_.codex_command)
            .value_or("");
    auto took = std::chrono::steady_clock::now() - start;
    pid_t held = testutil::ReadPid(f.config_.codex_command + ".held");
    EXPECT_EQ(got, "") << c.name;
    // Far below the 300-second sleeps, so only the deadline can have ended the probe.
    EXPECT_LT(took, 60s) << c.name;
    ASSERT_GT(held, 0) << c.name;
    // Only the launcher's child is expected to die through the group kill.
    if (c.name.rfind("launcher", 0) == 0) {
      EXPECT_TRUE(test_support::ProcessEndsWithin(held, 5s)) << c.name;
    } else {
      ::kill(held, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace agent
