// The test binary's entry: SIGPIPE ignored as the agent's main does, so a
// write to a child that closed its input gives EPIPE instead of killing us.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // As the agent's main does: the reaper's tests make this process a
  // subreaper that takes SIGCHLD from a signalfd, so every thread blocks it.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
