// The local-controller tool as a new user meets it: the turn command's
// default directory, the registration token kept across restarts, and
// results shown with their reason.
#include "controller/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/client_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using controller::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each test gets a freshly started controller and a console bound to it; every printed text is
// appended to printed_ with a line end, and the last constructor argument is the token origin the
// help repeats.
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
  // Cases run in order against one console, so each check looks at the command most recently
  // queued.
  for (const auto& c : cases) {
    ASSERT_TRUE(console_->Run(c.line));
    auto commands = server_->Commands();
    ASSERT_FALSE(commands.empty()) << printed_;
    const auto& last = commands.back();
    EXPECT_EQ(last.ids.command_id, console_->last()) << c.line;
    std::string want = c.dir;
    // With no --dir the directory is built from the conversation id, so conversation 42 gives
    // ".tovrel/conversations/42"; an id of zero would mean no conversation was made.
    if (want.empty()) {
      ASSERT_NE(last.ids.conversation_id.value(), 0) << c.line;
      want = ".tovrel/conversations/" + last.ids.conversation_id.String();
    }
    EXPECT_EQ(last.order.working_directory, want) << c.line;
    EXPECT_EQ(last.order.prompt, c.prompt) << c.line;
    // The console's confirmation names the directory just before a closing parenthesis.
    EXPECT_THAT(printed_, HasSubstr("directory " + want + ")")) << c.line;
  }
}

// A turn whose dispatch an agent could not read is refused when it is
// queued, with the limit; one just within it is queued.
TEST_F(ConsoleTest, TurnLargerThanAnAgentReadsIsRefused) {
  // A 2 MiB prompt plus the rest of the dispatch goes over the 2097152-byte limit, so the turn is
  // refused and nothing is queued.
  ASSERT_TRUE(console_->Run("turn " + std::string(2 * 1024 * 1024, 'x')));
  EXPECT_THAT(printed_, HasSubstr("turn refused: its dispatch would be "));
  EXPECT_THAT(printed_, HasSubstr("more than the 2097152 bytes (2 MiB) an agent reads"));
  EXPECT_TRUE(server_->Commands().empty());
  // Escaped on the wire: a control character takes six bytes there.
  ASSERT_TRUE(console_->Run("turn " + std::string(400 * 1024, '\x01')));
  // 400 KiB of raw bytes would fit, but at six escaped bytes each, 409600 × 6 = 2457600 bytes,
  // which is over the limit.
  EXPECT_TRUE(server_->Commands().empty());

  // 1 KiB under the limit leaves room for the rest of the dispatch, so this turn is queued; on
  // failure the last 300 printed bytes show why.
  ASSERT_TRUE(console_->Run("turn " + std::string(2 * 1024 * 1024 - 1024, 'x')));
  ASSERT_EQ(server_->Commands().size(), 1u) << printed_.substr(printed_.size() - 300);
}

TEST_F(ConsoleTest, HelpSaysWhichTokenIsInUse) {
  ASSERT_TRUE(console_->Run("help"));
  EXPECT_THAT(printed_, HasSubstr("--token-file FILE"));
  EXPECT_THAT(printed_, HasSubstr("registration token in use: read from /somewhere/token"));
  // Run returns false for quit, while every other command in these tests returns true.
  EXPECT_FALSE(console_->Run("quit"));
}

// A missing flag prints as false and a missing errorMessage as an empty string; a newline inside
// the error text is shown as \n within the quotes.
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

