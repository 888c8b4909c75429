/*
 * Tests for LoadConfig and Normalize. Each test writes a YAML body into a fresh temporary
 * directory, loads it by a relative name and checks either the resulting Config fields or the
 * error text, exact or by substring. The fixture makes that directory the working directory for
 * the test, so relative paths and the defaults built from it (workspace root, log file, source
 * path) can be compared with dir_. The cases cover defaults, numeric bounds, trimming, validation
 * messages, strict decoding that names the offending lines, file errors and a FIFO with no writer.
 */
#include "agent/service/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The working directory is switched to the temporary directory in SetUp and back in TearDown, so
// Write and Load work with bare file names.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // The buffer is zero-filled and gethostname gets one byte less than its size, so the last byte
    // stays zero and hostname_ ends even if the name is cut short.
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    hostname_ = host;
  }
  // Restores the working directory so that the following tests do not run inside this test's
  // directory.
  void TearDown() override { fs::current_path(old_cwd_); }
  // Returns the bare name, so LoadConfig sees a relative path; MinimalFileGetsEveryDefault shows
  // source_path coming back as dir_ + "/agent.yaml".
  std::string Write(const std::string& text, const std::string& name = "agent.yaml") {
    std::ofstream(dir_ + "/" + name) << text;
    return name;
  }
  toolkit::Result<agent::Config> Load(const std::string& body) {
    return agent::LoadConfig(Write(body));
  }

  testutil::TempDir tmp_;
  std::string dir_;
  fs::path old_cwd_;
  std::string hostname_;
};

const char* kMinimal = "controller-url: http://controller.test\nregistration-token: secret\n";

TEST_F(ConfigTest, MinimalFileGetsEveryDefault) {
  auto c = Load(kMinimal);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->controller_url, "http://controller.test");
  EXPECT_EQ(c->agent_key, hostname_);
  EXPECT_EQ(c->name, hostname_);
  EXPECT_EQ(c->hostname, hostname_);
  EXPECT_EQ(c->workspace_root, dir_);
  EXPECT_EQ(c->codex_command, "codex");
  EXPECT_EQ(c->codex_args,
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "-"}));
  EXPECT_EQ(c->claude_command, "claude");
  EXPECT_EQ(c->claude_args, std::vector<std::string>{"-p"});
  EXPECT_EQ(c->poll_wait_seconds, 25);
  EXPECT_EQ(c->request_timeout_seconds, 35);
  EXPECT_EQ(c->log_file, dir_ + "/remote-agent.log");
  EXPECT_EQ(c->source_path, dir_ + "/agent.yaml");
  EXPECT_EQ(c->turn_timeout_seconds, 0);
}

// Poll wait falls back to 25 at 0, -4 and 30, and request timeout is kept only when above the poll
// wait, otherwise it becomes poll wait + 10: 10 gives 20, and timeout 25 with poll 25 gives 35
// while 26 stays. 0x10 is read as 16 and 010 as 10, and a null or empty value counts as unset.
TEST_F(ConfigTest, PollWaitAndRequestTimeoutBounds) {
  struct Case {
    std::string extra;
    int64_t poll, timeout;
  } cases[] = {
      {"poll-wait-seconds: 0\n", 25, 35},
      {"poll-wait-seconds: -4\n", 25, 35},
      {"poll-wait-seconds: 30\n", 25, 35},
      {"poll-wait-seconds: 10\n", 10, 20},
      {"poll-wait-seconds: 5\n", 5, 15},
      {"request-timeout-seconds: 0\n", 25, 35},
      {"request-timeout-seconds: 20\n", 25, 35},
      {"request-timeout-seconds: 25\n", 25, 35},
      {"request-timeout-seconds: 26\n", 25, 26},
      {"request-timeout-seconds: 600\n", 25, 600},
      {"poll-wait-seconds: 0x10\n", 16, 26},
      {"poll-wait-seconds: 010\n", 10, 20},
      {"poll-wait-seconds: ~\nrequest-timeout-seconds:\n", 25, 35},
  };
  for (const auto& tc : cases) {
    auto c = Load(std::string(kMinimal) + tc.extra);
    ASSERT_TRUE(c) << tc.extra << c.error().message();
    EXPECT_EQ(c->poll_wait_seconds, tc.poll) << tc.extra;
    EXPECT_EQ(c->request_timeout_seconds, tc.timeout) << tc.extra;
  }
}

