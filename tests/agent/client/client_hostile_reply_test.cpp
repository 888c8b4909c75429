// Replies that try to harm the agent rather than answer it: megabyte texts
// that would become megabyte log lines, agent tokens that would inject
// headers, and hosts that only look like loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/client/loopback.h"
#include "support/client_fixture.h"

namespace clienttest {
namespace {

using controller::Endpoint;
using controller::Fault;

constexpr size_t kMiB = 1 << 20;
// No error text built from a reply may come near this.
constexpr size_t kMaxErrorText = 2048;

Fault Body(std::string body, int status = 200) { return BodyFault(status, std::move(body)); }

TEST_F(ClientTest, MegabyteRepliesGiveBoundedErrorTexts) {
  RegisterClient();
  const std::string mib(kMiB, '7');
  std::string flat_array = "[";
  while (flat_array.size() < kMiB) flat_array += "1,";
  flat_array += "1]";
  struct Case {
    std::string name;
    Fault fault;
    std::string begins;         // the start of the error text
    std::string contains = "";  // and a part of it
  } cases[] = {
      {"unterminated string", Body(R"({"code":"1","msg":")" + std::string(kMiB, 'z')),
       "[json.exception.parse_error.101] parse error at line 1, column 1048",
       "missing closing quote; last read: '\"" + std::string(255, 'z') + "...'"},
      {"control character in a string",
       Body(R"({"code":"1","msg":")" + std::string(kMiB, 'c') + "\x01\"}"),
       "[json.exception.parse_error.101]"},
      {"number too large", Body(R"({"code":"1","data":)" + mib + "}"),
       "[json.exception.out_of_range.406] number overflow parsing '" + std::string(256, '7') +
           "...'"},
      {"refusal message", Body(R"({"code":"0","msg":")" + std::string(kMiB, 'm') + R"("})", 400),
       std::string(256, 'm') + "..."},
      {"long number for an ID", DataFault(R"({"commandId":1.)" + mib + "}"),
       "invalid snowflake ID \"1." + std::string(254, '7') + "...\""},
      {"digits in an ID", DataFault(R"({"commandId":")" + mib + "\"}"),
       "parsing \"" + std::string(256, '7') + "...\": value out of range"},
      {"array for an ID", DataFault(R"({"commandId":)" + flat_array + "}"),
       "invalid snowflake ID \"[1,1,1,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->InjectFault(Endpoint::kNextCommand, c.fault);
    auto got = client->NextCommand(ctx, 1);
    ASSERT_FALSE(got);
    const std::string& text = got.error().message();
    EXPECT_LT(text.size(), kMaxErrorText) << text.substr(0, kMaxErrorText);
    EXPECT_EQ(text.substr(0, c.begins.size()), c.begins) << text.substr(0, kMaxErrorText);
    EXPECT_NE(text.find(c.contains), std::string::npos) << text.substr(0, kMaxErrorText);
    EXPECT_NE(text.find("..."), std::string::npos) << "an excerpt is marked as cut";
  }
  // The controller's verdict keeps the whole message for the callers that
  // test it; only its text is an excerpt.
  server->InjectFault(
      Endpoint::kNextCommand,
      Body(R"({"code":"0","msg":")" + std::string(kMiB, 'm') + R"( agent token"})", 401));
  auto refused = client->NextCommand(ctx, 1);
  ASSERT_FALSE(refused);
  const auto* api = refused.error().As<agent::ApiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->message.size(), kMiB + 12);
  EXPECT_LT(refused.error().message().size(), kMaxErrorText);
}