// Text from whoever connected reaches the terminal with its control
// characters escaped (ESC, a C1 CSI, DEL, a carriage return), as the agent
// log shows them; a line end in output stays a line end.
TEST_F(ConsoleTest, ReceivedTextIsEscaped) {
  // The literal is split before "31mc" because a C++ hex escape takes every hex digit that
  // follows, so "\x9b31" would be a single escape.
  const std::string hostile =
      "a\x1b[2Jb\xc2\x9b"
      "31mc\x7f\rd";
  const std::string shown = "a\\x1b[2Jb\\u009b31mc\\x7f\\rd";
  // True only if no byte below 0x20 other than a line end, no DEL and no UTF-8 encoded U+009B
  // remains.
  auto no_raw_controls = [](const std::string& text) {
    for (unsigned char c : text) {
      if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    }
    return text.find("\xc2\x9b") == std::string::npos;
  };

  controller::RecordedRequest request;
  request.method = "POST";
  request.path = "/v1/remote-agent/" + hostile;
  request.query = hostile;
  // Header names carry the hostile text as well as values; the Authorization value is replaced by
  // <redacted> instead of being escaped.
  request.headers = {{"X-" + hostile, hostile}, {"Authorization", "Bearer " + hostile}};
  request.body = hostile;
  std::string described = controller::DescribeRequest(request);
  EXPECT_TRUE(no_raw_controls(described)) << described;
  EXPECT_THAT(described, HasSubstr("POST /v1/remote-agent/" + shown + "?" + shown));
  EXPECT_THAT(described, HasSubstr("X-" + shown + ": " + shown));
  EXPECT_THAT(described, HasSubstr("Authorization: Bearer <redacted>"));

  std::string content = hostile + "\nline two";
  std::string chunk = controller::DescribeChunk({controller::ID(7), 1, &content, false});
  // The content's real line end survives, while the controls before it are escaped.
  EXPECT_EQ(chunk, "chunk 1 of message 7:\n" + shown + "\nline two");

  // Recorded registrations, heartbeats and results, through the tool's status.
  auto client = std::make_unique<agent::Client>(
      clienttest::MakeConfig(server_->BaseUrl(), server_->registration_token()),
      agent::ClientOptions{});
  auto ctx = toolkit::Context::Background();
  auto registration = clienttest::SampleRegistration();
  // The hostile hostname and version are recorded by the controller and printed again later by
  // status.
  registration.hostname = hostile;
  ASSERT_TRUE(client->Register(ctx, registration));
  model::request::HeartbeatRequest beat;
  beat.codex_version = hostile;
  ASSERT_TRUE(client->Heartbeat(ctx, beat));
  ASSERT_TRUE(console_->Run("turn hi"));
  auto ids = server_->Commands().back().ids;
  // Both the result's content and its error text carry the hostile string.
  ASSERT_TRUE(client->Complete(
      ctx, {ids.assistant_message_id, false, false, false, hostile + "\nmore", hostile}));
  // Clearing printed_ leaves only the status output to check.
  printed_.clear();
  ASSERT_TRUE(console_->Run("status"));
  EXPECT_TRUE(no_raw_controls(printed_)) << printed_;
  EXPECT_THAT(printed_, HasSubstr("content: " + shown + "\nmore"));
  // The error is shown inside quotes, escaped the same way as the content.
  EXPECT_THAT(printed_, HasSubstr("error=\"a\\x1b[2Jb\\u009b31mc\\x7f\\rd\""));
  client.reset();
}

// Each test works in its own temporary directory; dir_ is set after tmp_ because members are
// initialized in declaration order.
class TokenTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

// A generated token is 32 lowercase hex characters.
bool IsRandomToken(const std::string& token) {
  return token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(TokenTest, GivenGeneratedOrKeptInAFile) {
  // A given token is trimmed of surrounding spaces, and show is false, so it is not printed back.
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
  // Two generations differ, so each start without a token file gets a fresh token.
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
  // A token read back from the file this function created, mode 0600, carries no warning.
  EXPECT_EQ(kept->warning, "");

  // An operator's own file: trimmed; a loose mode is pointed out.
  std::string own = dir_ + "/own";
  // Leading spaces and trailing blank lines are trimmed; mode 0644 is accepted, but with a warning
  // that others can read it.
  std::ofstream(own) << "  chosen-token\n\n";
  chmod(own.c_str(), 0644);
  auto read = controller::ChooseRegistrationToken("", own);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->token, "chosen-token");
  EXPECT_THAT(read->warning, HasSubstr("can be read by other users"));
}