// No limit unless one is set; a huge one is kept here and bounded only where
// it becomes a duration.
TEST_F(ConfigTest, KeepTurnProcessesIsAPlainBoolean) {
  // "True" is accepted like "true", and a null value leaves the default of false.
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
           {"keep-turn-processes: true\n", true},
           {"keep-turn-processes: True\n", true},
           {"keep-turn-processes: false\n", false},
           {"keep-turn-processes: ~\n", false},
       }) {
    auto c = Load(std::string(kMinimal) + text);
    ASSERT_TRUE(c) << text << c.error().message();
    EXPECT_EQ(c->keep_turn_processes, want) << text;
  }
}

// 0 and null both mean no turn limit, and the largest int64 is kept unchanged.
TEST_F(ConfigTest, TurnTimeoutBounds) {
  struct Case {
    std::string extra;
    int64_t want;
  } cases[] = {
      {"turn-timeout-seconds: 0\n", 0},
      {"turn-timeout-seconds: ~\n", 0},
      {"turn-timeout-seconds: 1\n", 1},
      {"turn-timeout-seconds: 3600\n", 3600},
      {"turn-timeout-seconds: 9223372036854775807\n", INT64_MAX},
  };
  for (const auto& tc : cases) {
    auto c = Load(std::string(kMinimal) + tc.extra);
    ASSERT_TRUE(c) << tc.extra << c.error().message();
    EXPECT_EQ(c->turn_timeout_seconds, tc.want) << tc.extra;
  }
  // Normalize can be called on a Config built in code, which bypasses the YAML decoder's own check
  // ("must be 0 or more"), so it enforces non-negativity itself with its own message.
  agent::Config coded = *Load(kMinimal);
  EXPECT_FALSE(coded.keep_turn_processes) << "leftovers are ended unless asked";
  coded.turn_timeout_seconds = -1;
  auto st = agent::Normalize(coded);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "turn-timeout-seconds must not be negative");
}

// The URL is trimmed and loses its trailing slashes, but keeps its scheme case, credentials and
// port. A number as token is taken as text, and a blank agent-key falls back to the hostname.
// Names and commands are trimmed, while argument lists are kept exactly as written, spaces
// included.
TEST_F(ConfigTest, TextNormalisation) {
  auto c = Load(
      "controller-url: '  HTTPS://u:p@controller.test:8443/base///  '\n"
      "registration-token: 12345\n"
      "agent-key: '   '\n"
      "name: ' Build box '\n"
      "codex-command: ' /opt/codex '\n"
      "codex-args: [exec]\n"
      "claude-args: [' -p ', '--model', x]\n"
      "log-file: /var/tmp/../tmp/agent.log\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->controller_url, "HTTPS://u:p@controller.test:8443/base");
  EXPECT_EQ(c->registration_token, "12345");
  EXPECT_EQ(c->agent_key, hostname_);
  EXPECT_EQ(c->name, "Build box");
  EXPECT_EQ(c->codex_command, "/opt/codex");
  EXPECT_EQ(c->codex_args, std::vector<std::string>{"exec"});
  EXPECT_EQ(c->claude_args, (std::vector<std::string>{" -p ", "--model", "x"}));
  EXPECT_EQ(c->log_file, "/var/tmp/../tmp/agent.log");  // absolute paths stay as written
}

// An empty list and a null list both count as unset; 4 is the length of the default codex argument
// list.
TEST_F(ConfigTest, EmptyListsGetDefaults) {
  auto c = Load(std::string(kMinimal) + "codex-args: []\nclaude-args:\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->codex_args.size(), 4u);
  EXPECT_EQ(c->claude_args, std::vector<std::string>{"-p"});
}

// Shared by the three token cases below: a CR/LF pair, a blank and a non-ASCII character.
const std::string kUnusableToken =
    "registration-token holds a character other than visible ASCII (blanks, line breaks and "
    "control or non-ASCII characters cannot go in a request header)";

// A missing scheme, a scheme other than http or https, an empty host and a non-numeric port all
// give the same URL message. A blank token counts as missing, and 8193 bytes is one over the
// 8192-byte limit.
TEST_F(ConfigTest, FixedValidationMessages) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"registration-token: t\n", "controller-url must be an HTTP or HTTPS URL"},
      {"controller-url: controller.test:8080\nregistration-token: t\n",
       "controller-url must be an HTTP or HTTPS URL"},
      {"controller-url: ftp://controller.test\nregistration-token: t\n",
       "controller-url must be an HTTP or HTTPS URL"},
      {"controller-url: http://\nregistration-token: t\n",
       "controller-url must be an HTTP or HTTPS URL"},
      {"controller-url: http:///path\nregistration-token: t\n",
       "controller-url must be an HTTP or HTTPS URL"},
      {"controller-url: http:controller.test\nregistration-token: t\n",
       "controller-url must be an HTTP or HTTPS URL"},
      {"controller-url: http://host:port\nregistration-token: t\n",
       "controller-url must be an HTTP or HTTPS URL"},
      {"controller-url: http://controller.test\n", "registration-token is required"},
      {"controller-url: http://controller.test\nregistration-token: '  \t '\n",
       "registration-token is required"},
      // The token goes into a request header as it is.
      {"controller-url: http://controller.test\nregistration-token: \"tok\\r\\nX-Injected: 1\"\n",
       kUnusableToken},
      {"controller-url: http://controller.test\nregistration-token: two words\n", kUnusableToken},
      {"controller-url: http://controller.test\nregistration-token: \"caf\\u00e9\"\n",
       kUnusableToken},
      {"controller-url: http://controller.test\nregistration-token: " + std::string(8193, 't') +
           "\n",
       "registration-token is longer than 8192 bytes"},
  };
  // ASSERT_FALSE ends the test at the first case that loads, so error() is only read on a failed
  // result.
  for (const auto& tc : cases) {
    auto c = Load(tc.body);
    ASSERT_FALSE(c) << tc.body;
    EXPECT_EQ(c.error().message(), tc.want) << tc.body;
  }
}

