// The real agent under a stand-in for systemd's notification socket: a unix
// datagram socket named by NOTIFY_SOCKET, as a unit of Type=notify gets. The
// agent reports readiness, then a status line for each phase (registering,
// registered and idle, running a turn, controller unreachable), and that it
// is stopping.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "controller/local_controller.h"
#include "e2e/agent_process.h"

using namespace std::chrono_literals;

namespace {

// Receives the agent's notifications, one assignment ("READY=1",
// "STATUS=...") at a time, in arrival order.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind " + path);
    }
    chmod(path.c_str(), 0777);  // the agent runs as another user
  }
  ~NotifySocket() { close(fd_); }

  // Waits for an assignment that matches pattern; every assignment received
  // on the way is kept in seen().
  bool WaitFor(const std::string& pattern, std::chrono::milliseconds timeout = 15s) {
    std::regex re(pattern);
    for (size_t i = checked_; i < seen_.size(); i++) {
      if (std::regex_match(seen_[i], re)) {
        checked_ = i + 1;
        return true;
      }
    }
    checked_ = seen_.size();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string message(buf, static_cast<size_t>(n));
      size_t start = 0;
      while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        seen_.push_back(message.substr(start, end - start));
        start = end + 1;
      }
      for (; checked_ < seen_.size(); checked_++) {
        if (std::regex_match(seen_[checked_], re)) {
          checked_++;
          return true;
        }
      }
    }
  }

  std::string Seen() const {
    std::string all;
    for (const auto& s : seen_) all += s + "\n";
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> seen_;
  size_t checked_ = 0;  // seen_ before this index is consumed
};

TEST(AgentNotify, ReadinessAndStatusReachTheServiceManager) {
  controller::Options options;
  options.registration_token = "notify-registration-secret";
  auto started = controller::LocalController::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  auto controller = std::move(*started);
  e2e::AgentProcess agent(e2e::AgentSetup{controller->BaseUrl(), options.registration_token});
  NotifySocket notify(agent.dir() + "/notify.sock");
  agent.Start(-1, {"NOTIFY_SOCKET=" + agent.dir() + "/notify.sock"});

  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)";
  ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.Seen() << agent.ReadStderr();
  ASSERT_TRUE(notify.WaitFor("STATUS=registering")) << notify.Seen();
  ASSERT_TRUE(notify.WaitFor(R"(STATUS=registered as \d+; idle)")) << notify.Seen();

  controller::CommandOrder order;
  order.cli_type = "claude";
  order.permission_mode = "FULL_ACCESS";
  order.working_directory = ".";
  order.prompt = "stream";
  auto turn = controller->QueueCommand(order);
  std::string id = turn.assistant_message_id.String();
  ASSERT_TRUE(notify.WaitFor(R"(STATUS=registered as \d+; running turn )" + id +
                             R"( \(CLAUDE\) since )" + time))
      << notify.Seen();
  agent.CreateWorkspaceFile("release");
  ASSERT_TRUE(notify.WaitFor(R"(STATUS=registered as \d+; idle)")) << notify.Seen();

  // The controller goes away: the next poll cannot reach it.
  controller.reset();
  ASSERT_TRUE(
      notify.WaitFor(R"(STATUS=registered as \d+; idle; controller unreachable since )" + time))
      << notify.Seen();

  agent.Signal(SIGTERM);
  ASSERT_TRUE(notify.WaitFor("STOPPING=1")) << notify.Seen();
  ASSERT_TRUE(notify.WaitFor("STATUS=stopping")) << notify.Seen();
  EXPECT_EQ(agent.Wait(15s), 0);
}

// A manager that has stopped reading its socket neither stops the agent nor
// holds up its stop: turns go on being taken and reported long past the
// socket's queue (ten datagrams), SIGTERM ends the agent as usual, and the
// readiness is among what the manager finds when it reads again. No child
// inherits the socket: the version probe and each turn's CLI record what
// they see of it.
TEST(AgentNotify, AStalledManagerHoldsNothingUpAndNoChildInheritsTheSocket) {
  controller::Options options;
  options.registration_token = "notify-registration-secret";
  // A turn offered while the previous one is still being wound up is
  // ignored by the agent: offer it again soon.
  options.ack_timeout = 1s;
  auto started = controller::LocalController::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  auto controller = std::move(*started);
  e2e::AgentProcess agent(e2e::AgentSetup{controller->BaseUrl(), options.registration_token});
  const std::string seen = agent.dir() + "/children.txt";
  {
    std::ofstream cli(agent.cli(), std::ios::trunc);
    cli << "#!/bin/sh\n"
        << "echo \"${NOTIFY_SOCKET-unset} $1\" >> " << seen << "\n"
        << "if [ \"$1\" = --version ]; then echo 'fake-codex 1.2.3'; exit 0; fi\n"
        << "cat >/dev/null\n"
        << "echo done\n";
  }
  chmod(agent.cli().c_str(), 0755);
  NotifySocket notify(agent.dir() + "/notify.sock");  // not read until the agent has ended
  agent.Start(-1, {"NOTIFY_SOCKET=" + agent.dir() + "/notify.sock"});

  // Each turn changes the status twice.
  for (int i = 0; i < 8; i++) {
    controller::CommandOrder order;
    order.cli_type = "claude";
    order.permission_mode = "FULL_ACCESS";
    order.working_directory = ".";
    order.prompt = "turn " + std::to_string(i);
    auto turn = controller->QueueCommand(order);
    ASSERT_TRUE(controller->WaitFor(
        [&] { return !controller->Results(turn.assistant_message_id).empty(); }, 20s))
        << "turn " << i << " was not reported\n"
        << agent.ReadStdout() << agent.ReadStderr();
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0);
  EXPECT_TRUE(notify.WaitFor("READY=1")) << notify.Seen();

  std::ifstream in(seen);
  int children = 0;
  for (std::string line; std::getline(in, line); children++) {
    EXPECT_EQ(line.rfind("unset ", 0), 0u) << line;
  }
  EXPECT_EQ(children, 9) << "the version probe and eight turns";
}

}  // namespace
