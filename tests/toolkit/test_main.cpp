// The test binary's entry: SIGPIPE ignored as the agent's main does, so a
// write to a child that closed its input gives EPIPE instead of killing us.
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