TEST_F(ConfigTest, WorkspaceRoot) {
  {
    // A relative root is resolved against the working directory and created along with its missing
    // parents.
    auto c = Load(std::string(kMinimal) + "workspace-root: deep/er/root\n");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->workspace_root, dir_ + "/deep/er/root");
    struct stat st;
    ASSERT_EQ(stat(c->workspace_root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // umask can only be read by setting it, so it is set to 0 and at once put back; the directory
    // mode is then 0750 less the bits of that mask.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  }
  Write("x", "file");
  {
    auto c = Load(std::string(kMinimal) + "workspace-root: file\n");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "workspace-root must reference a directory");
  }
  {
    // A path through a regular file fails while inspecting it, and the message carries the path as
    // written.
    auto c = Load(std::string(kMinimal) + "workspace-root: file/below\n");
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().message(), HasSubstr("inspect workspace-root: "));
    EXPECT_THAT(c.error().message(), HasSubstr("file/below"));
  }
  fs::create_directory(dir_ + "/real");
  fs::create_symlink(dir_ + "/real", dir_ + "/link");
  {
    // "./" and the trailing slash are dropped, but the link itself is kept in the path.
    auto c = Load(std::string(kMinimal) + "workspace-root: ./link/\n");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->workspace_root, dir_ + "/link");  // a link is accepted, not resolved
  }
}

