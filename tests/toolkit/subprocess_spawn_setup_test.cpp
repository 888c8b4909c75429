// A failed posix_spawn set-up call ends the start. The calls cannot be made
// to fail from outside (they fail only when memory runs out, and glibc
// checks no descriptor given to addfchdir_np), so this binary defines the
// ones named below itself: a definition in the executable takes the place of
// the C library's for every caller linked into it. Each fails on demand and
// otherwise forwards to the library's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/fake_cli.h"

namespace {

std::atomic<const char*> failing_call{nullptr};

bool Fails(const char* name) {
  const char* failing = failing_call.load();
  return failing != nullptr && std::strcmp(failing, name) == 0;
}

}  // namespace

#define FAIL_ON_DEMAND(name, params, args)                                               \
  extern "C" int name params noexcept {                                                  \
    if (Fails(#name)) return ENOMEM;                                                     \
    static const auto real = reinterpret_cast<int(*) params>(::dlsym(RTLD_NEXT, #name)); \
    return real args;                                                                    \
  }

FAIL_ON_DEMAND(posix_spawnattr_init, (posix_spawnattr_t * attr), (attr))
FAIL_ON_DEMAND(posix_spawn_file_actions_init, (posix_spawn_file_actions_t * actions), (actions))
FAIL_ON_DEMAND(posix_spawnattr_setsigdefault, (posix_spawnattr_t * attr, const sigset_t* set),
               (attr, set))
FAIL_ON_DEMAND(posix_spawn_file_actions_addfchdir_np,
               (posix_spawn_file_actions_t * actions, int fd), (actions, fd))
FAIL_ON_DEMAND(posix_spawn_file_actions_adddup2,
               (posix_spawn_file_actions_t * actions, int fd, int target), (actions, fd, target))
FAIL_ON_DEMAND(posix_spawn_file_actions_addclosefrom_np,
               (posix_spawn_file_actions_t * actions, int from), (actions, from))

namespace agent {
namespace {

// Left unchecked, each failure would start the CLI without what the call
// sets up: in the agent's directory, with the agent's descriptors (like
// libcurl's sockets, here descriptor 57), or with its signal settings.
TEST(SpawnSetupTest, EveryFailedCallEndsTheStart) {
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  for (const char* call :
       {"posix_spawnattr_init", "posix_spawn_file_actions_init", "posix_spawnattr_setsigdefault",
        "posix_spawn_file_actions_addfchdir_np", "posix_spawn_file_actions_adddup2",
        "posix_spawn_file_actions_addclosefrom_np"}) {
    testutil::TurnFixture f;
    Executor executor = f.WithClaude("ls /proc/self/fd > \"$0.ran\"");
    failing_call = call;
    TurnResult r = f.RunTurn(executor);
    failing_call = nullptr;
    EXPECT_FALSE(r.success) << call;
    EXPECT_EQ(r.error_message,
              "start " + f.config_.claude_command + ": " + call + ": Cannot allocate memory");
    EXPECT_NE(::access((f.config_.claude_command + ".ran").c_str(), F_OK), 0) << call;
  }
  ::close(57);
  ::close(leaked);
  // Disarmed, the same turn runs.
  testutil::TurnFixture f;
  TurnResult r = f.RunTurn(f.WithClaude("echo ran"));
  EXPECT_TRUE(r.success) << r.error_message;
}

}  // namespace
}  // namespace agent
