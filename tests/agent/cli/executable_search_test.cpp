#include "agent/cli/executable_search.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace agent {
namespace {

// PATH is searched in order; entries that are empty or relative are never
// used, so a file planted in the current directory is not found.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    saved_ = old != nullptr ? old : "";
    dir_.Make("first");
    dir_.Make("second");
    dir_.Write("first/tool", "#!/bin/sh\n", 0644);  // not executable
    dir_.Write("second/tool", "#!/bin/sh\n", 0755);
    dir_.Write("planted", "#!/bin/sh\n", 0755);
    dir_.Make("second/adir");
    ::chmod(dir_.Path("second/adir").c_str(), 0755);
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  testutil::TempDir dir_;
  std::string saved_;
};

TEST_F(LookPathTest, SearchRules) {
  ::setenv("PATH", (":.:relative:" + dir_.Path("first") + ":" + dir_.Path("second")).c_str(), 1);
  EXPECT_EQ(LookPath("tool").value(), dir_.Path("second/tool"));
  EXPECT_EQ(ExecutableToStart("tool").value(), dir_.Path("second/tool"));
  EXPECT_FALSE(LookPath("adir"));

  // Only reachable through "." or an empty entry: refused.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto planted = LookPath("planted");
  EXPECT_FALSE(ExecutableToStart("planted"));
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().message(), "exec: \"planted\": executable file not found in $PATH");

  // A command with "/" is taken as it is, to be found from the child's
  // working directory.
  EXPECT_EQ(ExecutableToStart("./bin/x").value(), "./bin/x");
}

}  // namespace
}  // namespace agent
