// The agent log on its own: line shape, file creation and appending.
#include "agent/agent_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "executor/temp_dir.h"

namespace {

// Reads the whole file into one string; a file that cannot be opened reads as empty, so the regex
// search below fails instead of this helper.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two loggers opened one after the other on the same path must append, not truncate: the file ends
// up holding both lines, first then second.
TEST(AgentLogTest, CreatesDirectoriesAndFileWithPrivateModesAndAppends) {
  testutil::TempDir dir;
  std::string path = dir.Path("a/b/agent.log");
  {
    auto log = agent::NewLogger(path);
    ASSERT_TRUE(log) << log.error().message();
    (*log)->Print("first");
    (*log)->Close();
  }
  {
    auto log = agent::NewLogger(path);
    ASSERT_TRUE(log) << log.error().message();
    (*log)->Print("second\n");
    (*log)->Close();
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, so the file-type bits in st_mode do not matter; the
  // missing parent directories are checked too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Each line carries the prefix and a date and time; "second\n" must still end in a single line
  // end, so a trailing newline is not doubled.
  std::regex line(R"(remote-agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (first|second)\n)");
  std::string text = ReadAll(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line));
  EXPECT_EQ(m[1], "first");
  std::string rest = m.suffix();
  // regex_match on what follows the first line demands exactly one more line and nothing after it.
  ASSERT_TRUE(std::regex_match(rest, m, line)) << text;
  EXPECT_EQ(m[1], "second");
}

TEST(AgentLogTest, UnopenableFileIsAnError) {
  testutil::TempDir dir;
  std::string file = dir.Path("plain-file");
  // A regular file stands where a directory is needed, so creating the log beneath it fails, and
  // the error names that file.
  std::ofstream(file) << "x";
  auto log = agent::NewLogger(file + "/agent.log");
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().message().find("plain-file"), std::string::npos) << log.error().message();
}

}  // namespace
