// Turn's own parts: what the failure line shows of a CLI's error, and the
// order of a turn's checks before any process starts. Whole turns against a
// controller are in runner_test.cpp, which drives them as the Runner does.
#include "agent/turn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/fake_cli.h"

namespace agent {
namespace {

TEST(FailureLogTextTest, EscapesControlsAndCutsAt1000Bytes) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name, error, want;
  } cases[] = {
      {"plain", "boom", "boom"},
      {"line ends and terminal escapes", "a\nb\r\x1b[2Jc\td", "a\\nb\\r\\x1b[2Jc\\td"},
      {"quotes and backslashes stay", R"(say "hi" \o/)", R"(say "hi" \o/)"},
      {"invalid UTF-8", "x\xff", "x\\xff"},
      {"long", std::string(5000, 'e'), std::string(1000, 'e')},
      {"exactly the limit", std::string(1000, 'e'), std::string(1000, 'e')},
      {"no character split", std::string(998, 'e') + euro, std::string(998, 'e')},
      {"no escape split", std::string(997, 'e') + "\x01", std::string(997, 'e')},
      {"escapes count", std::string(996, 'e') + "\x01" + "tail", std::string(996, 'e') + "\\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureLogText(c.error), c.want) << c.name;
}

class ExecuteTurnOrderTest : public ::testing::Test, public testutil::TurnFixture {};

// An unsupported type fails by the text as received, once the working
// directory has passed its checks; a bad directory fails first.
TEST_F(ExecuteTurnOrderTest, UnsupportedTypeKeepsTextAsReceived) {
  Executor executor = WithClaude("touch \"$0.ran\"");
  auto ctx = toolkit::Context::WithCancel(toolkit::Context::Background());
  struct Case {
    std::string type, directory, error;
  } cases[] = {
      {"", "proj", "unsupported CLI type: "},
      {" gemini ", "proj", "unsupported CLI type:  gemini "},
      // A megabyte type is shown as a bounded excerpt.
      {std::string(1 << 20, 'Z'), "proj", "unsupported CLI type: " + std::string(256, 'Z') + "..."},
      {"gemini", "../x", "project directory escapes workspace-root"},
      {"gemini", "", "working directory is required"},
  };
  for (const auto& c : cases) {
    TurnResult r = Execute(executor, ctx, c.type, c.directory, nullptr);
    EXPECT_FALSE(r.success) << c.error;
    EXPECT_EQ(r.error_message, c.error);
  }
  EXPECT_NE(::access((config_.claude_command + ".ran").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace agent
