// The status line the agent gives its service manager, phase by phase, and
// that an unchanged line is not sent again.
#include "agent/service/service_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/client/client.h"
#include "toolkit/quote.h"
#include "toolkit/utf8.h"

namespace {

class RecordingNotifier : public agent::StatusNotifier {
 public:
  void Ready() override { sent.push_back("READY=1"); }
  void Stopping() override { sent.push_back("STOPPING=1"); }
  void Status(std::string_view text) override { sent.push_back("STATUS=" + std::string(text)); }
  std::vector<std::string> sent;
};

TEST(ServiceStatusTest, PhasesMakeOneLineEach) {
  using std::chrono::system_clock;
  const system_clock::time_point t1 = system_clock::from_time_t(1767225600);  // 2026-01-01
  const system_clock::time_point t2 = t1 + std::chrono::seconds(90);
  auto notifier = std::make_shared<RecordingNotifier>();
  agent::ServiceStatus status(notifier);
  const toolkit::Error unreachable("Get \"http://x\": Connection refused");
  const toolkit::Error refused = agent::MakeApiError("invalid registration token", "401", 401);

  status.Ready();
  status.Registering();
  status.ControllerFailed(refused, t1);
  status.ControllerFailed(refused, t2);  // the first failure's time stays
  status.Registered(snowflake::ID(42));
  status.ControllerReached();  // unchanged: not sent again
  status.TurnStarted(snowflake::ID(7), "codex\n", t1);
  status.ControllerFailed(unreachable, t2);
  status.Registering();  // the token was refused meanwhile; the turn runs on
  status.Registered(snowflake::ID(43));
  status.TurnFinished();
  status.Stopping();

  const std::vector<std::string> want = {
      "READY=1",
      "STATUS=registering",
      "STATUS=registering; controller refusing since 2026-01-01 00:00:00 UTC",
      "STATUS=registered as 42; idle",
      "STATUS=registered as 42; running turn 7 (CODEX) since 2026-01-01 00:00:00 UTC",
      "STATUS=registered as 42; running turn 7 (CODEX) since 2026-01-01 00:00:00 UTC; "
      "controller unreachable since 2026-01-01 00:01:30 UTC",
      "STATUS=registering; running turn 7 (CODEX) since 2026-01-01 00:00:00 UTC; "
      "controller unreachable since 2026-01-01 00:01:30 UTC",
      "STATUS=registered as 43; running turn 7 (CODEX) since 2026-01-01 00:00:00 UTC",
      "STATUS=registered as 43; idle",
      "STOPPING=1",
      "STATUS=stopping",
  };
  EXPECT_EQ(notifier->sent, want);
}

TEST(ServiceStatusTest, WithoutANotifierNothingHappens) {
  agent::ServiceStatus status(nullptr);
  status.Ready();
  status.Registered(snowflake::ID(1));
  status.Stopping();
}

}  // namespace

// The CLI type comes from the controller: a line break in it must not add a
// field of its own (STOPPING=1, MAINPID=...) to the notification.
TEST(ServiceStatusTest, ControllerTextCannotAddNotificationFields) {
  auto notifier = std::make_shared<RecordingNotifier>();
  agent::ServiceStatus status(notifier);
  status.Registered(snowflake::ID(42));
  status.TurnStarted(snowflake::ID(7), "codex\nMAINPID=1\x1b[2J",
                     std::chrono::system_clock::from_time_t(1767225600));
  ASSERT_FALSE(notifier->sent.empty());
  const std::string& last = notifier->sent.back();
  EXPECT_EQ(last.find('\n'), std::string::npos) << last;
  EXPECT_EQ(last.find('\x1b'), std::string::npos) << last;
  EXPECT_NE(last.find("CODEX\\nMAINPID=1\\x1b[2J"), std::string::npos) << last;
}

// A CLI type longer than the status shows is cut where a character ends: the
// manager ignores a status that is not valid UTF-8.
TEST(ServiceStatusTest, ALongControllerTextIsCutBetweenCharacters) {
  auto notifier = std::make_shared<RecordingNotifier>();
  agent::ServiceStatus status(notifier);
  std::string cli = "A";
  for (int i = 0; i < 40; i++) cli += "\xC3\x89";  // É: the 32-byte cut falls inside one
  status.TurnStarted(snowflake::ID(7), cli, std::chrono::system_clock::from_time_t(1767225600));
  ASSERT_FALSE(notifier->sent.empty());
  const std::string& last = notifier->sent.back();
  EXPECT_EQ(toolkit::ToValidUtf8(last), last);
  std::string shown = "A";
  for (int i = 0; i < 15; i++) shown += "\xC3\x89";
  EXPECT_NE(last.find("running turn 7 (" + shown + ") since"), std::string::npos) << last;
}
