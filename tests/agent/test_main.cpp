// The test binary's entry: the workspace tests' helper modes first; then the
// tests, with SIGPIPE ignored as the agent's main does, so a write to a child
// that closed its input gives EPIPE instead of killing us.
#include <gtest/gtest.h>
#include <signal.h>

int WorkspaceHelperMain(int argc, char** argv);  // workspace_test.cpp

int main(int argc, char** argv) {
  if (int status = WorkspaceHelperMain(argc, argv); status >= 0) return status;
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
