// How the client judges a reply: HTTP status, envelope code and msg, and
// bodies that are not an envelope at all.
#include <gtest/gtest.h>

#include "support/client_fixture.h"

namespace clienttest {
namespace {

using controller::Endpoint;
using controller::Fault;

// Three results a case can expect: success, an ApiError carrying the reply's verdict, or a failure
// that is no ApiError because the body could not be read as an envelope.
enum class Outcome { kOk, kApiError, kDecodeError };

// The last three fields are checked only for kApiError; other outcomes leave them at their empty
// and zero defaults.
struct Case {
  std::string name;
  Fault fault;
  Outcome outcome;
  std::string message = "";  // ApiError Message
  std::string code = "";     // ApiError Code
  int status = 0;            // ApiError StatusCode
};

// The table pins the rules down: success needs a 2xx status and a code of exactly "1", so status
// 200 with code "0" gives ApiError("200 OK", "0", 200); msg is trimmed, and a blank one falls back
// to the status line, so 401 with msg " \n " gives "401 Unauthorized"; a body that is JSON null
// counts as an envelope with no code.
TEST_F(ClientTest, EnvelopeAndStatusOutcomes) {
  RegisterClient();
  const Case cases[] = {
      {"success", ReplyFault(200, R"("1")"), Outcome::kOk},
      {"201 is success", ReplyFault(201, R"("1")"), Outcome::kOk},
      {"code 0", ReplyFault(200, R"("0")"), Outcome::kApiError, "200 OK", "0", 200},
      {"code 01", ReplyFault(200, R"("01")"), Outcome::kApiError, "200 OK", "01", 200},
      {"code blank 1", ReplyFault(200, R"(" 1")"), Outcome::kApiError, "200 OK", " 1", 200},
      {"code null", ReplyFault(200, "null"), Outcome::kApiError, "200 OK", "", 200},
      {"code absent", ReplyFault(200, ""), Outcome::kApiError, "200 OK", "", 200},
      {"500 with code 1", ReplyFault(500, R"("1")"), Outcome::kApiError,
       "500 Internal Server Error", "1", 500},
      // The reason phrase is the server's own (this server's differs from the usual one).
      {"300 with code 1", ReplyFault(300, R"("1")"), Outcome::kApiError, "300 Multiple Choice", "1",
       300},
      {"msg trimmed", ReplyFault(401, R"("E401")", " \t agent token expired \n"),
       Outcome::kApiError, "agent token expired", "E401", 401},
      {"blank msg gives status text", ReplyFault(401, R"("E401")", " \n "), Outcome::kApiError,
       "401 Unauthorized", "E401", 401},
      {"msg with code 1 and 404", ReplyFault(404, R"("1")", "gone"), Outcome::kApiError, "gone",
       "1", 404},
      {"code as number", ReplyFault(200, "1"), Outcome::kDecodeError},
      {"html 502", BodyFault(502, "<html><body>Bad Gateway</body></html>"), Outcome::kDecodeError},
      {"empty 200", BodyFault(200, ""), Outcome::kDecodeError},
      {"empty 204", BodyFault(204, ""), Outcome::kDecodeError},
      {"array", BodyFault(200, "[]"), Outcome::kDecodeError},
      {"msg as number", BodyFault(200, R"({"code":"1","msg":5})"), Outcome::kDecodeError},
      {"cut off", BodyFault(200, R"({"code":"1","msg":"ok")"), Outcome::kDecodeError},
      {"null body", BodyFault(200, "null"), Outcome::kApiError, "200 OK", "", 200},
      {"trailing bytes ignored", BodyFault(200, R"({"code":"1"} trailing {"code":"0"})"),
       Outcome::kOk},
      {"keys in other case", BodyFault(200, R"({"CODE":"1","Msg":"x"})"), Outcome::kOk},
      {"exact key wins", BodyFault(200, R"({"code":"1","Code":"0"})"), Outcome::kOk},
      {"exact key wins, other order", BodyFault(200, R"({"Code":"0","code":"1"})"), Outcome::kOk},
      {"unknown keys", BodyFault(200, R"({"code":"1","extra":[1,{"a":2}],"data":null})"),
       Outcome::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is cleared right after the call, before any ASSERT can end the test, so no case's
    // fault reaches the next case.
    server->InjectFault(Endpoint::kHeartbeat, c.fault);
    auto st = client->Heartbeat(ctx, {});
    server->ClearFaults();
    switch (c.outcome) {
      case Outcome::kOk:
        // The streamed text is built only when the check fails, so st.error() is read only on a
        // failed result.
        EXPECT_TRUE(st) << st.error().message();
        break;
      case Outcome::kApiError: {
        ASSERT_FALSE(st);
        const auto* api = st.error().As<agent::ApiError>();
        ASSERT_NE(api, nullptr) << st.error().message();
        EXPECT_EQ(api->message, c.message);
        EXPECT_EQ(api->code, c.code);
        EXPECT_EQ(api->status_code, c.status);
        // The error's own text is the ApiError message, so callers reading only the text see the
        // server's msg or the status line.
        EXPECT_EQ(st.error().message(), c.message);
        break;
      }
      case Outcome::kDecodeError:
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().As<agent::ApiError>(), nullptr) << st.error().message();
        // A decode failure must not read like a transport failure, whose text starts with `Post
        // "`.
        EXPECT_EQ(st.error().message().rfind("Post \"", 0), std::string::npos)
            << "a transport error: " << st.error().message();
        break;
    }
  }
}

// The controller's own refusals travel as ApiError too, so that callers can
// recognise an authentication failure by its message.
TEST_F(ClientTest, RevokedTokenIsAnAuthenticationRefusal) {
  RegisterClient();
  // Revoking the tokens makes the controller itself refuse the next heartbeat, with no injected
  // fault.
  server->RevokeAgentTokens();
  auto st = client->Heartbeat(ctx, {});
  ASSERT_FALSE(st);
  const auto* api = st.error().As<agent::ApiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 401);
  EXPECT_NE(api->message.find("agent token"), std::string::npos);
  // Registering again gives the client a working token, so the refusal belongs to the revoked
  // token, not to the client.
  RegisterClient();
  EXPECT_TRUE(client->Heartbeat(ctx, {}));
}

}  // namespace
}  // namespace clienttest
