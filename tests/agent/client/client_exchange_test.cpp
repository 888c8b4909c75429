// What goes over the wire for each operation: method, path, query, headers
// and body; and the calls that must not reach the wire at all.
#include <gtest/gtest.h>

#include "support/client_fixture.h"

namespace clienttest {
namespace {

using controller::Endpoint;
using controller::RecordedRequest;
using snowflake::ID;

TEST_F(ClientTest, BearerCallsBeforeRegistrationSendNothing) {
  model::request::MessageChunkUploadRequest upload{ID(1), {{1, "x"}}};
  model::request::MessageResultRequest result{ID(1), true, false, false, "", ""};
  std::vector<toolkit::Status> results = {
      client->NextCommand(ctx, 1).map([](auto&&) {}),
      client->Acknowledge(ctx, ID(1)),
      client->CommandStatus(ctx, ID(1)).map([](auto&&) {}),
      client->UploadChunks(ctx, upload),
      client->Complete(ctx, result),
      client->Heartbeat(ctx, {}),
      client->Disconnect(ctx),
  };
  for (const auto& st : results) {
    ASSERT_FALSE(st);
    const auto* api = st.error().As<agent::ApiError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->message, "agent is not registered");
    EXPECT_EQ(api->code, "");
    EXPECT_EQ(api->status_code, 0);
  }
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ClientTest, RequestFormPerOperation) {
  // Trailing slashes of the configured URL do not change the paths.
  client = std::make_unique<agent::Client>(
      MakeConfig(server->BaseUrl() + "///", server->registration_token()));
  auto reg = client->Register(ctx, SampleRegistration());
  ASSERT_TRUE(reg) << reg.error().message();
  const std::string bearer = "Bearer " + reg->agent_token;
  auto ids = server->QueueCommand({});

  ASSERT_TRUE(client->NextCommand(ctx, 1));
  ASSERT_TRUE(client->Acknowledge(ctx, ids.command_id));
  ASSERT_TRUE(client->CommandStatus(ctx, ids.command_id));
  ASSERT_TRUE(client->UploadChunks(ctx, {ids.assistant_message_id, {{1, "hello "}, {2, "world"}}}));
  ASSERT_TRUE(client->Complete(ctx, {ids.assistant_message_id, true, false, false, "done", ""}));
  ASSERT_TRUE(client->Heartbeat(ctx, {0, 1234, "codex 0.1", true}));
  ASSERT_TRUE(client->Disconnect(ctx));

  struct Want {
    std::string method, path, query;
    std::string body;  // "" for none
  } want[] = {
      {"POST", "/register", "",
       R"({"agentKey":"agent-1","hostname":"host-1","operatingSystem":"linux",)"
       R"("architecture":"amd64","cpuInfo":"2 logical CPUs","memoryTotal":0,)"
       R"("codexVersion":"codex 0.1","agentVersion":"1.0.0"})"},
      {"GET", "/command/next", "waitSeconds=1", ""},
      {"POST", "/command/acknowledge", "", R"({"commandId":")" + ids.command_id.String() + R"("})"},
      {"GET", "/command/status", "commandId=" + ids.command_id.String(), ""},
      {"POST", "/message/chunks", "",
       R"({"messageId":")" + ids.assistant_message_id.String() +
           R"(","chunks":[{"sequence":1,"content":"hello "},{"sequence":2,"content":"world"}]})"},
      {"POST", "/message/result", "",
       R"({"messageId":")" + ids.assistant_message_id.String() +
           R"(","success":true,"content":"done","errorMessage":""})"},
      {"POST", "/heartbeat", "",
       R"({"cpuUsage":0,"memoryUsed":1234,"codexVersion":"codex 0.1","busy":true})"},
      {"POST", "/disconnect", "", ""},
  };
  auto got = server->Requests();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); i++) {
    const RecordedRequest& r = got[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.path);
    EXPECT_EQ(r.method, w.method);
    EXPECT_EQ(r.path, "/v1/remote-agent" + w.path);
    EXPECT_EQ(r.query, w.query);
    EXPECT_EQ(r.body, w.body);
    bool is_register = i == 0;
    EXPECT_EQ(r.Header("X-Agent-Registration-Token"),
              is_register ? std::optional(server->registration_token()) : std::nullopt);
    EXPECT_EQ(r.Header("Authorization"), is_register ? std::nullopt : std::optional(bearer));
    EXPECT_EQ(r.Header("Content-Type"),
              w.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
    EXPECT_EQ(r.Header("Expect"), std::nullopt);
    EXPECT_EQ(r.Header("Accept"), std::nullopt);
    if (w.method == "POST" && w.body.empty()) {
      EXPECT_EQ(r.Header("Content-Length"), "0");
    }
  }
}

TEST_F(ClientTest, RegisterSendsNoBearerEvenWhenHoldingAToken) {
  RegisterClient();
  RegisterClient();
  auto got = server->Requests(Endpoint::kRegister);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Header("Authorization"), std::nullopt);
  EXPECT_EQ(got[1].Header("X-Agent-Registration-Token"), server->registration_token());
}

TEST_F(ClientTest, WrongRegistrationTokenIsRefused) {
  client = std::make_unique<agent::Client>(MakeConfig(server->BaseUrl(), "not-the-token"));
  auto got = client->Register(ctx, SampleRegistration());
  ASSERT_FALSE(got);
  const auto* api = got.error().As<agent::ApiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 401);
}

TEST_F(ClientTest, SequentialCallsShareOneConnection) {
  RegisterClient();
  auto ids = server->QueueCommand({});
  for (int i = 0; i < 20; i++) ASSERT_TRUE(client->CommandStatus(ctx, ids.command_id));
  auto got = server->Requests(Endpoint::kCommandStatus);
  ASSERT_EQ(got.size(), 20u);
  for (const auto& r : got) EXPECT_EQ(r.remote_port, got[0].remote_port);
}

// A large upload must not wait for a "100 Continue" that this server never sends.
TEST_F(ClientTest, LargeUploadArrivesWhole) {
  RegisterClient();
  auto ids = server->QueueCommand({});
  model::request::MessageChunkUploadRequest upload{ids.assistant_message_id, {}};
  for (int i = 1; i <= 50; i++) upload.chunks.push_back({i, std::string(32768, 'a' + i % 26)});
  ASSERT_TRUE(client->UploadChunks(ctx, upload));
  ASSERT_TRUE(client->UploadChunks(ctx, upload));  // a re-sent batch adds nothing
  EXPECT_EQ(server->Chunks(ids.assistant_message_id).size(), 50u);
  EXPECT_EQ(server->MessageText(ids.assistant_message_id).size(), 50u * 32768);
  EXPECT_EQ(server->ChunkBatches(ids.assistant_message_id), 2);
}

TEST_F(ClientTest, InvalidUTF8IsSentAsReplacementCharacters) {
  RegisterClient();
  auto ids = server->QueueCommand({});
  ASSERT_TRUE(client->UploadChunks(ctx, {ids.assistant_message_id,
                                         {{1,
                                           "a\xff"
                                           "b"}}}));
  EXPECT_EQ(server->MessageText(ids.assistant_message_id),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(ClientTest, NonFiniteHeartbeatIsAnEncodingError) {
  RegisterClient();
  size_t before = server->Requests().size();
  auto st = client->Heartbeat(ctx, {std::numeric_limits<double>::quiet_NaN(), 0, "", false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(server->Requests().size(), before);
}

}  // namespace
}  // namespace clienttest
