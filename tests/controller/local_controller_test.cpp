// The local controller's own promises that other tests build on: the long
// poll wakes when a command is queued, faults count down or last, commands
// move through their statuses, and bodies that do not fit are refused.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/client_fixture.h"
#include "support/raw_connection.h"

namespace clienttest {
namespace {

using controller::Endpoint;
using controller::Fault;
using namespace std::chrono_literals;

TEST_F(ClientTest, LongPollWakesWhenACommandIsQueued) {
  RegisterClient();
  auto poll = std::async(std::launch::async, [&] { return client->NextCommand(ctx, 25); });
  ASSERT_TRUE(server->WaitFor([&] { return !server->Requests(Endpoint::kNextCommand).empty(); }));
  auto ids = server->QueueCommand({});
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);  // long before the 25 s wait
  auto got = poll.get();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->command_id, ids.command_id);
  EXPECT_EQ(server->ControlStatus(ids.command_id), "DISPATCHED");
  // Delivered once: the next poll finds nothing within its wait.
  auto empty = client->NextCommand(ctx, 1);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST_F(ClientTest, FaultsCountDownOrLastUntilCleared) {
  RegisterClient();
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
  always.times = -1;
  server->InjectFault(Endpoint::kHeartbeat, always);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(client->Heartbeat(ctx, {}));
  server->ClearFaults(Endpoint::kHeartbeat);
  EXPECT_TRUE(client->Heartbeat(ctx, {}));

  // A processed fault applies the call and still refuses it: a lost reply.
  auto ids = server->QueueCommand({});
  Fault lost;
  lost.http_status = 502;
  lost.process = true;
  server->InjectFault(Endpoint::kUploadChunks, lost);
  EXPECT_FALSE(client->UploadChunks(ctx, {ids.assistant_message_id, {{1, "a"}}}));
  EXPECT_TRUE(client->UploadChunks(ctx, {ids.assistant_message_id, {{1, "a"}, {2, "b"}}}));
  EXPECT_EQ(server->MessageText(ids.assistant_message_id), "ab");

  // A delay alone still handles the call.
  Fault slow;
  slow.delay = 50ms;
  server->InjectFault(Endpoint::kAcknowledge, slow);
  ASSERT_TRUE(client->NextCommand(ctx, 1));
  EXPECT_TRUE(client->Acknowledge(ctx, ids.command_id));
  EXPECT_EQ(server->Acknowledged().size(), 1u);
}

TEST_F(ClientTest, CommandStatusesFollowTheTurn) {
  RegisterClient();
  auto paused = server->QueueCommand({});
  auto finished = server->QueueCommand({});
  ASSERT_TRUE(client->NextCommand(ctx, 1));
  ASSERT_TRUE(client->Acknowledge(ctx, paused.command_id));
  EXPECT_EQ(server->ControlStatus(paused.command_id), "RUNNING");
  server->SetControlStatus(paused.command_id, "PAUSE_REQUESTED");
  EXPECT_EQ(*client->CommandStatus(ctx, paused.command_id), "PAUSE_REQUESTED");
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
    const auto* api = c.st.error().As<agent::ApiError>();
    ASSERT_NE(api, nullptr) << c.st.error().message();
    EXPECT_EQ(api->status_code, c.status);
  }
  EXPECT_FALSE(server->WaitFor([] { return false; }, 20ms));
}

