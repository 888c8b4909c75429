#include "agent/cli/workspace.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "support/swap_race.h"
#include "support/temp_dir.h"
#include "toolkit/child.h"
#include "toolkit/path.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Opens the working directory as a turn does: the directory, or "error: " +
// text.
std::string Resolve(const std::string& root, const std::string& wd) {
  auto opened = Workspace::Open(root, wd);
  if (!opened) return "error: " + opened.error().message();
  return opened->path();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ProbesLeft(const std::string& dir) {
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".tovrel-write-check-", 0) == 0) {
      left.push_back(e.path());
    }
  }
  return left;
}

TEST(CleanPathTest, Lexical) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "."},
               {".", "."},
               {"a//b/./c/", "a/b/c"},
               {"a/../..", ".."},
               {"/../a", "/a"},
               {"./.tovrel//conversations/42/", ".tovrel/conversations/42"},
               {"a/b/../../c", "c"},
               {"//", "/"},
               {"..cache/x", "..cache/x"}};
  for (const auto& c : cases) EXPECT_EQ(toolkit::CleanPath(c.in), c.out) << c.in;
}

TEST(WithinRootTest, Table) {
  EXPECT_TRUE(WithinRoot("/r", "/r"));
  EXPECT_TRUE(WithinRoot("/r", "/r/a/b"));
  EXPECT_TRUE(WithinRoot("/r", "/r/..cache"));
  EXPECT_FALSE(WithinRoot("/r", "/"));
  EXPECT_FALSE(WithinRoot("/r", "/rx"));
  EXPECT_FALSE(WithinRoot("/r/a", "/r"));
  EXPECT_TRUE(WithinRoot("/", "/etc"));
  EXPECT_FALSE(WithinRoot("/r", "r/a"));
}

TEST(AgentManagedShapeTest, Table) {
  for (const char* yes :
       {".tovrel/conversations/42", "./.tovrel//conversations/42/", ".tovrel/conversations/+7",
        ".tovrel/conversations/007", ".tovrel/x/../conversations/9223372036854775807"}) {
    EXPECT_TRUE(IsAgentManagedWorkspace(yes)) << yes;
  }
  for (const char* no :
       {".tovrel/conversations/0", ".tovrel/conversations/-3", ".tovrel/conversations/abc",
        ".tovrel/conversations/42/x", ".TOVREL/conversations/42", ".tovrel/Conversations/42",
        ".tovrel/conversations/9223372036854775808", ".tovrel/conversations/",
        "/.tovrel/conversations/1", ".tovrel/conversations/+", ".tovrel/conversations/++1",
        ".tovrel/conversations/ 1"}) {
    EXPECT_FALSE(IsAgentManagedWorkspace(no)) << no;
  }
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_root_ = tmp_.Make("real-root");
    tmp_.Make("real-root/proj");
    tmp_.Make("real-root/other");
    tmp_.Make("outside");
    tmp_.Write("real-root/file.txt", "x");
    fs::create_symlink(tmp_.Path("outside"), tmp_.Path("real-root/escape"));
    fs::create_symlink("other", tmp_.Path("real-root/inner"));
    fs::create_symlink("real-root", tmp_.Path("root-link"));
    root_ = tmp_.Path("root-link");  // the configured root is itself a link
  }
  testutil::TempDir tmp_;
  std::string real_root_, root_;
};

