// The notifier for systemd against a datagram socket of the test's own,
// standing in for the manager's: nothing it does waits for the manager, what
// the socket cannot take is tried again (readiness and stopping until sent,
// of the status lines the latest), and a status stays one valid line.
#include "agent/service/systemd_notifier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "toolkit/fd.h"
#include "toolkit/quote.h"
#include "toolkit/utf8.h"

using namespace std::chrono_literals;

namespace {

// The manager's end: a bound datagram socket that reads only when asked.
class ManagerSocket {
 public:
  explicit ManagerSocket(std::string path) : path_(std::move(path)) {
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr = Address();
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }

  // Sends datagrams of its own until the socket's queue takes no more, as
  // when the manager has stopped reading; returns how many.
  int Fill() {
    toolkit::UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr = Address();
    int sent = 0;
    while (sendto(sender.get(), "FILL=1", 6, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr) == 6) {
      sent++;
    }
    return sent;
  }

  // The next datagram, waiting for it up to the bound; "" when none came.
  std::string Receive(std::chrono::milliseconds bound = 30s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return "";
    char buf[8192];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  const std::string& path() const { return path_; }

 private:
  sockaddr_un Address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  std::string path_;
  toolkit::UniqueFd fd_;
};

// While the manager reads nothing, no report waits for it; once it reads
// again, the notifications that matter arrive in one datagram: readiness and
// stopping, never dropped, and only the latest status line.
TEST(SystemdNotifierTest, AManagerThatDoesNotReadHoldsNothingUpAndLosesNothingThatMatters) {
  testutil::TempDir dir;
  ManagerSocket manager(dir.Path("notify"));
  const int filled = manager.Fill();
  ASSERT_GT(filled, 0);
  auto notifier = agent::NewSystemdNotifier(manager.path(), {.retry_period = 10ms});
  ASSERT_NE(notifier, nullptr);

  auto reports = std::async(std::launch::async, [&] {
    notifier->Ready();
    for (int i = 0; i < 100; i++) notifier->Status("status " + std::to_string(i));
    notifier->Stopping();
    notifier->Status("stopping");
  });
  if (reports.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "a report waited for the manager";
    while (!manager.Receive(1s).empty()) {
    }
  }
  reports.get();

  for (int i = 0; i < filled; i++) ASSERT_EQ(manager.Receive(), "FILL=1") << i;
  EXPECT_EQ(manager.Receive(), "READY=1\nSTOPPING=1\nSTATUS=stopping");
  // Everything was sent: no retry sends it again.
  notifier->Status("after");
  EXPECT_EQ(manager.Receive(), "STATUS=after");
}

// A status line is one line, bounded, and a cut falls between characters.
TEST(SystemdNotifierTest, AStatusIsOneBoundedLineOfValidText) {
  testutil::TempDir dir;
  ManagerSocket manager(dir.Path("notify"));
  auto notifier = agent::NewSystemdNotifier(manager.path());
  ASSERT_NE(notifier, nullptr);
  // Five bytes, then two-byte characters: the bound falls inside one.
  std::string text = "a\nb\rx";
  while (text.size() < 3 * agent::kMaxNotifyStatusBytes) text += "\xC3\xA9";  // é
  notifier->Status(text);
  std::string got = manager.Receive();
  ASSERT_EQ(got.rfind("STATUS=a b x\xC3\xA9", 0), 0u) << got;
  std::string status = got.substr(7);
  EXPECT_EQ(status.size(), agent::kMaxNotifyStatusBytes - 1);
  EXPECT_EQ(toolkit::ToValidUtf8(status), status);
  EXPECT_EQ(status.find('\n'), std::string::npos);
}

// The manager's socket is taken out of the environment, so that no child
// inherits it; an address of another kind, or none, gives no notifier.
TEST(SystemdNotifierTest, TheSocketIsTakenFromTheEnvironment) {
  ASSERT_EQ(setenv("NOTIFY_SOCKET", "@manager", 1), 0);
  EXPECT_EQ(agent::TakeNotifySocket(), "@manager");
  EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(agent::TakeNotifySocket(), "");
  EXPECT_NE(agent::NewSystemdNotifier("@manager"), nullptr);
  for (const char* address : {"", "relative/path", "vsock:2:1", "@"}) {
    EXPECT_EQ(agent::NewSystemdNotifier(address), nullptr) << address;
  }
}

}  // namespace
