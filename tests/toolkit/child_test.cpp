// Child against real small processes: how they end, what they get on their
// streams, and what the context's end does to them and to what they started.
#include "toolkit/child.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "toolkit/mutex.h"

namespace toolkit {
namespace {

using namespace std::chrono_literals;

// A pipe whose ends close with the test.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  // Everything written until the write end closes (which the caller does).
  std::string ReadAll() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ReadRetry(read_end.get(), buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  UniqueFd read_end, write_end;
};

// What a run gave: the outcome's text (or the error's), and both outputs.
struct Outcome {
  std::string ended;
  std::string out, err;
};

Outcome RunToEnd(ChildOptions options, const ContextPtr& ctx = Context::Background()) {
  Outcome run;
  options.on_stdout = [&run](std::string_view data) { run.out.append(data); };
  options.on_stderr = [&run](std::string_view data) { run.err.append(data); };
  auto ended = RunChild(ctx, std::move(options));
  run.ended = ended ? ended->Text() : "error: " + ended.error().message();
  return run;
}

TEST(ChildTest, ReportsHowTheChildEndedAndWhatItPrinted) {
  const std::string large(1 << 20, 'x');  // more than any pipe holds: fed while drained
  struct Case {
    std::vector<std::string> argv;
    std::string_view input;
    std::string ended, out, err;
  } cases[] = {
      {{"/bin/true"}, "", "exit status 0", "", ""},
      {{"/bin/false"}, "", "exit status 1", "", ""},
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", "exit status 3", "out\n", "err\n"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "", "signal: terminated", "", ""},
      {{"/bin/cat"}, "hello\n", "exit status 0", "hello\n", ""},
      {{"/bin/cat"}, large, "exit status 0", large, ""},
      // Input the child never reads is no fault of the run.
      {{"/bin/sh", "-c", "exec 0<&-; echo closed"}, large, "exit status 0", "closed\n", ""},
  };
  for (const auto& c : cases) {
    Outcome run = RunToEnd({.argv = c.argv, .pipe_stdin = true, .input = c.input});
    EXPECT_EQ(run.ended, c.ended) << c.argv.back();
    EXPECT_TRUE(run.out == c.out) << c.argv.back() << ": " << run.out.size() << " bytes";
    EXPECT_EQ(run.err, c.err) << c.argv.back();
  }
}

TEST(ChildTest, StreamsEnvironmentAndDirectory) {
  Pipe given_in;
  ASSERT_TRUE(WriteAll(given_in.write_end.get(), "from a descriptor\n", 18));
  given_in.write_end.reset();
  UniqueFd usr(::open("/usr", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(usr.valid());
  struct Case {
    std::string name;
    ChildOptions options;
    std::string out;
  } cases[] = {
      {"unpiped input is /dev/null", {.argv = {"/bin/readlink", "/proc/self/fd/0"}}, "/dev/null\n"},
      {"standard input from a descriptor",
       {.argv = {"/bin/cat"}, .stdin_fd = given_in.read_end.get()},
       "from a descriptor\n"},
      {"the environment given",
       {.argv = {"/usr/bin/env"}, .env = {{"A=1", "B=two"}}},
       "A=1\nB=two\n"},
      {"the directory given", {.argv = {"/bin/pwd"}, .directory_fd = usr.get()}, "/usr\n"},
  };
  for (auto& c : cases) {
    Outcome run = RunToEnd(std::move(c.options));
    EXPECT_EQ(run.ended, "exit status 0") << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
  }

  // Output to a descriptor of the caller's, which both streams may share;
  // a stream with neither a sink nor a descriptor goes to /dev/null.
  struct OutCase {
    std::string script;
    bool share;
    std::string out;
  } out_cases[] = {
      {"echo one; echo two >&2", true, "one\ntwo\n"},
      {"readlink /proc/self/fd/2; echo lost >&2", false, "/dev/null\n"},
  };
  for (const auto& c : out_cases) {
    Pipe out;
    auto ended = RunChild(Context::Background(), {.argv = {"/bin/sh", "-c", c.script},
                                                  .stdout_fd = out.write_end.get(),
                                                  .stderr_fd = c.share ? out.write_end.get() : -1});
    out.write_end.reset();
    ASSERT_TRUE(ended) << c.script;
    EXPECT_EQ(out.ReadAll(), c.out) << c.script;
  }
}

TEST(ChildTest, FailuresToStartAreErrorValues) {
  UniqueFd file(::open("/etc/passwd", O_PATH | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  struct Case {
    ChildOptions options;
    ContextPtr ctx;
    std::string error;
  } cases[] = {
      {{.argv = {"/nonexistent/cli"}},
       Context::Background(),
       "start /nonexistent/cli: No such file or directory"},
      {{.argv = {"/etc/passwd"}}, Context::Background(), "start /etc/passwd: Permission denied"},
      {{.argv = {"/bin/true"}, .directory_fd = file.get(), .directory_name = "/etc/passwd"},
       Context::Background(),
       "chdir /etc/passwd: Not a directory"},
      {{.argv = {"/bin/true"}}, cancelled, "context canceled"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(RunToEnd(std::move(c.options), c.ctx).ended, "error: " + c.error);
  }
}

// Waits, on the test's thread, for what a sink saw on another one.
class Seen {
 public:
  void Add(std::string_view data) {
    MutexLock lock(&mu_);
    text_.append(data);
    cv_.SignalAll();
  }
  // The first line once it is complete.
  std::string FirstLine() {
    MutexLock lock(&mu_);
    while (text_.find('\n') == std::string::npos) cv_.Wait(&mu_);
    return text_.substr(0, text_.find('\n'));
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::string text_ GUARDED_BY(mu_);
};

// The whole group dies at the context's end, a grandchild with it, and the
// kill comes from the cancelling thread while another one is in Wait.
TEST(ChildTest, ContextEndKillsTheWholeGroup) {
  auto ctx = Context::WithCancel(Context::Background());
  Seen seen;
  auto child = Child::Start(ctx, {.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; wait"},
                                  .on_stdout = [&seen](std::string_view data) { seen.Add(data); }});
  ASSERT_TRUE(child);
  Result<ExitStatus> ended = Fail("not run");
  std::thread waiter([&] { ended = child->Wait(); });
  pid_t grandchild = std::stoi(seen.FirstLine());
  ctx->Cancel();
  waiter.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Text(), "signal: killed");
  EXPECT_TRUE(test_support::ProcessEndsWithin(grandchild, 10s));
}

// A process that left the group (a new session) keeps the output pipe open
// after the kill: either the output is abandoned at the context's end, or
// the drain limits end the read. It prints its id once it has left, so the
// kill cannot come first.
TEST(ChildTest, EscapedProcessDoesNotHoldWaitAfterTheKill) {
  struct Case {
    std::string name;
    bool abandon;
    DrainLimits limits;
  } cases[] = {
      {"abandoned at the end", true, {}},
      {"drain limits", false, {.idle = 10ms, .total = 10ms}},
  };
  for (const auto& c : cases) {
    auto ctx = Context::WithCancel(Context::Background());
    std::string out;
    pid_t escaped = 0;
    auto ended = RunChild(
        ctx, {.argv = {"/bin/sh", "-c", "setsid /bin/sh -c 'echo $$; exec sleep 1000' & wait"},
              .on_stdout =
                  [&](std::string_view data) {
                    out.append(data);
                    if (out.find('\n') == std::string::npos) return;
                    if (escaped == 0) escaped = std::stoi(out);
                    ctx->Cancel();
                  },
              .limits = c.limits,
              .abandon_output_on_cancel = c.abandon});
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended->Text(), "signal: killed") << c.name;
    ASSERT_GT(escaped, 0) << c.name;
    EXPECT_FALSE(test_support::ProcessEnded(escaped)) << c.name << ": it did escape";
    ::kill(escaped, SIGKILL);
  }
}

TEST(ChildTest, SignalReachesTheChild) {
  Child* self = nullptr;
  auto child = Child::Start(Context::Background(),
                            {.argv = {"/bin/sh", "-c", "echo ready; exec sleep 1000"},
                             .on_stdout = [&self](std::string_view) { self->Signal(SIGTERM); }});
  ASSERT_TRUE(child);
  self = &*child;
  auto ended = child->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Text(), "signal: terminated");
}

// The process group field of /proc/PID/stat.
pid_t GroupOf(const std::string& stat) {
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t parent = 0, group = 0;
  fields >> state >> parent >> group;
  return group;
}

TEST(ChildTest, LeadsANewProcessGroupUnlessAskedNotTo) {
  for (bool new_group : {true, false}) {
    std::string stat;
    auto child = Child::Start(Context::Background(),
                              {.argv = {"/bin/cat", "/proc/self/stat"},
                               .new_process_group = new_group,
                               .on_stdout = [&stat](std::string_view data) { stat.append(data); }});
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    ASSERT_TRUE(child->Wait());
    EXPECT_EQ(GroupOf(stat), new_group ? pid : ::getpgrp()) << new_group;
  }
}

// Only the three standard streams reach the child, whether they are pipes or
// the caller's descriptors, even next to one opened without close-on-exec.
TEST(ChildTest, NoDescriptorLeaksIntoTheChild) {
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  ASSERT_EQ(::dup2(leaky.get(), 57), 57);
  UniqueFd leaky_high(57);

  Outcome piped = RunToEnd({.argv = {"/bin/ls", "/proc/self/fd"}, .pipe_stdin = true});
  EXPECT_EQ(piped.out, "0\n1\n2\n3\n");  // 3 is ls's own listing

  Pipe out;
  auto ended = RunChild(Context::Background(), {.argv = {"/bin/ls", "/proc/self/fd"},
                                                .stdin_fd = leaky.get(),
                                                .stdout_fd = out.write_end.get(),
                                                .stderr_fd = out.write_end.get()});
  out.write_end.reset();
  ASSERT_TRUE(ended);
  EXPECT_EQ(out.ReadAll(), "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace toolkit
