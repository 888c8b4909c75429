// The local controller's own promises that other tests build on: the long
// poll wakes when a command is queued, faults count down or last, commands
// move through their statuses, and bodies that do not fit are refused.
#include <gtest/gtest.h>

#include <future>

#include "client_fixture.h"

namespace clienttest {
namespace {

using controller::Endpoint;
using controller::Fault;
using namespace std::chrono_literals;

TEST_F(ClientTest, LongPollWakesWhenACommandIsQueued) {
  RegisterClient();
  // The poll runs on its own thread because it may block for up to 25 s while the test queues a
  // command.
  auto poll = std::async(std::launch::async, [&] { return client->NextCommand(ctx, 25); });
  // Waiting until the server has recorded the poll makes sure the command is queued while the poll
  // is already waiting, so the wake-up path is tested, not an immediate hit.
  ASSERT_TRUE(server->WaitFor([&] { return !server->Requests(Endpoint::kNextCommand).empty(); }));
  auto ids = server->QueueCommand({});
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);  // long before the 25 s wait
  auto got = poll.get();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->CommandID, ids.command_id);
  // Delivery alone makes the command DISPATCHED; acknowledging it is what makes it RUNNING.
  EXPECT_EQ(server->ControlStatus(ids.command_id), "DISPATCHED");
  // Delivered once: the next poll finds nothing within its wait.
  auto empty = client->NextCommand(ctx, 1);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST_F(ClientTest, FaultsCountDownOrLastUntilCleared) {
  RegisterClient();
  // With times = 2 the next two heartbeats are refused, then the fault is spent and the third call
  // succeeds.
  Fault twice;
  twice.http_status = 503;
  twice.times = 2;
  server->InjectFault(Endpoint::kHeartbeat, twice);
  EXPECT_FALSE(client->Heartbeat(ctx, {}));
  EXPECT_FALSE(client->Heartbeat(ctx, {}));
  EXPECT_TRUE(client->Heartbeat(ctx, {}));
  EXPECT_EQ(server->Heartbeats().size(), 1u);  // refused calls have no effect

  Fault always;
  always.http_status = 500;
  // times = -1 keeps refusing every call until ClearFaults removes the fault.
  always.times = -1;
  server->InjectFault(Endpoint::kHeartbeat, always);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(client->Heartbeat(ctx, {}));
  server->ClearFaults(Endpoint::kHeartbeat);
  EXPECT_TRUE(client->Heartbeat(ctx, {}));

  // A processed fault applies the call and still refuses it: a lost reply.
  auto ids = server->QueueCommand({});
  Fault lost;
  lost.http_status = 502;
  // With process set, the server stores the chunk and still answers 502; the retry resends chunk 1
  // beside chunk 2, and the text is "ab", not "aab", so a repeated sequence number is not appended
  // twice.
  lost.process = true;
  server->InjectFault(Endpoint::kUploadChunks, lost);
  EXPECT_FALSE(client->UploadChunks(ctx, {ids.assistant_message_id, {{1, "a"}}}));
  EXPECT_TRUE(client->UploadChunks(ctx, {ids.assistant_message_id, {{1, "a"}, {2, "b"}}}));
  EXPECT_EQ(server->MessageText(ids.assistant_message_id), "ab");

  // A delay alone still handles the call.
  Fault slow;
  slow.delay = 50ms;
  server->InjectFault(Endpoint::kAcknowledge, slow);
  EXPECT_TRUE(client->Acknowledge(ctx, ids.command_id));
  EXPECT_EQ(server->Acknowledged().size(), 1u);
}

TEST_F(ClientTest, CommandStatusesFollowTheTurn) {
  RegisterClient();
  auto paused = server->QueueCommand({});
  auto finished = server->QueueCommand({});
  // A one-second poll delivers the first queued command only; the second stays queued for the poll
  // further down.
  ASSERT_TRUE(client->NextCommand(ctx, 1));
  ASSERT_TRUE(client->Acknowledge(ctx, paused.command_id));
  EXPECT_EQ(server->ControlStatus(paused.command_id), "RUNNING");
  server->SetControlStatus(paused.command_id, "PAUSE_REQUESTED");
  EXPECT_EQ(*client->CommandStatus(ctx, paused.command_id), "PAUSE_REQUESTED");
  // With the second flag set the command ends PAUSED; with the first set, below, it ends
  // COMPLETED.
  ASSERT_TRUE(client->Complete(ctx, {paused.assistant_message_id, false, true, false, "", ""}));
  EXPECT_EQ(server->ControlStatus(paused.command_id), "PAUSED");

  ASSERT_TRUE(client->NextCommand(ctx, 1));
  ASSERT_TRUE(client->Acknowledge(ctx, finished.command_id));
  ASSERT_TRUE(client->Complete(ctx, {finished.assistant_message_id, true, false, false, "ok", ""}));
  EXPECT_EQ(server->ControlStatus(finished.command_id), "COMPLETED");
  ASSERT_EQ(server->Results(finished.assistant_message_id).size(), 1u);
  EXPECT_EQ(server->Results(finished.assistant_message_id)[0]["content"], "ok");
}

TEST_F(ClientTest, RefusalsOfTheController) {
  RegisterClient();
  auto ids = server->QueueCommand({});
  // Every call runs while the array is built, in order, so all statuses exist before the loop
  // checks them.
  struct Case {
    std::string name;
    toolkit::Status st;
    int status;
  } cases[] = {
      {"unknown command", client->Acknowledge(ctx, snowflake::ID(1)), 404},
      {"unknown message", client->UploadChunks(ctx, {snowflake::ID(1), {{1, "x"}}}), 404},
      {"empty batch", client->UploadChunks(ctx, {ids.assistant_message_id, {}}), 400},
      {"descending", client->UploadChunks(ctx, {ids.assistant_message_id, {{2, "b"}, {1, "a"}}}),
       400},
      {"poll wait out of range", client->NextCommand(ctx, 26).map([](auto&&) {}), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st);
    const auto* api = c.st.error().As<agent::APIError>();
    ASSERT_NE(api, nullptr) << c.st.error().message();
    EXPECT_EQ(api->StatusCode, c.status);
  }
  // WaitFor returns false when its condition never holds within the given time, here 20 ms.
  EXPECT_FALSE(server->WaitFor([] { return false; }, 20ms));
}

}  // namespace
}  // namespace clienttest