// Every case must fail with a message containing the expected text.
TEST_F(TokenTest, Refusals) {
  std::string empty = dir_ + "/empty";
  std::ofstream(empty) << " \n";
  chmod(empty.c_str(), 0600);
  // Files another user could have planted or can change: each refused.
  std::string good = dir_ + "/good";
  std::ofstream(good) << "token\n";
  chmod(good.c_str(), 0600);
  std::string link = dir_ + "/link";
  // The link points at a file that is accepted on its own, as the last check shows, so the link
  // case is refused only for being a link.
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string group_writable = dir_ + "/group-writable";
  std::ofstream(group_writable) << "token\n";
  // 0620 and 0602 each add a single write bit beyond the owner's, for the group and for others.
  chmod(group_writable.c_str(), 0620);
  std::string world_writable = dir_ + "/world-writable";
  std::ofstream(world_writable) << "token\n";
  chmod(world_writable.c_str(), 0602);
  struct Case {
    std::string token, file, want;
  } cases[] = {
      {"t", dir_ + "/token", "cannot be used together"},
      {"   ", "", "blank"},
      {"", empty, "token file " + empty + " is empty"},
      {"", dir_ + "/missing/dir/token", dir_ + "/missing/dir/token"},
      {"", dir_, "token file " + dir_ + " is not a regular file"},
      {"", fifo, "token file " + fifo + " is not a regular file"},
      {"", link, "token file " + link + " is a symbolic link"},
      {"", group_writable, "token file " + group_writable + " can be written by other users"},
      {"", world_writable, "token file " + world_writable + " can be written by other users"},
  };
  for (const auto& c : cases) {
    auto got = controller::ChooseRegistrationToken(c.token, c.file);
    ASSERT_FALSE(got) << c.token << " " << c.file;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
  }
  // The link's target passes on its own, so the refusal above comes from the link itself.
  ASSERT_TRUE(controller::ChooseRegistrationToken("", good)) << "the file itself is fine";
}

// A file of another user, even one only the controller's user can read, is
// refused: that user chose the token.
TEST_F(TokenTest, RefusesAFileOfAnotherUser) {
  // Giving a file to another uid with chown needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  std::string file = dir_ + "/theirs";
  std::ofstream(file) << "token\n";
  chmod(file.c_str(), 0644);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  auto got = controller::ChooseRegistrationToken("", file);
  ASSERT_FALSE(got);
  // The refusal names both the file's owner uid and the running user's uid.
  EXPECT_THAT(got.error().message(),
              HasSubstr("token file " + file +
                        " is owned by uid 65534, not by the user running the controller (uid 0)"));
}

// The tool itself: the options reach the token choice, a restart keeps the
// token, and the help says which one is in use.
TEST_F(TokenTest, TheToolKeepsItsTokenAcrossRestarts) {
  std::string file = dir_ + "/token";
  // Runs the real binary on port 0 with the given -e commands run in order, and returns its exit
  // status with stdout and stderr joined.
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
  // The token is read back from the file the first run created.
  std::ifstream in(file);
  std::string token;
  in >> token;
  ASSERT_TRUE(IsRandomToken(token)) << token;
  EXPECT_THAT(first, HasSubstr("registration token (shown once): " + token));

  auto [second_status, second] = run({"--token-file", file, "-e", "help", "-e", "quit"});
  EXPECT_EQ(second_status, 0) << second;
  EXPECT_THAT(second, HasSubstr("registration token in use: read from " + file));
  // The second run names the token only by its origin; the value itself appears nowhere in its
  // output.
  EXPECT_THAT(second, ::testing::Not(HasSubstr(token))) << "a kept token is not printed again";

  auto [given_status, given] = run({"--token", "abc", "-e", "help", "-e", "quit"});
  EXPECT_EQ(given_status, 0) << given;
  EXPECT_THAT(given, HasSubstr("registration token in use: given with --token"));

  auto [both_status, both] = run({"--token", "abc", "--token-file", file, "-e", "quit"});
  // Giving both --token and --token-file ends the tool with exit status 2.
  EXPECT_EQ(both_status, 2) << both;
  EXPECT_THAT(both, HasSubstr("cannot be used together"));
}

}  // namespace