TEST_F(ConfigTest, StrictDecodingNamesTheLine) {
  std::string deep_mappings;
  for (int i = 0; i < 20000; i++) deep_mappings += "{a: ";
  struct Case {
    std::string body, want;
  } cases[] = {
      {std::string(kMinimal) + "hostname: h\n", "line 3"},
      {std::string(kMinimal) + "sourcePath: /x\n", "line 3"},
      {"CONTROLLER-URL: http://x\nregistration-token: t\n", "line 1"},
      {std::string(kMinimal) + "registration-token: again\n", "line 3"},
      {std::string(kMinimal) + "name: [a, b]\n", "line 3"},
      {std::string(kMinimal) + "name: {a: b}\n", "line 3"},
      {std::string(kMinimal) + "poll-wait-seconds: ten\n", "line 3"},
      {std::string(kMinimal) + "poll-wait-seconds: '5'\n", "line 3"},
      {std::string(kMinimal) + "poll-wait-seconds: 2.5\n", "line 3"},
      {std::string(kMinimal) + "poll-wait-seconds: 1e3\n", "line 3"},
      {std::string(kMinimal) + "poll-wait-seconds: 99999999999999999999\n", "line 3"},
      {std::string(kMinimal) + "poll-wait-seconds: true\n", "line 3"},
      {std::string(kMinimal) + "turn-timeout-seconds: -1\n",
       "line 3: turn-timeout-seconds must be 0 or more, not -1"},
      {std::string(kMinimal) + "turn-timeout-seconds: -9223372036854775808\n", "line 3"},
      {std::string(kMinimal) + "turn-timeout-seconds: 1.5\n", "line 3"},
      {std::string(kMinimal) + "turn-timeout-seconds: 99999999999999999999\n", "line 3"},
      {std::string(kMinimal) + "turn-timeout-seconds: [1]\n", "line 3"},
      {std::string(kMinimal) + "keep-turn-processes: yes\n",
       "line 3: cannot decode \"yes\" into boolean field keep-turn-processes"},
      {std::string(kMinimal) + "keep-turn-processes: \"true\"\n", "line 3"},
      {std::string(kMinimal) + "keep-turn-processes: 1\n", "line 3"},
      {std::string(kMinimal) + "keep-turn-processes: [true]\n", "line 3"},
      {std::string(kMinimal) + "codex-args: exec\n", "line 3"},
      {std::string(kMinimal) + "codex-args:\n  - [nested]\n", "line 4"},
      {std::string(kMinimal) + "name: \"unterminated\n", "line"},
      {"- a\n- b\n", "line 1"},
      {"just text\n", "line 1"},
      {std::string(kMinimal) + "\tname: x\n", "line"},
      {std::string("\x00\xff\xfe garbage", 12), "yaml"},
      {std::string(100000, '[') + "\n", "yaml"},
      // Deep nesting below a key is refused at a fixed depth, not walked.
      {std::string(kMinimal) + "name: " + std::string(20000, '[') + "\n", "line 3: nested deeper"},
      {std::string(kMinimal) + "extra:\n  " + deep_mappings + "\n", "line 4: nested deeper"},
      // The document must end where its root mapping does.
      {"{controller-url: http://x, registration-token: t} junk\n", "line 1"},
      {std::string(kMinimal) + "]\n", "line 3"},
  };
  // Bodies can be 100000 characters long, so failure output shows only the first 80.
  for (const auto& tc : cases) {
    auto c = Load(tc.body);
    ASSERT_FALSE(c) << tc.body.substr(0, 80);
    EXPECT_THAT(c.error().message(), HasSubstr(tc.want)) << tc.body.substr(0, 80);
  }
}

TEST_F(ConfigTest, EveryOffendingLineIsListed) {
  auto c = Load(std::string(kMinimal) + "foo: 1\nname: [x]\nfoo: 2\n");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("line 3"));
  EXPECT_THAT(c.error().message(), HasSubstr("line 4"));
  EXPECT_THAT(c.error().message(), HasSubstr("line 5"));
}

TEST_F(ConfigTest, FileErrorsNameThePath) {
  auto missing = agent::LoadConfig("missing.yaml");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("missing.yaml"));
  fs::create_directory(dir_ + "/adir");
  auto dir = agent::LoadConfig("adir");
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().message(), HasSubstr("adir"));
  // 5 << 20 is 5,242,880 bytes of '#', which as YAML is just a comment, so the refusal that names
  // huge.yaml comes from reading the file, not from decoding it.
  std::string big(5 << 20, '#');
  auto huge = agent::LoadConfig(Write(big, "huge.yaml"));
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().message(), HasSubstr("huge.yaml"));
}

// A FIFO without a writer must not block start-up: it reads as empty.
TEST_F(ConfigTest, FifoWithoutWriterDoesNotBlock) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo.yaml").c_str(), 0600), 0);
  // LoadConfig runs on its own thread so that a blocking open of the FIFO cannot hang the test.
  auto loaded = std::async(std::launch::async, [] { return agent::LoadConfig("fifo.yaml"); });
  if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Unblock the reader so the test can end, then fail.
    int fd = open((dir_ + "/fifo.yaml").c_str(), O_WRONLY | O_CLOEXEC);
    close(fd);
    FAIL() << "LoadConfig blocked on a FIFO without a writer";
  }
  // The FIFO reads as an empty document, so the error is the missing-URL one.
  auto c = loaded.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "controller-url must be an HTTP or HTTPS URL");
}

TEST_F(ConfigTest, EmptyFileDecodesToEmptyRecord) {
  // An empty file and a file of only a comment and a document marker both decode to an empty
  // record, so validation fails first on controller-url.
  auto c = Load("");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "controller-url must be an HTTP or HTTPS URL");
  auto comments = Load("# nothing here\n---\n");
  ASSERT_FALSE(comments);
  EXPECT_EQ(comments.error().message(), "controller-url must be an HTTP or HTTPS URL");
}

}  // namespace
