// The Reaper with this test process as a child subreaper: adopted processes
// are reaped as they end, while a registered child's exit status stays its
// owner's, even when that child's exit is the first the sweep sees.
#include "toolkit/reaper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/process.h"
#include "toolkit/child.h"
#include "toolkit/process_sweep.h"

namespace toolkit {
namespace {

using namespace std::chrono_literals;

// Waits until the process has exited and been reaped (its /proc entry is
// gone): woken by its pidfd for the exit, then checking for the reaping.
bool WaitReaped(pid_t pid) {
  if (!test_support::ProcessEndsWithin(pid, std::chrono::milliseconds(30s))) return false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    if (!ReadProcessStat(pid)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Runs a shell line that prints the id of a process it leaves behind.
pid_t Orphan(const std::string& script) {
  std::string out;
  auto ended = RunChild(Context::Background(),
                        {.argv = {"/bin/sh", "-c", script},
                         .on_stdout = [&out](std::string_view data) { out.append(data); }});
  EXPECT_TRUE(ended && ended->success());
  return static_cast<pid_t>(std::stol(out));
}

TEST(ReaperTest, ReapsAdoptedProcessesButNeverARegisteredChild) {
  ASSERT_TRUE(Reaper::Get().StartSweeping());
  EXPECT_TRUE(Reaper::Get().StartSweeping()) << "a second start changes nothing";

  // A registered child that has exited and waits for its owner: the first
  // exit any peek sees, hiding the adopted ones behind it.
  auto registered = Child::Start(Context::Background(), {.argv = {"/bin/sh", "-c", "exit 7"}});
  ASSERT_TRUE(registered);
  ASSERT_TRUE(test_support::ProcessEndsWithin(registered->pid(), 30s));

  // Adopted when its parent exits, then ending by itself.
  pid_t adopted = Orphan("sleep 0.05 >/dev/null & echo $!");
  EXPECT_TRUE(WaitReaped(adopted));

  // Adopted and still running: listed until it ends, then reaped.
  pid_t running = Orphan("sleep 300 >/dev/null & echo $!");
  EXPECT_THAT(Reaper::Get().Unregistered(), ::testing::Contains(running));
  kill(running, SIGKILL);
  EXPECT_TRUE(WaitReaped(running));
  EXPECT_THAT(Reaper::Get().Unregistered(), ::testing::Not(::testing::Contains(running)));

  Reaper::Get().Sweep();
  auto status = registered->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Text(), "exit status 7");
}

}  // namespace
}  // namespace toolkit