TEST_F(WorkspaceTest, ResolutionTable) {
  const std::string r = real_root_;
  struct Case {
    std::string wd, expected;
  } cases[] = {
      {"", "error: working directory is required"},
      {" \t ", "error: working directory is required"},
      {"/srv/app", "error: working directory must be relative to workspace-root"},
      {" /srv/app", "error: working directory must be relative to workspace-root"},
      {".", r},
      {"sub/..", r},
      {" proj/ ", r + "/proj"},
      {"../x", "error: project directory escapes workspace-root"},
      {"a/../../x", "error: project directory escapes workspace-root"},
      {"..", "error: project directory escapes workspace-root"},
      {"escape", "error: project directory escapes workspace-root"},
      {"inner", r + "/other"},
      {"missing", "error: project directory must already exist: realpath " + r +
                      "/missing: No such file or directory"},
      {"file.txt", "error: project working directory is not a directory"},
      // Not agent-managed: nothing is created, so it must exist.
      {".tovrel/conversations/0", "error: project directory must already exist: realpath " + r +
                                      "/.tovrel/conversations/0: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(root_, c.wd), c.expected) << "[" << c.wd << "]";
  EXPECT_FALSE(Exists(r + "/.tovrel"));
  EXPECT_TRUE(ProbesLeft(r).empty());
  EXPECT_TRUE(ProbesLeft(r + "/proj").empty());
}

TEST_F(WorkspaceTest, AgentManagedWorkspaceIsCreatedWith0750AndReused) {
  ::umask(022);
  EXPECT_EQ(Resolve(root_, "./.tovrel//conversations/42/"),
            real_root_ + "/.tovrel/conversations/42");
  for (const char* level : {"/.tovrel", "/.tovrel/conversations", "/.tovrel/conversations/42"}) {
    struct stat st;
    ASSERT_EQ(::lstat((real_root_ + level).c_str(), &st), 0) << level;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u) << level;
  }
  // Existing levels are used as they are.
  ::chmod((real_root_ + "/.tovrel").c_str(), 0700);
  EXPECT_EQ(Resolve(root_, ".tovrel/conversations/42"), real_root_ + "/.tovrel/conversations/42");
  EXPECT_EQ(Resolve(root_, ".tovrel/conversations/+7"), real_root_ + "/.tovrel/conversations/+7");
  EXPECT_EQ(Resolve(root_, ".tovrel/conversations/007"), real_root_ + "/.tovrel/conversations/007");
  struct stat st;
  ::lstat((real_root_ + "/.tovrel").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(WorkspaceTest, AgentManagedLevelsMustBeRealDirectories) {
  // .tovrel is a link to a directory inside the root: still refused.
  fs::create_symlink("other", tmp_.Path("real-root/.tovrel"));
  EXPECT_EQ(Resolve(root_, ".tovrel/conversations/1"),
            "error: agent-managed workspace path must contain directories only");
  EXPECT_FALSE(Exists(real_root_ + "/other/conversations"));
  fs::remove(tmp_.Path("real-root/.tovrel"));
  tmp_.Make("real-root/.tovrel");
  tmp_.Write("real-root/.tovrel/conversations", "file");
  EXPECT_EQ(Resolve(root_, ".tovrel/conversations/1"),
            "error: agent-managed workspace path must contain directories only");
}

TEST_F(WorkspaceTest, RootThatCannotBeResolved) {
  fs::remove(tmp_.Path("root-link"));
  fs::create_symlink("nowhere", tmp_.Path("root-link"));
  EXPECT_EQ(Resolve(root_, "proj"),
            "error: resolve workspace root: realpath " + root_ + ": No such file or directory");
  EXPECT_EQ(Resolve(root_, ".tovrel/conversations/5"),
            "error: resolve workspace root: realpath " + root_ + ": No such file or directory");
}

// The resolution half of the confinement race (the turn half is in the
// executor tests): while the project directory and a link to a directory
// outside the root keep trading places, every resolution either refuses or
// yields the project directory itself, and no write probe is ever created
// outside.
TEST_F(WorkspaceTest, ProjectSwappedForALinkIsNeverProbedOutside) {
  const std::string outside = tmp_.Path("outside");
  struct stat project;
  ASSERT_EQ(::stat(tmp_.Path("real-root/proj").c_str(), &project), 0);
  testutil::CreationWatch watch(outside);
  int resolved = 0, refused = 0;
  {
    testutil::ExchangeLoop swap(real_root_, "proj", "escape");
    for (int i = 0; i < 1000; i++) {
      auto got = Workspace::Open(root_, "proj");
      if (!got) {
        EXPECT_EQ(got.error().message(), "project directory escapes workspace-root");
        refused++;
        continue;
      }
      resolved++;
      // The very project directory, under whichever name it had at that moment.
      struct stat st;
      ASSERT_EQ(::fstat(got->fd(), &st), 0);
      EXPECT_TRUE(st.st_dev == project.st_dev && st.st_ino == project.st_ino) << got->path();
      EXPECT_THAT(got->path(), ::testing::AnyOf(real_root_ + "/proj", real_root_ + "/escape"));
    }
  }
  EXPECT_THAT(watch.Names(), IsEmpty()) << resolved << " resolved, " << refused << " refused";
}

// UBSan's vptr check needs a pipe of its own the first time it meets a
// vtable; in a process with no descriptor left it takes every such object
// for an invalid one and, as it may not recover, stops the process. Its
// cache of checked types exists exactly when that check is compiled in.
extern "C" __attribute__((weak)) uintptr_t __ubsan_vptr_type_cache[];
bool VptrChecksCompiledIn() {
  uintptr_t* volatile cache = __ubsan_vptr_type_cache;
  return cache != nullptr;
}

// Runs a helper mode of this test binary (see main below) to its end and
// gives what it printed; its complaints go to the test's standard error.
std::string RunHelper(std::vector<std::string> argv) {
  std::string text;
  auto ended =
      toolkit::RunChild(toolkit::Context::Background(),
                        {.argv = std::move(argv),
                         .on_stdout = [&text](std::string_view data) { text.append(data); },
                         .stderr_fd = STDERR_FILENO});
  EXPECT_TRUE(ended && ended->success()) << (ended ? ended->Text() : ended.error().message());
  return text;
}

// Runs the resolution in a fresh copy of this binary whose descriptor table
// is full but for `free` slots (see main below).
std::string ResolveWithFreeDescriptors(const std::string& root, const std::string& wd, int free) {
  return RunHelper(
      {"/proc/self/exe", "--resolve-with-free-descriptors", std::to_string(free), root, wd});
}

// Running out of descriptors at any step of the check is reported as what
// failed, never as a directory the agent may not write. Each step holds one
// descriptor more than the one before: the root, the project directory, the
// write probe.
TEST_F(WorkspaceTest, DescriptorExhaustionNamesTheFailedStep) {
  if (VptrChecksCompiledIn()) {
    GTEST_SKIP() << "UBSan's vptr check cannot run without a free descriptor";
  }
  const std::string proj = real_root_ + "/proj";
  const std::string probe = proj + "/.tovrel-write-check-";
  struct Case {
    int free;
    std::string starts;
  } cases[] = {
      {0, "error: resolve workspace root: open " + real_root_ + ": "},
      {1, "error: open project working directory: open " + proj + ": "},
      {2, "error: create project write probe: open " + probe},
  };
  for (const auto& c : cases) {
    std::string got = ResolveWithFreeDescriptors(root_, "proj", c.free);
    EXPECT_THAT(got, StartsWith(c.starts)) << c.free;
    EXPECT_THAT(got, ::testing::EndsWith(": Too many open files")) << c.free;
  }
  EXPECT_EQ(ResolveWithFreeDescriptors(root_, "proj", 3), proj);
  EXPECT_TRUE(ProbesLeft(proj).empty());
}

// Permission cases run as uid 65534: the machines run as root, for whom
// every directory is writable. The test binary re-runs itself under setpriv
// in helper mode (see main below) and prints the helper's answer.
std::string ResolveAsNobody(const testutil::TempDir& tmp, const std::string& root,
                            const std::string& wd) {
  std::string copy = tmp.Path("workspace_tests_copy");
  if (!Exists(copy)) {
    fs::copy_file("/proc/self/exe", copy);
    ::chmod(copy.c_str(), 0755);
  }
  return RunHelper({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                    copy, "--resolve-helper", root, wd});
}

TEST_F(WorkspaceTest, PermissionCasesAsUnprivilegedUser) {
  ::chown(real_root_.c_str(), 65534, 65534);
  ::chown(tmp_.Path("real-root/proj").c_str(), 65534, 65534);
  EXPECT_EQ(ResolveAsNobody(tmp_, root_, "proj"), real_root_ + "/proj");

  // Read-only project directory: the probe's creation fails; nothing left.
  tmp_.Make("real-root/readonly", 0555);
  std::string got = ResolveAsNobody(tmp_, root_, "readonly");
  EXPECT_THAT(got, StartsWith("error: project working directory is not writable by the agent "
                              "user: open " +
                              real_root_ + "/readonly/.tovrel-write-check-"));
  EXPECT_THAT(got, HasSubstr(": Permission denied"));
  EXPECT_TRUE(ProbesLeft(real_root_ + "/readonly").empty());

  // A directory the agent may not search.
  tmp_.Make("real-root/closed/inner", 0755);
  ::chmod(tmp_.Path("real-root/closed").c_str(), 0700);
  EXPECT_EQ(ResolveAsNobody(tmp_, root_, "closed/inner"),
            "error: project directory must already exist: realpath " + real_root_ +
                "/closed/inner: Permission denied");

  // An agent-managed workspace under a root the agent may not write.
  ::chown(real_root_.c_str(), 0, 0);
  EXPECT_EQ(
      ResolveAsNobody(tmp_, root_, ".tovrel/conversations/3"),
      "error: create agent-managed workspace: mkdir " + real_root_ + "/.tovrel: Permission denied");

  // Existing levels the agent may search and write but not list: a walk
  // needs no read permission.
  tmp_.Make("real-root/.tovrel/conversations", 0750);
  for (const char* level : {"real-root/.tovrel", "real-root/.tovrel/conversations"}) {
    ::chown(tmp_.Path(level).c_str(), 65534, 65534);
  }
  ::chmod(tmp_.Path("real-root/.tovrel").c_str(), 0311);
  EXPECT_EQ(ResolveAsNobody(tmp_, root_, ".tovrel/conversations/9"),
            real_root_ + "/.tovrel/conversations/9");
}

}  // namespace
}  // namespace agent

// The helper modes the tests above start this binary in (as another user or
// with few descriptors); -1 when argv asks for none of them.
int WorkspaceHelperMain(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--resolve-helper") {
    std::cout << agent::Resolve(argv[2], argv[3]);
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--resolve-with-free-descriptors") {
    // A small table, filled up but for the requested number of slots; the
    // fillers are closed again before anything else needs a descriptor.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    for (int i = std::stoi(argv[2]); i > 0 && !fillers.empty(); i--) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    std::string got = agent::Resolve(argv[3], argv[4]);
    for (int fd : fillers) ::close(fd);
    std::cout << got;
    return 0;
  }
  return -1;
}
