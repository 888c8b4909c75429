// The option parser on its own: every accepted form of -c, -check and
// -version, the usage requests and each kind of bad command line.
#include "agent/service/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts the program name in front as argv[0], so each case lists only its options; the char
// pointers point into the strings of args, which outlive the call.
agent::Options Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "remote-agent");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return agent::ParseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLineTest, Forms) {
  // A case gives the arguments and what ParseOptions should return: exit_status -1 means the
  // program goes on, 0 is a usage request and 2 a bad command line, with message naming the
  // offending argument.
  struct Case {
    std::vector<std::string> args;
    std::string config_path;
    int exit_status;
    std::string message;
    bool version = false;
    bool check = false;
  };
  // Worth noting: the last -c wins, parsing stops at the first non-flag argument ("stray") or at
  // "--", "-c=" gives an empty path, and -version and -check refuse any "=value".
  const Case cases[] = {
      {{}, "remote-agent.yaml", -1, ""},
      {{"-c", "a.yaml"}, "a.yaml", -1, ""},
      {{"--c", "a.yaml"}, "a.yaml", -1, ""},
      {{"-c=a.yaml"}, "a.yaml", -1, ""},
      {{"--c=a.yaml"}, "a.yaml", -1, ""},
      {{"-c="}, "", -1, ""},
      {{"-c", "a", "-c", "b"}, "b", -1, ""},
      {{"-c", "a", "stray", "-c", "b"}, "a", -1, ""},
      {{"--", "-c", "b"}, "remote-agent.yaml", -1, ""},
      {{"-h"}, "remote-agent.yaml", 0, ""},
      {{"--help"}, "remote-agent.yaml", 0, ""},
      {{"-c"}, "remote-agent.yaml", 2, "flag needs an argument: -c"},
      {{"-x"}, "remote-agent.yaml", 2, "flag provided but not defined: -x"},
      {{"---c"}, "remote-agent.yaml", 2, "bad flag syntax: ---c"},
      {{"-=c"}, "remote-agent.yaml", 2, "bad flag syntax: -=c"},
      {{"-version"}, "remote-agent.yaml", -1, "", true, false},
      {{"--version", "-c", "a.yaml"}, "a.yaml", -1, "", true, false},
      {{"-check"}, "remote-agent.yaml", -1, "", false, true},
      {{"-c=a.yaml", "--check"}, "a.yaml", -1, "", false, true},
      {{"-check", "-version"}, "remote-agent.yaml", -1, "", true, true},
      {{"-version=true"}, "remote-agent.yaml", 2, "flag takes no value: -version"},
      {{"--check=false"}, "remote-agent.yaml", 2, "flag takes no value: -check"},
      {{"-version", "-x"}, "remote-agent.yaml", 2, "flag provided but not defined: -x"},
      {{"-checks"}, "remote-agent.yaml", 2, "flag provided but not defined: -checks"},
  };
  for (const Case& c : cases) {
    agent::Options got = Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.config_path, c.config_path) << where;
    EXPECT_EQ(got.exit_status, c.exit_status) << where;
    EXPECT_EQ(got.message, c.message) << where;
    // version and check are compared only when parsing lets the program go on; when it exits,
    // those fields are not part of the result under test.
    if (c.exit_status < 0) {
      EXPECT_EQ(got.version, c.version) << where;
      EXPECT_EQ(got.check, c.check) << where;
    }
  }
}

}  // namespace
