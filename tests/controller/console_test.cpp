// The local-controller tool as a new user meets it: the turn command's
// default directory, the registration token kept across restarts, and
// results shown with their reason.
#include "controller/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using controller::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = controller::LocalController::Start({});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    console_.emplace(
        *server_, [this](const std::string& text) { printed_ += text + "\n"; },
        "read from /somewhere/token");
  }

  std::unique_ptr<controller::LocalController> server_;
  std::optional<controller::Console> console_;
  std::string printed_;
};

TEST_F(ConsoleTest, TurnDefaultsToItsConversationDirectory) {
  struct Case {
    std::string line;
    std::string dir;  // "": the conversation's own directory
    std::string prompt;
  } cases[] = {
      {"turn hello  there", "", "hello  there"},
      {"turn --cli CLAUDE --mode FULL_ACCESS write a test", "", "write a test"},
      {"turn --dir sub/project fix it", "sub/project", "fix it"},
      {"turn --dir . look", ".", "look"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(console_->Run(c.line));
    auto commands = server_->Commands();
    ASSERT_FALSE(commands.empty()) << printed_;
    const auto& last = commands.back();
    EXPECT_EQ(last.ids.command_id, console_->last()) << c.line;
    std::string want = c.dir;
    if (want.empty()) {
      ASSERT_NE(last.ids.conversation_id.value(), 0) << c.line;
      want = ".tovrel/conversations/" + last.ids.conversation_id.String();
    }
    EXPECT_EQ(last.order.working_directory, want) << c.line;
    EXPECT_EQ(last.order.prompt, c.prompt) << c.line;
    EXPECT_THAT(printed_, HasSubstr("directory " + want + ")")) << c.line;
  }
}

TEST_F(ConsoleTest, HelpSaysWhichTokenIsInUse) {
  ASSERT_TRUE(console_->Run("help"));
  EXPECT_THAT(printed_, HasSubstr("--token-file FILE"));
  EXPECT_THAT(printed_, HasSubstr("registration token in use: read from /somewhere/token"));
  EXPECT_FALSE(console_->Run("quit"));
}

TEST(ResultSummary, ShowsEveryFlagAndTheErrorText) {
  struct Case {
    Json result;
    std::string want;
  } cases[] = {
      {{{"success", true}, {"content", "hi"}, {"errorMessage", ""}},
       R"(success=true paused=false cancelled=false error="")"},
      {{{"success", false}, {"paused", true}, {"errorMessage", ""}},
       R"(success=false paused=true cancelled=false error="")"},
      {{{"success", false}, {"cancelled", true}},
       R"(success=false paused=false cancelled=true error="")"},
      {{{"success", false}, {"errorMessage", "turn timed out after 5 seconds"}},
       R"(success=false paused=false cancelled=false error="turn timed out after 5 seconds")"},
      {{{"success", false}, {"errorMessage", "line one\nline two"}},
       R"(success=false paused=false cancelled=false error="line one\nline two")"},
  };
  for (const auto& c : cases) EXPECT_EQ(controller::ResultSummary(c.result), c.want);
}

class TokenTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

bool IsRandomToken(const std::string& token) {
  return token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(TokenTest, GivenGeneratedOrKeptInAFile) {
  auto given = controller::ChooseRegistrationToken(" my-token ", "");
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(given->token, "my-token");
  EXPECT_EQ(given->origin, "given with --token");
  EXPECT_FALSE(given->show);

  auto generated = controller::ChooseRegistrationToken("", "");
  ASSERT_TRUE(generated);
  EXPECT_TRUE(IsRandomToken(generated->token));
  EXPECT_TRUE(generated->show);
  EXPECT_THAT(generated->origin, HasSubstr("generated at this start"));
  EXPECT_NE(controller::ChooseRegistrationToken("", "")->token, generated->token);

  // A missing file is created 0600 with a new token; the next start reads it.
  std::string file = dir_ + "/token";
  auto created = controller::ChooseRegistrationToken("", file);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(IsRandomToken(created->token));
  EXPECT_EQ(created->origin, "created in " + file);
  EXPECT_TRUE(created->show);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto kept = controller::ChooseRegistrationToken("", file);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->token, created->token);
  EXPECT_EQ(kept->origin, "read from " + file);
  EXPECT_FALSE(kept->show);
  EXPECT_EQ(kept->warning, "");

  // An operator's own file: trimmed; a loose mode is pointed out.
  std::string own = dir_ + "/own";
  std::ofstream(own) << "  chosen-token\n\n";
  chmod(own.c_str(), 0644);
  auto read = controller::ChooseRegistrationToken("", own);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->token, "chosen-token");
  EXPECT_THAT(read->warning, HasSubstr("can be read by other users"));
}

TEST_F(TokenTest, Refusals) {
  std::string empty = dir_ + "/empty";
  std::ofstream(empty) << " \n";
  struct Case {
    std::string token, file, want;
  } cases[] = {
      {"t", dir_ + "/token", "cannot be used together"},
      {"   ", "", "blank"},
      {"", empty, "token file " + empty + " is empty"},
      {"", dir_ + "/missing/dir/token", dir_ + "/missing/dir/token"},
      {"", dir_, dir_},  // a directory
  };
  for (const auto& c : cases) {
    auto got = controller::ChooseRegistrationToken(c.token, c.file);
    ASSERT_FALSE(got) << c.token << " " << c.file;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
  }
}

// The tool itself: the options reach the token choice, a restart keeps the
// token, and the help says which one is in use.
TEST_F(TokenTest, TheToolKeepsItsTokenAcrossRestarts) {
  std::string file = dir_ + "/token";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {LOCAL_CONTROLLER_BINARY, "--port", "0"});
    test_support::Process::Options options;
    options.as_nobody = false;
    test_support::Process tool(args, options);
    auto status = tool.Wait(30s);
    return std::make_pair(status, tool.Stdout() + tool.Stderr());
  };
  auto [first_status, first] = run({"--token-file", file, "-e", "help", "-e", "quit"});
  EXPECT_EQ(first_status, 0) << first;
  EXPECT_THAT(first, HasSubstr("registration token: created in " + file));
  std::ifstream in(file);
  std::string token;
  in >> token;
  ASSERT_TRUE(IsRandomToken(token)) << token;
  EXPECT_THAT(first, HasSubstr("registration token (shown once): " + token));

  auto [second_status, second] = run({"--token-file", file, "-e", "help", "-e", "quit"});
  EXPECT_EQ(second_status, 0) << second;
  EXPECT_THAT(second, HasSubstr("registration token in use: read from " + file));
  EXPECT_THAT(second, ::testing::Not(HasSubstr(token))) << "a kept token is not printed again";

  auto [given_status, given] = run({"--token", "abc", "-e", "help", "-e", "quit"});
  EXPECT_EQ(given_status, 0) << given;
  EXPECT_THAT(given, HasSubstr("registration token in use: given with --token"));

  auto [both_status, both] = run({"--token", "abc", "--token-file", file, "-e", "quit"});
  EXPECT_EQ(both_status, 2) << both;
  EXPECT_THAT(both, HasSubstr("cannot be used together"));
}

}  // namespace
