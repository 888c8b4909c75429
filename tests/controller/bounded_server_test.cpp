// The local controller's connections cannot be held: idle or half-sent
// requests are closed in bounded time, and while many are held open an
// agent's requests are still served.
#include "controller/bounded_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/client_fixture.h"
#include "support/raw_connection.h"

namespace clienttest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHalfRequest =
    "POST /v1/remote-agent/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";

// More stalled connections than a fixed pool of server threads could hold:
// the agent's calls get threads of their own, long before the stalled ones
// time out.
TEST_F(ClientTest, StalledConnectionsDoNotStarveAnAgent) {
  RegisterClient();
  std::vector<std::unique_ptr<testutil::RawConnection>> held;
  for (int i = 0; i < 100; i++) {
    held.push_back(std::make_unique<testutil::RawConnection>(server->port()));
    ASSERT_TRUE(held.back()->connected());
    if (i % 2 == 1) {  // slow; the others idle
      ASSERT_TRUE(held.back()->Send(kHalfRequest));
    }
  }
  // The client's time-out (10 s) is longer than the limits of the stalled
  // connections (5 s idle, 10 s to send a request) only for one round of them.
  auto ids = server->QueueCommand({});
  EXPECT_TRUE(client->Heartbeat(ctx, {}));
  auto got = client->NextCommand(ctx, 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->command_id, ids.command_id);
  EXPECT_TRUE(client->Acknowledge(ctx, ids.command_id));
}

TEST_F(ClientTest, StalledConnectionsAreClosed) {
  controller::Options options;
  options.connection_limits.idle_timeout = 200ms;
  options.connection_limits.request_read_timeout = 300ms;
  StartController(options);
  struct Case {
    std::string name;
    std::string sent;
    std::string reply;  // the start of the reply, "" for none
  } cases[] = {
      {"idle from the start", "", ""},
      {"half a request", std::string(kHalfRequest), ""},
      // Headers in, the announced body never comes.
      {"body never sent",
       "POST /v1/remote-agent/heartbeat HTTP/1.1\r\nAuthorization: Bearer " +
           server->IssueAgentToken() + "\r\nContent-Length: 100\r\n\r\n{",
       "HTTP/1.1 400"},
      // A whole request answered, then nothing more on the kept-alive connection.
      {"idle after a reply", "GET /v1/remote-agent/command/status?commandId=1 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RawConnection conn(server->port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.sent));
    std::string got = conn.Receive();
    EXPECT_TRUE(conn.closed()) << got;
    EXPECT_EQ(got.substr(0, c.reply.size()), c.reply);
  }
}

}  // namespace
}  // namespace clienttest