// A body is read only from a caller with the token and only up to the
// bound; whatever is refused first is refused without reading the body, and
// the connection, with the body still unsent, is closed.
TEST_F(ClientTest, BodiesAreReadOnlyWithTheTokenAndWithinTheBound) {
  const std::string token = server->IssueAgentToken();
  const std::string huge = "Content-Length: 50000000\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string status;
  } cases[] = {
      {"no agent token", "POST /v1/remote-agent/message/result HTTP/1.1\r\n" + huge, "401"},
      {"wrong agent token",
       "POST /v1/remote-agent/message/result HTTP/1.1\r\nAuthorization: Bearer agt_x\r\n" + huge,
       "401"},
      {"wrong registration token",
       "POST /v1/remote-agent/register HTTP/1.1\r\nX-Agent-Registration-Token: x\r\n" + huge,
       "401"},
      {"too large with the token",
       "POST /v1/remote-agent/message/result HTTP/1.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(controller::kMaxRequestBytes + 1) + "\r\n",
       "413"},
      {"no length",
       "POST /v1/remote-agent/heartbeat HTTP/1.1\r\nAuthorization: Bearer " + token +
           "\r\nTransfer-Encoding: chunked\r\n",
       "411"},
      {"compressed",
       "POST /v1/remote-agent/heartbeat HTTP/1.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n",
       "415"},
      {"unknown endpoint", "POST /v1/remote-agent/nowhere HTTP/1.1\r\n" + huge, "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RawConnection conn(server->port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.head + "\r\n"));
    std::string reply = conn.Receive();
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + c.status) << reply;
    EXPECT_TRUE(conn.closed()) << reply;
  }
  // A refused body that was sent whole is dropped unread, and the reply
  // still arrives (closing over unread bytes would reset the connection).
  {
    testutil::RawConnection conn(server->port());
    ASSERT_TRUE(conn.connected());
    std::string body(1 << 20, 'x');
    ASSERT_TRUE(conn.Send("POST /v1/remote-agent/message/result HTTP/1.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string reply = conn.Receive();
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 401") << reply;
    EXPECT_NE(reply.find("missing agent token"), std::string::npos) << reply;
  }
  // Refused callers are still recorded, without a body.
  auto results = server->Requests(Endpoint::kComplete);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].body, "");
  // The largest request an agent sends is read whole (with time to spare for
  // a sanitizer build's parse of 12 MiB).
  agent::Client patient(MakeConfig(server->BaseUrl(), server->registration_token(), 300),
                        agent::ClientOptions{});
  ASSERT_TRUE(patient.Register(ctx, SampleRegistration()));
  auto ids = server->QueueCommand({});
  std::string escaped_at_worst(1 << 20, '\x01');
  auto completed = patient.Complete(
      ctx, {ids.assistant_message_id, false, false, false, escaped_at_worst, escaped_at_worst});
  ASSERT_TRUE(completed) << completed.error().message();
  ASSERT_EQ(server->Results(ids.assistant_message_id).size(), 1u);
}

// A second agent beside the fixture's client, with a token of its own.
std::unique_ptr<agent::Client> SecondAgent(controller::LocalController& server) {
  auto second = std::make_unique<agent::Client>(
      MakeConfig(server.BaseUrl(), server.registration_token()), agent::ClientOptions{});
  auto registered = second->Register(toolkit::Context::Background(), SampleRegistration());
  EXPECT_TRUE(registered) << registered.error().message();
  return second;
}

int AckStatus(const toolkit::Status& st) {
  if (st) return 200;
  const auto* api = st.error().As<agent::ApiError>();
  return api == nullptr ? -1 : api->status_code;
}

// A poll whose agent has gone (restarted, say) cannot lose the command: it
// goes to the next poll once its time to be acknowledged has passed, and the
// first agent's late acknowledgement is refused so that it never runs twice.
TEST_F(ClientTest, UnacknowledgedCommandGoesToTheNextPoll) {
  controller::Options options;
  options.ack_timeout = 2s;
  StartController(options);
  RegisterClient();
  auto second = SecondAgent(*server);
  auto ids = server->QueueCommand({});
  auto first = client->NextCommand(ctx, 1);
  ASSERT_TRUE(first && first->has_value());

  // The long poll itself waits for the command to come back.
  auto again = second->NextCommand(ctx, 25);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->command_id, ids.command_id);
  EXPECT_EQ(AckStatus(client->Acknowledge(ctx, ids.command_id)), 409) << "the late agent";
  EXPECT_EQ(AckStatus(second->Acknowledge(ctx, ids.command_id)), 200);
  EXPECT_EQ(server->Acknowledged(), std::vector<snowflake::ID>{ids.command_id});
  EXPECT_EQ(server->ControlStatus(ids.command_id), "RUNNING");
  EXPECT_EQ(server->Commands().front().dispatches, 2);

  // Acknowledged, it stays with its agent: a poll longer than the time to
  // acknowledge finds nothing.
  auto nothing = client->NextCommand(ctx, 3);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

