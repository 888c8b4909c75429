// The test binary's entry: the workspace tests' helper modes first; then the
// tests, with SIGPIPE ignored as the agent's main does, so a write to a child
// that closed its input gives EPIPE instead of killing us.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

int WorkspaceHelperMain(int argc, char** argv);  // workspace_test.cpp

int main(int argc, char** argv) {
  if (int status = WorkspaceHelperMain(argc, argv); status >= 0) return status;
  ::signal(SIGPIPE, SIG_IGN);
  // As the agent's main does: the reaper (made a subreaper by the tests that
  // contain turns) takes SIGCHLD from a signalfd, so every thread blocks it.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