// An agent token goes into the Authorization header of every later call: one
// that a header cannot carry as it is fails the registration, and the token
// held before stays in use.
TEST_F(ClientTest, UnusableAgentTokensFailTheRegistration) {
  RegisterClient();
  struct Case {
    std::string name;
    std::string token_json;  // JSON text of "agentToken"
    bool accepted;
  } cases[] = {
      {"line break", R"("tok\r\nX-Injected: yes")", false},
      {"newline only", R"("tok\nX: y")", false},
      {"inner blank", R"("two words")", false},
      {"tab", R"("a\tb")", false},
      {"NUL", R"("a\u0000b")", false},
      {"DEL", R"("a\u007fb")", false},
      {"non-ASCII", R"("caf\u00e9")", false},
      {"one byte too long", "\"" + std::string(8193, 'a') + "\"", false},
      {"a megabyte", "\"" + std::string(kMiB, 'a') + "\"", false},
      {"exactly the limit", "\"" + std::string(8192, 'b') + "\"", true},
      {"every visible character", R"("!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->InjectFault(Endpoint::kRegister,
                        DataFault(R"({"agentId":"5","agentToken":)" + c.token_json + "}"));
    auto got = client->Register(ctx, SampleRegistration());
    EXPECT_EQ(static_cast<bool>(got), c.accepted) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_EQ(got.error().message().rfind("agent token from the controller ", 0), 0u)
          << got.error().message();
      EXPECT_EQ(got.error().As<agent::ApiError>(), nullptr) << "not a refusal by the controller";
      // The token from the last accepted registration still works.
      auto beat = client->Heartbeat(ctx, {});
      EXPECT_TRUE(beat) << beat.error().message();
    } else {
      RegisterClient();  // back to a token the controller knows
    }
  }
  for (const auto& request : server->Requests()) {
    EXPECT_FALSE(request.Header("X-Injected")) << request.path;
  }
}

TEST_F(ClientTest, UnusableRegistrationTokenIsNeverSent) {
  for (const std::string& token : {std::string("tok\r\nX-Injected: yes"), std::string(8193, 'r')}) {
    agent::Client bad(MakeConfig(server->BaseUrl(), token));
    size_t before = server->Requests().size();
    auto got = bad.Register(ctx, SampleRegistration());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind("registration-token ", 0), 0u) << got.error().message();
    EXPECT_EQ(server->Requests().size(), before);
  }
}

TEST(LoopbackTest, HostAsLibcurlReportsIt) {
  struct Case {
    std::string url;
    bool loopback;
  } cases[] = {
      {"http://localhost:8080", true},
      {"http://LOCALHOST:8080", true},
      {"http://LocalHost./x", true},
      {"http://localhost.:8080", true},
      {"https://%6cocalhost/", true},
      {"http://127.0.0.1:1", true},
      {"http://127.255.255.254/", true},
      {"http://127.1:8080", true},
      {"http://2130706433/", true},
      {"http://0x7f.1/", true},
      {"http://0177.0.0.1/", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://[::FFFF:7f00:1]/", true},
      {"http://user:pw@localhost:1/", true},
      {"http://127.anything.example/", false},
      {"http://127.0.0.1.example/", false},
      {"http://localhost.example/", false},
      {"http://mylocalhost/", false},
      {"http://localhost../", false},
      {"http://128.0.0.1/", false},
      {"http://126.255.255.255/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://10.0.0.1/", false},
      {"http://example.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::IsLoopbackUrl(c.url), c.loopback) << c.url;
  }
}

// A loopback controller written in capitals is reached directly even when the
// environment names a proxy (here one that refuses every connection).
TEST(LoopbackTest, CapitalisedLocalhostBypassesTheEnvironmentProxy) {
  auto started = controller::LocalController::Start({});
  ASSERT_TRUE(started) << started.error().message();
  auto& server = *started;
  ASSERT_EQ(setenv("http_proxy", "http://127.0.0.1:1", 1), 0);
  std::string url = "http://LOCALHOST:" + std::to_string(server->port());
  auto result = agent::Client(MakeConfig(url, server->registration_token()))
                    .Register(toolkit::Context::Background(), SampleRegistration());
  unsetenv("http_proxy");
  EXPECT_TRUE(result) << result.error().message();
}

}  // namespace
}  // namespace clienttest