// Once one acknowledgement is accepted no other is: the first agent's late
// one after the second agent took the command, nor a repeat.
TEST_F(ClientTest, OnlyTheFirstAcceptedAcknowledgementCounts) {
  controller::Options options;
  options.ack_timeout = 1s;
  StartController(options);
  RegisterClient();
  auto second = SecondAgent(*server);
  auto ids = server->QueueCommand({});
  auto first = client->NextCommand(ctx, 1);
  ASSERT_TRUE(first && first->has_value());
  auto again = second->NextCommand(ctx, 25);  // waits for the re-offer
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(AckStatus(second->Acknowledge(ctx, ids.command_id)), 200);
  EXPECT_EQ(AckStatus(client->Acknowledge(ctx, ids.command_id)), 409) << "the late agent";
  EXPECT_EQ(AckStatus(second->Acknowledge(ctx, ids.command_id)), 409) << "a repeat";
  EXPECT_EQ(server->Acknowledged(), std::vector<snowflake::ID>{ids.command_id});
}

// A command no agent takes is offered a bounded number of times, then given
// up as failed and reported once.
TEST_F(ClientTest, ACommandNeverAcknowledgedIsGivenUp) {
  controller::Options options;
  options.ack_timeout = 200ms;
  options.max_offers = 2;
  std::mutex mu;
  std::vector<std::pair<snowflake::ID, int>> given_up;
  options.on_given_up = [&](snowflake::ID command, int offers) {
    std::lock_guard<std::mutex> lock(mu);
    given_up.emplace_back(command, offers);
  };
  StartController(options);
  RegisterClient();
  auto ids = server->QueueCommand({});
  for (int offer = 1; offer <= 2; offer++) {
    auto got = client->NextCommand(ctx, 25);  // the second waits for the re-offer
    ASSERT_TRUE(got && got->has_value()) << "offer " << offer;
  }
  // The next poll outlasts the second offer's time to be acknowledged.
  auto nothing = client->NextCommand(ctx, 1);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(server->ControlStatus(ids.command_id), "FAILED");
  EXPECT_EQ(server->Commands().front().dispatches, 2);
  EXPECT_EQ(AckStatus(client->Acknowledge(ctx, ids.command_id)), 409);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(given_up, (std::vector<std::pair<snowflake::ID, int>>{{ids.command_id, 2}}));
}

// An acknowledgement that arrives after the time ran out, with no poll in
// between, is refused too, and the command waits in the queue again.
TEST_F(ClientTest, LateAcknowledgementIsRefusedAndTheCommandQueuedAgain) {
  controller::Options options;
  options.ack_timeout = 500ms;
  StartController(options);
  RegisterClient();
  auto ids = server->QueueCommand({});
  ASSERT_TRUE(client->NextCommand(ctx, 1));
  EXPECT_EQ(server->ControlStatus(ids.command_id), "DISPATCHED");
  Fault late;
  late.delay = 1500ms;  // the agent's acknowledgement is slow to arrive
  server->InjectFault(Endpoint::kAcknowledge, late);
  EXPECT_EQ(AckStatus(client->Acknowledge(ctx, ids.command_id)), 409);
  EXPECT_EQ(server->ControlStatus(ids.command_id), "QUEUED");
  EXPECT_TRUE(server->Acknowledged().empty());
  auto again = client->NextCommand(ctx, 1);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->command_id, ids.command_id);
}

}  // namespace
}  // namespace clienttest
