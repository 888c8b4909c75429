// Reply data decoded through the client into the operations' results.
#include <gtest/gtest.h>

#include "support/client_fixture.h"

namespace clienttest {
namespace {

using controller::Endpoint;
using controller::Fault;
using snowflake::ID;

Fault Data(std::string data_json) {
  Fault f;
  f.data_json = std::move(data_json);
  return f;
}

TEST_F(ClientTest, CommandDispatchDecoding) {
  RegisterClient();
  struct Case {
    std::string data;  // "" leaves "data" out
    bool ok;
    bool has_command = false;
    std::string error = "";  // substring of the decoding error
  } cases[] = {
      {"", true, false},
      {"null", true, false},
      {"{}", true, true},
      {R"({"commandId":"1","extra":true})", true, true},
      {R"({"nextChunkSequence":"3"})", false, false, "nextChunkSequence"},
      {R"({"nextChunkSequence":3.5})", false, false, "nextChunkSequence"},
      {R"({"conversationId":null})", false, false, R"(invalid snowflake ID "null")"},
      {R"({"commandId":12})", false, false, R"(invalid snowflake ID "12")"},
      {R"({"commandId":"99999999999999999999"})", false, false, "value out of range"},
      {R"({"prompt":7})", false, false, "prompt"},
      // IDs are judged on their bytes as received, not on the decoded value.
      {R"({"commandId":"\u0034\u0032"})", false, false,
       R"(parsing "\\u0034\\u0032": invalid syntax)"},
      {R"({"commandId":1.50})", false, false, R"(invalid snowflake ID "1.50")"},
      {R"({"commandId":{"a": [1, 2]}})", false, false, R"(invalid snowflake ID "{\"a\": [1, 2]}")"},
      {R"({"\u0063ommandId":"\u0034"})", false, false, R"(parsing "\\u0034")"},
      {R"({"COMMANDID" : "4\u0032" })", false, false, R"(parsing "4\\u0032")"},
      {R"({"commandId":"1","commandId":"\u0032"})", false, false, R"(parsing "\\u0032")"},
      {R"({"commandId":"\u0031","commandId":"2"})", true, true},
      {R"("CONVERSATION_TURN")", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    server->InjectFault(Endpoint::kNextCommand, Data(c.data));
    auto got = client->NextCommand(ctx, 1);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(got->has_value(), c.has_command);
    } else {
      EXPECT_EQ(got.error().As<agent::ApiError>(), nullptr);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

TEST_F(ClientTest, QueuedCommandArrivesWhole) {
  RegisterClient();
  controller::CommandOrder order;
  order.cli_type = "CLAUDE";
  order.permission_mode = "FULL_ACCESS";
  order.working_directory = "proj/a b";
  order.prompt = "fix the \"bug\"\nplease \xC3\xA9";
  order.next_chunk_sequence = 12;
  order.conversation_id = ID(-42);
  auto ids = server->QueueCommand(order);
  auto got = client->NextCommand(ctx, 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const auto& d = **got;
  EXPECT_EQ(d.command_id, ids.command_id);
  EXPECT_EQ(d.conversation_id, ID(-42));
  EXPECT_EQ(d.user_message_id, ids.user_message_id);
  EXPECT_EQ(d.assistant_message_id, ids.assistant_message_id);
  EXPECT_GT(d.assistant_message_id.value(), int64_t{1} << 53);  // beyond a double's precision
  EXPECT_EQ(d.type, "CONVERSATION_TURN");
  EXPECT_EQ(d.cli_type, "CLAUDE");
  EXPECT_EQ(d.permission_mode, "FULL_ACCESS");
  EXPECT_EQ(d.working_directory, "proj/a b");
  EXPECT_EQ(d.prompt, order.prompt);
  EXPECT_EQ(d.next_chunk_sequence, 12);
}

TEST_F(ClientTest, CommandStatusDecoding) {
  RegisterClient();
  auto ids = server->QueueCommand({});
  struct Case {
    std::string data;
    bool ok;
    std::string status;
  } cases[] = {
      {"", true, ""},
      {"null", true, ""},
      {R"({"status":"CANCELLED"})", true, "CANCELLED"},
      {R"({"STATUS":"PAUSED","other":1})", true, "PAUSED"},
      {R"({"status":null})", true, ""},
      {R"({"status":5})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    server->InjectFault(Endpoint::kCommandStatus, Data(c.data));
    auto got = client->CommandStatus(ctx, ids.command_id);
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.status);
    }
  }
  server->SetControlStatus(ids.command_id, "PAUSE_REQUESTED");
  auto got = client->CommandStatus(ctx, ids.command_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "PAUSE_REQUESTED");
}

TEST_F(ClientTest, RegisterResultAndToken) {
  auto result = client->Register(ctx, SampleRegistration());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_NE(result->agent_id.value(), 0);
  EXPECT_FALSE(result->agent_token.empty());
  EXPECT_EQ(result->heartbeat_interval_seconds, 30);

  // A failed registration keeps the token held before.
  Fault refuse;
  refuse.http_status = 503;
  refuse.code_json = R"("503")";
  server->InjectFault(Endpoint::kRegister, refuse);
  EXPECT_FALSE(client->Register(ctx, SampleRegistration()));
  EXPECT_TRUE(client->Heartbeat(ctx, {}));

  // A bad ID in the result fails the registration, and the token stays.
  server->InjectFault(Endpoint::kRegister, Data(R"({"agentId":7,"agentToken":"new"})"));
  auto bad = client->Register(ctx, SampleRegistration());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(invalid snowflake ID "7")");
  EXPECT_TRUE(client->Heartbeat(ctx, {}));

  // An accepted registration with an empty token leaves the client without one.
  server->InjectFault(Endpoint::kRegister, Data(R"({"agentId":"5","agentToken":""})"));
  ASSERT_TRUE(client->Register(ctx, SampleRegistration()));
  size_t before = server->Requests().size();
  auto st = client->Heartbeat(ctx, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent is not registered");
  EXPECT_EQ(server->Requests().size(), before);
}

}  // namespace
}  // namespace clienttest
