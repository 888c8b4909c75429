// The agent log on its own: line shape, file creation and appending, the
// standard-output queue, lines the file cannot take whole, and the file lock.
#include "agent/service/agent_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "toolkit/fd.h"

using namespace std::chrono_literals;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The message of an agent-log line (the text after the prefix and stamp).
std::string Message(const std::string& line) {
  static const std::regex kLine(R"(remote-agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::smatch m;
  return std::regex_match(line, m, kLine) ? std::string(m[1]) : "<malformed: " + line + ">";
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  // Everything in the pipe now, without waiting for more.
  std::string Available() {
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{read_end.get(), POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return text;
      ssize_t n = read(read_end.get(), buf, sizeof buf);
      if (n <= 0) return text;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until text contains needle or the time is up.
  std::string ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (text.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{read_end.get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      ssize_t n = read(read_end.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  toolkit::UniqueFd read_end, write_end;
};

TEST(AgentLogTest, CreatesDirectoriesAndFileWithPrivateModesAndAppends) {
  testutil::TempDir dir;
  std::string path = dir.Path("a/b/agent.log");
  {
    auto log = agent::NewLogger(path);
    ASSERT_TRUE(log) << log.error().message();
    (*log)->Print("first");
    (*log)->Close();
  }
  {
    auto log = agent::NewLogger(path);
    ASSERT_TRUE(log) << log.error().message();
    (*log)->Print("second\n");
    (*log)->Close();
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  std::regex line(R"(remote-agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (first|second)\n)");
  std::string text = ReadAll(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line));
  EXPECT_EQ(m[1], "first");
  std::string rest = m.suffix();
  ASSERT_TRUE(std::regex_match(rest, m, line)) << text;
  EXPECT_EQ(m[1], "second");
}

TEST(AgentLogTest, UnopenableFileIsAnError) {
  testutil::TempDir dir;
  std::string file = dir.Path("plain-file");
  std::ofstream(file) << "x";
  auto log = agent::NewLogger(file + "/agent.log");
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().message().find("plain-file"), std::string::npos) << log.error().message();
}

// Lines from several threads reach standard output and the file identically
// and whole, and Close waits for standard output to take what is queued.
TEST(AgentLogTest, StandardOutputGetsTheSameLinesAsTheFileByClose) {
  testutil::TempDir dir;
  Pipe out;
  auto log = agent::NewLogger(dir.Path("agent.log"), {.stdout_fd = out.write_end.get()});
  ASSERT_TRUE(log) << log.error().message();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) (*log)->Printf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  (*log)->Close();
  std::string file = ReadAll(dir.Path("agent.log"));
  EXPECT_EQ(out.Available(), file);  // 200 short lines fit the pipe
  auto lines = SplitLines(file);
  ASSERT_EQ(lines.size(), 200u);
  int next[4] = {};
  for (const auto& l : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(Message(l).c_str(), "thread %d line %d", &t, &i), 2) << l;
    EXPECT_EQ(i, next[t]++) << "each thread's lines in order";
  }
}

// With standard output a pipe nobody reads, Print never blocks: the file gets
// every line, standard output a prefix of each run of lines, and after every
// gap a notice with the number of lines missing there. Close gives up on
// standard output after its bounded wait.
TEST(AgentLogTest, StandardOutputNobodyReadsDropsLinesThereOnlyAndSaysHowMany) {
  testutil::TempDir dir;
  Pipe out;
  ASSERT_GT(fcntl(out.write_end.get(), F_SETPIPE_SZ, 4096), 0);
  auto log = agent::NewLogger(
      dir.Path("agent.log"),
      {.stdout_fd = out.write_end.get(), .stdout_queue_bytes = 4096, .flush_wait = 100ms});
  ASSERT_TRUE(log) << log.error().message();
  constexpr int kLines = 1000;
  const std::string padding(60, '.');
  for (int i = 0; i < kLines; i++) (*log)->Printf("line %d %s", i, padding);

  // The file has every line, in order (and the notices, if any came).
  int expected = 0;
  for (const auto& l : SplitLines(ReadAll(dir.Path("agent.log")))) {
    int i = -1;
    if (sscanf(Message(l).c_str(), "line %d", &i) == 1) {
      EXPECT_EQ(i, expected++) << l;
    }
  }
  EXPECT_EQ(expected, kLines);

  // Once standard output is read again, the queued lines and the notices
  // come: more than one when the writer got going while lines were still
  // being printed. Read until every line is printed or counted.
  auto accounted = [](const std::string& text) {
    int next = 0, gap = 0;
    for (const auto& l : SplitLines(text)) {
      int i = -1, n = -1;
      std::string message = Message(l);
      if (sscanf(message.c_str(), "line %d", &i) == 1) {
        next = i + 1;
        gap = 0;
      } else if (sscanf(message.c_str(), "dropped %d line", &n) == 1) {
        gap += n;
      }
    }
    return next + gap;
  };
  // The bound only ends a failing run: a sanitizer build on a busy machine
  // may take many seconds to hand the writer thread its turn.
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (accounted(printed) < kLines && std::chrono::steady_clock::now() < deadline) {
    printed += out.ReadUntil("\n", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
  }
  ASSERT_NE(printed.find("for standard output"), std::string::npos) << "the notice never came";
  // One more line after the last notice proves output flows on in order.
  (*log)->Print("flowing again");
  printed += out.ReadUntil("flowing again", 60s);
  int next = 0, gap = 0, dropped = 0;
  bool flowing = false;
  for (const auto& l : SplitLines(printed)) {
    std::string message = Message(l);
    int i = -1, n = -1;
    if (sscanf(message.c_str(), "line %d", &i) == 1) {
      ASSERT_GE(i, next) << "in order";
      EXPECT_EQ(i, next + gap) << "a gap without its notice before line " << i;
      next = i + 1;
      gap = 0;
    } else if (sscanf(message.c_str(), "dropped %d line", &n) == 1) {
      EXPECT_EQ(message, "dropped " + std::to_string(n) + (n == 1 ? " line" : " lines") +
                             " of this log for standard output, which was not being read");
      gap += n;
      dropped += n;
      // The count covers the lines since the last one printed.
      EXPECT_LE(next + gap, kLines);
    } else {
      EXPECT_EQ(message, "flowing again");
      flowing = true;
    }
  }
  EXPECT_TRUE(flowing);
  EXPECT_EQ(next + gap, kLines) << "every line is either printed or counted";
  EXPECT_GT(dropped, 0) << "the queue filled up";

  // Stalled again: Close returns after its bounded wait.
  for (int i = 0; i < 200; i++) (*log)->Printf("stalled %d %s", i, padding);
  auto started = std::chrono::steady_clock::now();
  (*log)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Sets a file size limit for this process, with SIGXFSZ ignored as the
// agent's main does; both are restored at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  sighandler_t old_handler_;
};

// A line the file cannot take whole (here: the file size limit, as with a
// full disk) is cut back out rather than left torn for the next line to glue
// onto, and the count comes as soon as writing works again.
TEST(AgentLogTest, LinesTheFileCannotTakeWholeAreCutBackAndCounted) {
  testutil::TempDir dir;
  std::string path = dir.Path("agent.log");
  auto log = agent::NewLogger(path);
  ASSERT_TRUE(log) << log.error().message();
  (*log)->Print("before the limit");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  {
    FileSizeLimit limit(static_cast<rlim_t>(st.st_size) + 10);  // room for part of a line
    (*log)->Print("cut short by the limit");
    (*log)->Print("refused by the limit");
  }
  (*log)->Print("after the limit");
  (*log)->Close();
  std::vector<std::string> messages;
  for (const auto& l : SplitLines(ReadAll(path))) messages.push_back(Message(l));
  EXPECT_EQ(messages,
            (std::vector<std::string>{"before the limit", "could not write 2 lines to the log file",
                                      "after the limit"}));
}

// One agent per log file: the file is locked while open, a second opener is
// told who holds it, and closing releases it.
TEST(AgentLogTest, SecondOpenerOfTheFileIsRefusedUntilTheFirstCloses) {
  testutil::TempDir dir;
  std::string path = dir.Path("agent.log");
  auto first = agent::NewLogger(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = agent::NewLogger(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "log file " + path + " is locked by another process (pid " +
                                          std::to_string(getpid()) +
                                          "): only one agent may write to a log file");
  (*first)->Close();
  auto third = agent::NewLogger(path);
  EXPECT_TRUE(third) << third.error().message();
}

// Runs fn on a thread of its own and waits for it to return; when it has not
// within the bound, runs unblock (which must make fn return) and fails.
void ExpectReturns(const std::string& what, const std::function<void()>& fn,
                   const std::function<void()>& unblock) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread thread([&] {
    fn();
    returned.set_value();
  });
  if (done.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << what << ": blocked";
    unblock();
  }
  thread.join();
}

// Opens the FIFO at path for reading, which releases a writer blocked in
// open, and returns the reading end.
toolkit::UniqueFd ReadFifo(const std::string& path) {
  return toolkit::UniqueFd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// Only a regular file or /dev/null can be the log: anything else at the path
// (also through a link) is refused at once, with what it is; a FIFO must not
// hold the opener up, whether or not a reader has it open.
TEST(AgentLogTest, APathThatIsNotARegularFileIsRefusedWithoutWaiting) {
  testutil::TempDir dir;
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.Path("read-fifo").c_str(), 0600), 0);
  toolkit::UniqueFd reader = ReadFifo(dir.Path("read-fifo"));
  ASSERT_TRUE(reader.valid());
  ASSERT_EQ(symlink(dir.Path("fifo").c_str(), dir.Path("fifo-link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.Path("zero-link").c_str()), 0);
  toolkit::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir.Path("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string name, kind;
  } cases[] = {
      {"fifo", "a FIFO"},
      {"read-fifo", "a FIFO"},
      {"fifo-link", "a FIFO"},
      {"sock", "a socket"},
      {"zero-link", "a character device"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Path(c.name);
    toolkit::Result<std::unique_ptr<agent::AgentLog>> log = toolkit::Fail("not run");
    ExpectReturns(
        c.name, [&] { log = agent::NewLogger(path); }, [&] { ReadFifo(path); });
    ASSERT_FALSE(log) << c.name;
    EXPECT_EQ(log.error().message(), "log file " + path + " is " + c.kind +
                                         ": the log file must be a regular file or /dev/null");
  }
}

// /dev/null is a log file for an operator who keeps the journal alone: taken
// without the one-agent lock, so that every agent may use it.
TEST(AgentLogTest, DevNullIsTakenWithoutTheLock) {
  testutil::TempDir dir;
  ASSERT_EQ(symlink("/dev/null", dir.Path("null-link").c_str()), 0);
  Pipe out;
  auto first = agent::NewLogger("/dev/null", {.stdout_fd = out.write_end.get()});
  ASSERT_TRUE(first) << first.error().message();
  auto second = agent::NewLogger(dir.Path("null-link"));
  ASSERT_TRUE(second) << second.error().message();
  (*first)->Print("to the journal");
  (*first)->Reopen();
  (*first)->Close();
  std::vector<std::string> lines = SplitLines(out.Available());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "to the journal");
  EXPECT_EQ(Message(lines[1]), "reopened log file /dev/null");
}

// A reopen that finds a FIFO at the path returns at once, says why, and the
// lines go on to the file open before.
TEST(AgentLogTest, ReopenOntoAFifoKeepsTheOpenFile) {
  testutil::TempDir dir;
  std::string path = dir.Path("agent.log");
  auto log = agent::NewLogger(path);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(rename(path.c_str(), dir.Path("agent.log.1").c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ExpectReturns(
      "reopen", [&] { (*log)->Reopen(); }, [&] { ReadFifo(path); });
  (*log)->Print("after");
  (*log)->Close();
  std::vector<std::string> lines = SplitLines(ReadAll(dir.Path("agent.log.1")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "could not reopen log file: log file " + path +
                                   " is a FIFO: the log file must be a regular file or "
                                   "/dev/null; writing on to the file open before");
  EXPECT_EQ(Message(lines[1]), "after");
}

}  // namespace
